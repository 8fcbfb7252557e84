#pragma once

#define FUSE_USE_VERSION 26
#include <fuse.h>

#include <memory>
#include <mutex>

namespace orvel {
class OrvelDevice;
}

// The opened volume that every callback reaches; set once before the FUSE loop starts.
extern std::shared_ptr<orvel::OrvelDevice> g_device;

// The library has no locks of its own and libfuse runs callbacks on several threads: every
// use of a library object happens under this lock, from the first touch to the last release.
extern std::mutex g_library_mutex;

int FuseGetattr(const char* path, struct stat* stat);
int FuseReadlink(const char* path, char* buffer, size_t size);
int FuseReaddir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* info);
int FuseOpen(const char* path, struct fuse_file_info* info);
int FuseRead(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* info);
int FuseRelease(const char* path, struct fuse_file_info* info);
