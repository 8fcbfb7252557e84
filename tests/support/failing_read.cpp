// Loaded into a program with LD_PRELOAD: once the program has written with pwrite, a pread
// that covers the byte at ORVEL_FAIL_READ_OFFSET fails with EIO, as on a disk with a flaky
// sector, ORVEL_FAIL_READ_TIMES times (each read after that succeeds; unset: every time).
#include <dlfcn.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

using Pread = ssize_t (*)(int, void*, size_t, off_t);
using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);

Pread real_pread, real_pread64;
Pwrite real_pwrite, real_pwrite64;
bool armed = false;
uint64_t offset = 0;
std::atomic<bool> written{false};
std::atomic<uint64_t> failures_left{UINT64_MAX};

__attribute__((constructor)) void Setup() {
  // RTLD_NEXT looks past this library; a default lookup could find the wrapper below, which would
  // then call itself.
  real_pread = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, "pread"));
  real_pread64 = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, "pread64"));
  real_pwrite = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, "pwrite"));
  real_pwrite64 = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, "pwrite64"));
  if (const char* at = std::getenv("ORVEL_FAIL_READ_OFFSET")) {
    armed = true;
    offset = std::strtoull(at, nullptr, 10);
  }
  if (const char* times = std::getenv("ORVEL_FAIL_READ_TIMES")) failures_left = std::strtoull(times, nullptr, 10);
}

bool Fails(size_t count, off_t at) {
  if (!armed || !written.load() || at < 0) return false;
  const auto first = static_cast<uint64_t>(at);
  // Testing offset < first before subtracting keeps the unsigned difference from wrapping. With
  // offset 5000, a read of 4096 bytes at 4096 is hit (904 < 4096), while one of 904 bytes stops
  // just short.
  if (offset < first || offset - first >= count) return false;
  uint64_t left = failures_left.load();
  // Claims one failure atomically. A failed exchange reloads left, and the loop stops at 0 instead
  // of wrapping, so with 2 failures set just two reads see left > 0, even across threads.
  while (left > 0 && !failures_left.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

ssize_t Read(Pread real, int fd, void* data, size_t count, off_t at) {
  if (Fails(count, at)) {
    errno = EIO;
    return -1;
  }
  return real(fd, data, count, at);
}

ssize_t Write(Pwrite real, int fd, const void* data, size_t count, off_t at) {
  // Set before the real call and for whichever descriptor, so even a write that fails lets reads
  // start failing.
  written.store(true);
  return real(fd, data, count, at);
}

}  // namespace

// C linkage keeps the plain symbol names the dynamic linker matches; pread64 and pwrite64 are
// separate symbols and need their own wrappers.
extern "C" ssize_t pread(int fd, void* data, size_t count, off_t at) { return Read(real_pread, fd, data, count, at); }
extern "C" ssize_t pread64(int fd, void* data, size_t count, off_t at) {
  return Read(real_pread64, fd, data, count, at);
}
extern "C" ssize_t pwrite(int fd, const void* data, size_t count, off_t at) {
  return Write(real_pwrite, fd, data, count, at);
}
extern "C" ssize_t pwrite64(int fd, const void* data, size_t count, off_t at) {
  return Write(real_pwrite64, fd, data, count, at);
}
