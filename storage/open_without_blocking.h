#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace orvel {

// Opens a file without waiting in open(2), which a FIFO that nobody writes would hold for ever;
// transfers through the descriptor then wait as they do on a file. -1, with errno, on failure.
inline int OpenWithoutBlocking(const char* path, int flags, mode_t mode = 0) {
  const int fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  const int status = ::fcntl(fd, F_GETFL);
  if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace orvel
