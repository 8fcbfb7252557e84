#include "tools/fuse/fuse_callbacks.h"

#include <boost/iostreams/stream.hpp>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "items/directory.h"
#include "items/directory_items_iterator.h"
#include "items/file.h"
#include "storage/orvel_device.h"

std::shared_ptr<orvel::OrvelDevice> g_device;
std::mutex g_library_mutex;

namespace {

using orvel::Directory;
using orvel::File;
using orvel::ItemFlags;
using orvel::OrvelItem;

// One open file: a buffered stream over the file, and the lock of its seek-and-read pair.
struct OpenFile {
  std::unique_ptr<boost::iostreams::stream<File::file_device>> stream;
  std::mutex mutex;
  off_t size = 0;      // the file's size; the mount changes nothing
  off_t position = 0;  // where the stream stands after the last read
  // After a failed read the stream's buffer is not trusted: the next read seeks afresh.
  bool reposition = true;
};

// The kernel asks for at most 128 KiB at a time, and on several threads its requests for one
// file arrive out of order. A buffer of one request's size is never thrown away with data that
// a later request wanted, where a larger one would be decrypted again after a backward seek.
constexpr std::streamsize kStreamBufferSize = 128 * 1024;

enum class Kind { kLink, kDirectory, kFile };

Kind KindOf(const OrvelItem& item) {
  const uint32_t flags = item.GetMetadata().flags.get();
  if (flags & ItemFlags::kLink) return Kind::kLink;
  if (flags & ItemFlags::kDirectory) return Kind::kDirectory;
  return Kind::kFile;
}

// Runs a callback's library work under the library lock; no exception leaves a callback.
template <typename Work>
int Guarded(Work&& work) {
  try {
    std::lock_guard lock(g_library_mutex);
    return work();
  } catch (...) {
    return -EIO;
  }
}

// Names the kernel cannot take as a directory entry.
bool Listable(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

int FuseGetattr(const char* path, struct stat* stat) {
  std::memset(stat, 0, sizeof(*stat));
  return Guarded([&] {
    auto item = g_device->GetItem(path);
    if (!item) return -ENOENT;
    switch (KindOf(*item)) {
      case Kind::kLink:
        stat->st_mode = S_IFLNK | 0777;
        stat->st_nlink = 1;
        break;
      case Kind::kDirectory:
        stat->st_mode = S_IFDIR | 0755;
        stat->st_nlink = static_cast<nlink_t>(std::dynamic_pointer_cast<Directory>(item)->size() + 2);
        break;
      case Kind::kFile:
        stat->st_mode = S_IFREG | 0444;
        stat->st_nlink = 1;
        stat->st_size = std::dynamic_pointer_cast<File>(item)->GetSize();
        break;
    }
    return 0;
  });
}

int FuseReadlink(const char*, char*, size_t) { return -ENOENT; }

int FuseReaddir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, struct fuse_file_info*) {
  return Guarded([&] {
    auto item = g_device->GetItem(path);
    if (!item || KindOf(*item) != Kind::kDirectory) return -ENOENT;
    auto directory = std::dynamic_pointer_cast<Directory>(item);
    filler(buffer, ".", nullptr, 0);
    filler(buffer, "..", nullptr, 0);
    for (auto it = directory->begin(), end = directory->end(); it != end; ++it) {
      // Listed by name even when the item itself fails to load.
      const std::string name = (*it).name;
      if (Listable(name)) filler(buffer, name.c_str(), nullptr, 0);
    }
    return 0;
  });
}

int FuseOpen(const char* path, struct fuse_file_info* info) {
  return Guarded([&] {
    auto item = g_device->GetItem(path);
    if (!item || KindOf(*item) != Kind::kFile) return -ENOENT;
    if ((info->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    auto open_file = std::make_unique<OpenFile>();
    auto file = std::dynamic_pointer_cast<File>(item);
    open_file->size = file->GetSize();
    File::file_device device(file);
    open_file->stream = std::make_unique<boost::iostreams::stream<File::file_device>>(device, kStreamBufferSize);
    info->fh = reinterpret_cast<uint64_t>(open_file.release());
    return 0;
  });
}

int FuseRead(const char*, char* buffer, size_t size, off_t offset, struct fuse_file_info* info) {
  auto* open_file = reinterpret_cast<OpenFile*>(info->fh);
  if (!open_file) return -EIO;
  std::lock_guard file_lock(open_file->mutex);
  auto& stream = *open_file->stream;
  // At or past the end there is nothing to deliver; the stream cannot even stand there.
  if (offset >= open_file->size) return 0;
  const auto wanted = static_cast<std::streamsize>(std::min<off_t>(static_cast<off_t>(size), open_file->size - offset));
  // A read that goes on where the stream stands, inside what its buffer already holds, is a
  // copy out of that buffer: it touches no library object and needs no library lock.
  if (!open_file->reposition && offset == open_file->position && stream.rdbuf()->in_avail() >= wanted) {
    stream.read(buffer, wanted);
    open_file->position += wanted;
    return static_cast<int>(wanted);
  }
  return Guarded([&] {
    stream.clear();
    if (open_file->reposition) {
      stream.seekg(offset, std::ios_base::beg);
    } else if (offset != open_file->position) {
      // Relative to where the stream stands, so that a seek inside the buffer keeps it.
      stream.seekg(offset - open_file->position, std::ios_base::cur);
    }
    open_file->reposition = true;
    if (!stream) return -EIO;
    stream.read(buffer, wanted);
    // A damaged block ends the read early: report it rather than a short count that the
    // kernel would take for the end of the file.
    if (stream.gcount() != wanted) return -EIO;
    open_file->position = offset + wanted;
    open_file->reposition = false;
    return static_cast<int>(wanted);
  });
}

int FuseRelease(const char*, struct fuse_file_info* info) {
  auto* open_file = reinterpret_cast<OpenFile*>(info->fh);
  info->fh = 0;
  if (!open_file) return 0;
  return Guarded([&] {
    delete open_file;
    return 0;
  });
}
