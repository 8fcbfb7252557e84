#pragma once

#define FUSE_USE_VERSION 26
#include <fuse.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orvel {
class OrvelDevice;
}

// The opened volume that every callback reaches; set once before the FUSE loop starts and
// only read after that.
extern std::shared_ptr<orvel::OrvelDevice> g_device;

// The library's objects (items, readers, blocks and the block cache) have no locks of their
// own and libfuse runs callbacks on several threads: every use of one happens under this lock,
// from the first touch to the last release. The one piece of library work done outside it is
// the reading of located data units (FuseRead), which touches only the thread-safe transfers
// of the block device.
extern std::mutex g_library_mutex;

struct OpenFile;

// What the mount's set-up hands to the callbacks through libfuse's user data, and what the
// session holds while it runs.
struct MountSession {
  MountSession();
  ~MountSession();
  MountSession(const MountSession&) = delete;
  MountSession& operator=(const MountSession&) = delete;

  std::string mount_point;  // absolute, as the kernel lists the mount
  bool raise_readahead = true;  // false when the user set the readahead with -o max_readahead
  // Every open file, by the handle the kernel holds. The kernel releases each one, but not
  // those still open when the session ends (a signal, a lazy unmount): they go with the session.
  std::unordered_map<const OpenFile*, std::unique_ptr<OpenFile>> open_files;  // guarded by g_library_mutex
};

void* FuseInit(struct fuse_conn_info* conn);
int FuseGetattr(const char* path, struct stat* stat);
int FuseReadlink(const char* path, char* buffer, size_t size);
int FuseReaddir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* info);
int FuseOpen(const char* path, struct fuse_file_info* info);
int FuseRead(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* info);
int FuseRelease(const char* path, struct fuse_file_info* info);
