// Loaded into a program with LD_PRELOAD: every fsync and fdatasync fails as on a disk that
// cannot keep what was written.
#include <cerrno>

extern "C" int fsync(int) {
  errno = EIO;
  return -1;
}

extern "C" int fdatasync(int) {
  errno = EIO;
  return -1;
}
