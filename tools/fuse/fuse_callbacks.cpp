#include "tools/fuse/fuse_callbacks.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "items/directory.h"
#include "items/directory_items_iterator.h"
#include "items/file.h"
#include "storage/blocks_device.h"
#include "storage/orvel_device.h"
#include "tools/fuse/readahead.h"

std::shared_ptr<orvel::OrvelDevice> g_device;
std::mutex g_library_mutex;

// One open file. Its reader (with the file and the blocks it holds) is a library object,
// used and released under g_library_mutex only; the rest never changes after the open.
struct OpenFile {
  std::shared_ptr<orvel::File::DataCategoryReader> reader;  // guarded by g_library_mutex
  std::shared_ptr<orvel::BlocksDevice> blocks;              // for its thread-safe transfers only
  off_t size = 0;                                           // the file's size; the mount changes nothing
};

MountSession::MountSession() = default;
MountSession::~MountSession() = default;

namespace {

using orvel::Directory;
using orvel::File;
using orvel::ItemFlags;
using orvel::OrvelItem;

// A piece of a read request that lies in one data unit, read outside the library lock.
struct UnitPiece {
  orvel::DataUnit unit;
  uint64_t skip;    // bytes of the unit before the piece
  uint64_t length;  // bytes of the piece
  char* into;       // where the piece goes in the reply
};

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

MountSession& Session() { return *static_cast<MountSession*>(fuse_get_context()->private_data); }

// Names the kernel cannot take as a directory entry.
bool Listable(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The kernel reads ahead 128 KiB on a FUSE mount, so a sequential reader has one request in
// flight and the mount decrypts on one core. A wider window keeps several requests in flight
// on the mount's workers; the kernel sends readahead as background requests, whose number in
// flight must grow with the window, or reads stall behind the limit. Measured here, 1 MiB
// gives most of what wider windows give.
constexpr unsigned kReadaheadKib = 1024;
constexpr unsigned kMaxBackground = 64;

// What a file reports as its preferred transfer size: the most a read request carries.
constexpr blksize_t kReadBlockSize = 128 << 10;

}  // namespace

void* FuseInit(struct fuse_conn_info* conn) {
  MountSession& session = Session();
  // The reply to the kernel's INIT lowers the window to the max_readahead it carries, so it
  // carries the new one. Options the user passed stand as they are.
  if (session.raise_readahead && SetMountReadahead(session.mount_point, kReadaheadKib)) {
    conn->max_readahead = kReadaheadKib << 10;
    if (conn->max_background == 0) {
      conn->max_background = kMaxBackground;
      conn->congestion_threshold = kMaxBackground * 3 / 4;
    }
  }
  return &session;
}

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
        // Its bytes in 512-byte units: archivers and disk-usage tools take a file without
        // blocks for a hole.
        stat->st_blocks = (stat->st_size + 511) / 512;
        stat->st_blksize = kReadBlockSize;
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
    auto file = std::dynamic_pointer_cast<File>(item);
    auto open_file = std::make_unique<OpenFile>();
    open_file->reader = File::CreateReader(file);
    open_file->blocks = g_device->blocks_device();
    open_file->size = file->GetSize();
    info->fh = reinterpret_cast<uint64_t>(open_file.get());
    Session().open_files.emplace(open_file.get(), std::move(open_file));
    return 0;
  });
}

namespace {

// Finds, under the library lock, where each piece of [offset, offset + length) lies: bytes
// held in library blocks (data kept in the record) are copied into the reply at once; pieces
// of data units are listed for reading afterwards.
void PlanRead(OpenFile& open_file, char* buffer, uint64_t offset, uint64_t length, std::vector<UnitPiece>& pieces) {
  for (uint64_t done = 0; done < length;) {
    const uint64_t position = offset + done;
    if (auto unit = open_file.reader->LocateUnit(position)) {
      const uint64_t skip = position - unit->position;
      // A unit that ends before the position: the lists and the sizes disagree.
      if (unit->block.data_size <= skip) throw orvel::OrvelException(orvel::OrvelError::kFileDataCorrupted);
      const uint64_t piece = std::min<uint64_t>(unit->block.data_size - skip, length - done);
      pieces.push_back({*unit, skip, piece, buffer + done});
      done += piece;
    } else {
      const auto chunk = open_file.reader->GetCheckedChunk(position, length - done);
      std::memcpy(buffer + done, chunk.block->Data().data() + chunk.offset, chunk.length);
      done += chunk.length;
    }
  }
}

// Reads one piece: a whole unit straight into the reply, a part of one through a buffer of
// its own. False when the unit fails its hash check, before any byte of it is delivered.
bool ReadPiece(orvel::BlocksDevice& blocks, const UnitPiece& piece) {
  const uint32_t transfer = blocks.TransferSize(piece.unit.block.data_size);
  if (piece.skip == 0 && piece.length == transfer)
    return blocks.ReadLocatedBlock(piece.unit.block, {reinterpret_cast<uint8_t*>(piece.into), transfer});
  std::unique_ptr<uint8_t[]> unit(new uint8_t[transfer]);  // filled whole by the read
  if (!blocks.ReadLocatedBlock(piece.unit.block, {unit.get(), transfer})) return false;
  std::memcpy(piece.into, unit.get() + piece.skip, piece.length);
  return true;
}

}  // namespace

int FuseRead(const char*, char* buffer, size_t size, off_t offset, struct fuse_file_info* info) {
  auto* open_file = reinterpret_cast<OpenFile*>(info->fh);
  if (!open_file) return -EIO;
  // At or past the end there is nothing to deliver.
  if (offset < 0 || offset >= open_file->size) return 0;
  const auto wanted = static_cast<uint64_t>(std::min<off_t>(static_cast<off_t>(size), open_file->size - offset));
  std::vector<UnitPiece> pieces;
  const int planned = Guarded([&] {
    PlanRead(*open_file, buffer, static_cast<uint64_t>(offset), wanted, pieces);
    return 0;
  });
  if (planned != 0) return planned;
  // Reading, decrypting and checking the units needs no lock: the pieces stand on their own
  // and the block device's transfers are thread-safe. A damaged unit fails the whole request
  // rather than ending it early, which the kernel would take for the end of the file.
  try {
    for (const auto& piece : pieces) {
      if (!ReadPiece(*open_file->blocks, piece)) return -EIO;
    }
  } catch (...) {
    return -EIO;
  }
  return static_cast<int>(wanted);
}

int FuseRelease(const char*, struct fuse_file_info* info) {
  auto* open_file = reinterpret_cast<OpenFile*>(info->fh);
  info->fh = 0;
  if (!open_file) return 0;
  return Guarded([&] {
    Session().open_files.erase(open_file);
    return 0;
  });
}
