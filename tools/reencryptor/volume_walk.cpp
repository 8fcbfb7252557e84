#include "tools/reencryptor/volume_walk.h"

#include <fmt/core.h>

#include <boost/iostreams/stream.hpp>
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
#include "tools/reencryptor/reencryptor_blocks_device.h"

using namespace orvel;

void VolumeWalk::Failed(const std::string& line) {
  ++failures_;
  fmt::print(stderr, "{}\n", line);
}

void VolumeWalk::PrintExploringProgress(std::string name) {
  if (name.size() > 64) name = name.substr(0, 61) + "...";
  constexpr double kGiB = 1.0 / (1 << 30);
  fmt::print("Exploring: {: 6.2f} GB | {: 8} blocks | Exploring: {:64}\r",
             static_cast<double>(device_.recorded_bytes()) * kGiB, static_cast<int64_t>(device_.records().size()), name);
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
    for (auto it = FreeExtentsIterator::Begin(allocator.get()); it != last; ++it) {
    }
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
  uint64_t remaining = file->GetSize();
  if (remaining == 0) return;
  boost::iostreams::stream<File::file_device> stream(file);
  std::vector<char> buffer(8192);
  while (remaining > 0) {
    stream.read(buffer.data(), static_cast<std::streamsize>(std::min<uint64_t>(remaining, buffer.size())));
    const auto delivered = static_cast<uint64_t>(stream.gcount());
    if (delivered == 0) {
      Failed(fmt::format("Error: Failed to read /{}", path.generic_string()));
      return;
    }
    remaining -= delivered;
  }
}

void VolumeWalk::ExploreDirectory(const std::shared_ptr<Directory>& directory, const std::filesystem::path& path,
                                  bool shadow_root) {
  if (!entered_directories_.insert(directory->root_block()->BlockNumber()).second)
    throw OrvelException(OrvelError::kDirectoryCorrupted);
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
        ReadFile(std::dynamic_pointer_cast<File>(item), child_path);
      }
    } catch (const OrvelException& e) {
      Failed(fmt::format("Error: Failed to explore {} ({})", DisplayPath(child_path), e.what()));
    }
    PrintExploringProgress(display);
  }
}
