#include "tools/reencryptor/volume_walk.h"

#include <fmt/core.h>

#include <deque>
#include <future>
#include <optional>
#include <vector>

#include "freespace/free_blocks_allocator.h"
#include "freespace/free_extents_iterator.h"
#include "items/directory.h"
#include "items/directory_items_iterator.h"
#include "items/file.h"
#include "storage/block.h"
#include "storage/orvel_device.h"
#include "storage/quota_area.h"
#include "storage/transactions_area.h"
#include "tools/reencryptor/interruption.h"
#include "tools/reencryptor/progress_line.h"
#include "tools/reencryptor/reencryptor_blocks_device.h"
#include "tools/reencryptor/worker_pool.h"

using namespace orvel;

VolumeWalk::VolumeWalk(ReencryptorBlocksDevice& device, std::shared_ptr<BlocksDevice> unit_reader, WorkerPool& pool,
                       ProgressLine& progress)
    : device_(device), unit_reader_(std::move(unit_reader)), pool_(pool), progress_(progress) {}

void VolumeWalk::Failed(const std::string& line) {
  ++failures_;
  progress_.Report(line);
}

void VolumeWalk::PrintExploringProgress(std::string name) {
  ThrowIfInterrupted();
  if (name.size() > 64) name = name.substr(0, 61) + "...";
  constexpr double kGiB = 1.0 / (1 << 30);
  progress_.Write(fmt::format("Exploring: {: 6.2f} GB | {: 8} blocks | Exploring: {:64}\r",
                              static_cast<double>(device_.recorded_bytes()) * kGiB,
                              static_cast<int64_t>(device_.records().size()), name));
}

void VolumeWalk::ExploreTransactionsAreas(OrvelDevice& volume) {
  PrintExploringProgress("transactions");
  for (bool second : {false, true}) {
    try {
      ValueOrThrow(volume.GetTransactionsArea(second));
    } catch (const OrvelException& e) {
      Failed(fmt::format("Error: Failed to explore transactions area {} ({})", second ? 2 : 1, e.what()));
    }
  }
}

void VolumeWalk::ExploreQuota(const std::shared_ptr<Directory>& directory, const std::filesystem::path& path) {
  const std::string display = DisplayPath(path);
  PrintExploringProgress(display + " free blocks allocator");
  try {
    // Walking every extent loads every tree block of the allocator.
    auto allocator = ValueOrThrow(directory->GetQuotaArea()->GetFreeBlocksAllocator());
    const auto last = FreeExtentsIterator::End(allocator.get());
    for (auto it = FreeExtentsIterator::Begin(allocator.get()); it != last; ++it) ThrowIfInterrupted();
  } catch (const OrvelException& e) {
    Failed(fmt::format("Error: Failed to explore {} free blocks allocator ({})", display, e.what()));
  }
  PrintExploringProgress(display + " shadow dir");
  const std::pair<const char*, Result<std::shared_ptr<Directory>> (QuotaArea::*)()> shadows[] = {
      {".shadow_dir_1", &QuotaArea::GetShadowDirectory1}, {".shadow_dir_2", &QuotaArea::GetShadowDirectory2}};
  int number = 1;
  for (auto [name, get] : shadows) {
    try {
      auto shadow = ValueOrThrow((directory->GetQuotaArea().get()->*get)());
      ExploreDirectory(shadow, path / name, true);
    } catch (const OrvelException& e) {
      Failed(fmt::format("Error: Failed to explore {} shadow dir {} ({})", display, number, e.what()));
    }
    ++number;
  }
}

void VolumeWalk::ReadFile(const std::shared_ptr<File>& file, const std::filesystem::path& path) {
  PrintExploringProgress(DisplayPath(path));
  const uint64_t size = file->GetSize();
  if (size == 0) return;
  const auto reader = File::CreateReader(file);
  if (!ReadContents(*reader, size)) Failed(fmt::format("Error: Failed to read /{}", path.generic_string()));
}

namespace {

// The units of one file that are read whole, checked on the pool in batches while the walk
// locates the next ones, and recorded in the file's order up to the first that cannot be
// read, as a read of the file that stops there would record them.
class UnitChecks {
 public:
  UnitChecks(ReencryptorBlocksDevice& device, std::shared_ptr<BlocksDevice> unit_reader, WorkerPool& pool)
      : device_(device), unit_reader_(std::move(unit_reader)), pool_(pool) {}

  // A unit, after the metadata read to locate it. False once a unit before it has failed.
  bool Add(std::vector<RecordedRead> reads, const BlockLocation& unit) {
    if (!reads.empty() && !open_.units.empty()) Submit();
    if (open_.units.empty()) open_.reads = std::move(reads);
    open_.units.push_back(unit);
    open_.bytes += unit.data_size;
    if (open_.bytes >= kBatchBytes) Submit();
    while (pending_.size() >= window_) {
      if (!RecordOldest()) return false;
    }
    return true;
  }

  // Records every unit added, then `reads`; false at the first unit that cannot be read.
  // Batches still being checked after a failure finish on their own: nothing waits for them
  // and they hold only what they read.
  bool RecordAll(const std::vector<RecordedRead>& reads = {}) {
    Submit();
    while (!pending_.empty()) {
      if (!RecordOldest()) return false;
    }
    Record(reads);
    return true;
  }

 private:
  // Enough work per task that handing it out costs little beside it; small enough that a
  // file of a few MiB still spreads over the threads.
  static constexpr uint32_t kBatchBytes = 256 << 10;

  struct Batch {
    std::vector<RecordedRead> reads;   // made to locate the first unit, recorded before it
    std::vector<BlockLocation> units;  // in the file's order
    uint64_t bytes = 0;
    std::future<std::size_t> sound;    // units from the first on that read and match their hashes
  };

  void Record(const std::vector<RecordedRead>& reads) {
    for (const auto& [block, read] : reads) device_.Record(block, read);
  }

  void Submit() {
    if (open_.units.empty()) return;
    open_.sound = pool_.Submit([reader = unit_reader_, units = open_.units] {
      thread_local std::vector<uint8_t> buffer;
      for (std::size_t i = 0; i < units.size(); ++i) {
        buffer.resize(reader->TransferSize(units[i].data_size));
        try {
          if (!reader->ReadLocatedBlock(units[i], buffer)) return i;
        } catch (...) {
          // A transfer that fails, fails the file as a bad hash does.
          return i;
        }
      }
      return units.size();
    });
    pending_.push_back(std::move(open_));
    open_ = {};
  }

  bool RecordOldest() {
    Batch oldest = std::move(pending_.front());
    pending_.pop_front();
    Record(oldest.reads);
    const std::size_t sound = oldest.sound.get();
    for (std::size_t i = 0; i < sound; ++i) device_.Record(oldest.units[i].block, device_.RecordOf(oldest.units[i]));
    return sound == oldest.units.size();
  }

  ReencryptorBlocksDevice& device_;
  const std::shared_ptr<BlocksDevice> unit_reader_;
  WorkerPool& pool_;
  const std::size_t window_ = std::size_t{pool_.threads()} * 2;  // batches handed out at once
  Batch open_;                  // units not yet handed out
  std::deque<Batch> pending_;   // handed out, in the file's order
};

}  // namespace

// The file is read as a stream over it would read it, fill by fill of the stream's buffer, so
// that the same blocks are read in the same order: units taken whole are checked on the pool,
// the rest is read through the block cache in turn once the units before it are recorded. A
// read failing anywhere ends the file, as it fails the stream.
bool VolumeWalk::ReadContents(File::DataCategoryReader& reader, uint64_t size) {
  UnitChecks units(device_, unit_reader_, pool_);
  for (uint64_t fill = 0; fill < size; fill += File::file_device::kBufferSize) {
    const uint64_t end = std::min<uint64_t>(size, fill + File::file_device::kBufferSize);
    for (uint64_t at = fill; at < end;) {
      ThrowIfInterrupted();
      std::vector<RecordedRead> reads;
      std::optional<DataUnit> unit;
      try {
        ReencryptorBlocksDevice::HeldReads hold(device_, reads);
        unit = File::file_device::UnitReadInPlace(reader, device_, at, end - at);
      } catch (...) {
        units.RecordAll(reads);
        return false;
      }
      if (unit) {
        at += unit->block.data_size;
        if (!units.Add(std::move(reads), unit->block)) return false;
        continue;
      }
      if (!units.RecordAll(reads)) return false;
      try {
        at += reader.GetCheckedChunk(at, end - at).length;
      } catch (...) {
        return false;
      }
    }
  }
  return units.RecordAll();
}

void VolumeWalk::ExploreDirectory(const std::shared_ptr<Directory>& directory, const std::filesystem::path& path,
                                  bool shadow_root) {
  entered_directories_.Enter(*directory);
  if (!shadow_root) {
    const uint32_t flags = directory->GetMetadata().flags.get();
    if ((flags & kDirectory) && (flags & kQuota)) ExploreQuota(directory, path);
  }
  const std::string display = DisplayPath(path);
  PrintExploringProgress(display);
  for (auto it = directory->begin(), last = directory->end(); it != last; ++it) {
    const DirectoryItem entry = *it;
    const auto child_path = path / entry.name;
    try {
      const auto item = ValueOrThrow(entry.item);
      const uint32_t flags = item->GetMetadata().flags.get();
      if (flags & kLink) {
        // Links have no contents of their own.
      } else if (flags & kDirectory) {
        ExploreDirectory(std::dynamic_pointer_cast<Directory>(item), child_path, false);
      } else {
        const ReencryptorBlocksDevice::FileReads reads(device_, child_path);
        ReadFile(std::dynamic_pointer_cast<File>(item), child_path);
      }
    } catch (const OrvelException& e) {
      Failed(fmt::format("Error: Failed to explore {} ({})", DisplayPath(child_path), e.what()));
    }
    PrintExploringProgress(display);
  }
}
