/*
 * Damages metadata blocks of a built volume, one case at a time, and checks that reading it ends
 * in expected errors or in none. Targets lists the blocks with the byte ranges of their fields; a
 * case takes one, changes one to four places, rewrites the block and lets HostileWalk read what
 * that block can affect. Foreign exceptions, reads of impossible length and walks over budget
 * become findings; sanitizer builds check the largest allocation as well. The stored bytes are put
 * back after each case, so a case can be replayed alone by its number.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ios>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "freespace/free_blocks_allocator.h"
#include "freespace/free_extents_iterator.h"
#include "freespace/size_class_tree.h"
#include "items/directory.h"
#include "items/directory_items_iterator.h"
#include "items/file.h"
#include "storage/quota_area.h"
#include "storage/transactions_area.h"
#include "support/freespace_builder.h"
#include "support/image_builder.h"
#include "support/open_image.h"
#include "support/sample_volume.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
// The sanitizer runtime has it; GCC ships no header for it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

// Damaged metadata blocks, re-hashed so that the library reads past the hash check, must end
// every read in the library's own errors: no crash, no sanitizer report, no endless walk and no
// allocation sized by a damaged field. ORVEL_HOSTILE_CASE=<n> replays case n (of each image) alone.

namespace orvel {
namespace {

using testimage::BlockLocation;
using testimage::DirectoryEntry;
using testimage::EntryPlan;
using testimage::FileEntry;
using testimage::FreeRange;
using testimage::Image;
using testimage::ImageType;
using testimage::LinkEntry;
using testimage::QuotaEntry;
using testimage::QuotaPlan;
using testimage::TreeBlockInfo;
using testimage::VolumePlan;
using testimage::WrittenAllocator;

// Case i damages target i modulo the number of targets, so more cases reach more targets and then
// hit the same ones in other ways.
constexpr int kCasesPerImage = 150;
// Far above what the undamaged volume takes; a walk beyond it does not end.
constexpr uint64_t kStepBudget = 200000;
// Bounds the recursion of WalkDirectory, where the step budget alone could let a chain of
// directories grow deep enough to use up the stack.
constexpr int kMaxNesting = 16;
// The largest file of the volume is below this; larger sizes come from damage.
constexpr uint64_t kMaxBytesReadPerFile = 8u << 20;
// 64 MiB is far above what the walk itself asks for: its read buffer is 64 KiB. Builds without the
// sanitizer report 0 and so pass the check without measuring.
constexpr size_t kMaxAllocation = 64u << 20;

#if defined(__SANITIZE_ADDRESS__)
std::atomic<size_t> largest_allocation{0};
std::string running_case;

// Raises the maximum without a lock. A failed exchange loads the current value into seen, so the
// loop ends once this size is stored or one at least as large stands there. Nothing here may
// allocate, as the hook would be entered again.
void RecordAllocation(const volatile void*, size_t size) {
  size_t seen = largest_allocation.load(std::memory_order_relaxed);
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}
void IgnoreFree(const volatile void*) {}
// Runs when the sanitizer is about to end the process and no finding can be reported any more; the
// text names the case to replay.
void PrintRunningCase() { std::fprintf(stderr, "While running: %s\n", running_case.c_str()); }

// Installs the hooks once, on the first call, through the static's initialiser. The maximum is
// reset last, after the description has been copied, so that this copy does not count for the
// case.
void WatchCase(const std::string& description) {
  static const bool installed = [] {
    __sanitizer_install_malloc_and_free_hooks(RecordAllocation, IgnoreFree);
    __sanitizer_set_death_callback(PrintRunningCase);
    return true;
  }();
  (void)installed;
  running_case = description;
  largest_allocation = 0;
}
size_t LargestAllocation() { return largest_allocation.load(); }
#else
void WatchCase(const std::string&) {}
size_t LargestAllocation() { return 0; }
#endif

// The tools' sample volume with small directory blocks (so that tries have upper levels), files
// of every category in the 4 KiB child quota too, smaller large files, a shadow entry, and free
// space cut into many extents over several FTrees blocks under EPTrees of one to three levels.
VolumePlan HostilePlan(ImageType type) {
  VolumePlan plan = testimage::SampleVolumePlan(type, 7);
  auto& small = plan.quotas.at(0).root_directory.entries;
  small.insert(small.end(), {FileEntry("c2", 40000, 41, 2), FileEntry("c3", 200000, 42, 3),
                             FileEntry("c4", 300000, 43, 4),
                             DirectoryEntry("sub", {FileEntry("c1", 9000, 44, 1), FileEntry("c0", 50, 45, 0)})});
  for (EntryPlan& entry : plan.root_directory.entries) {
    if (entry.name == "groups.bin") entry.size = 300000;
    if (entry.name == "indirect.bin") entry.size = 600000;
    if (entry.name == "many") {
      // 24 names at 3 a block need at least 8 leaf blocks, these at least 3 blocks above, and
      // those a top block: two upper levels.
      entry.directory.entries.resize(24);
      entry.directory.max_entries_per_block = 3;
      entry.directory.max_children_per_block = 3;
    }
  }
  plan.root_directory.max_entries_per_block = 4;
  plan.root_directory.max_children_per_block = 2;
  plan.root_shadow_directories[0].entries = {FileEntry("shadowed", 3000, 40)};
  return plan;
}

using HostileVolume = testimage::SampleVolume;

// What no structure uses, cut into short runs of assorted lengths (the first 24), the rest whole.
std::vector<FreeRange> ChoppedFreeSpace(const Image& image, size_t quota) {
  static constexpr uint32_t kLengths[] = {1, 2, 5, 8, 13, 64, 3, 70, 16, 9};
  std::vector<FreeRange> chopped;
  size_t pieces = 0;
  for (FreeRange range : testimage::UnusedRanges(image, quota)) {
    while (pieces < 24 && range.count > 0) {
      const uint32_t length = std::min(range.count, kLengths[pieces % std::size(kLengths)]);
      chopped.push_back({range.start, length});
      // Two blocks are left out after each piece, so neighbouring pieces stay separate extents.
      // With the first lengths 1, 2, 5, 8 a range of 20 blocks at 100 gives pieces at 100, 103,
      // 107 and 114, the last cut to the 6 blocks left.
      const uint32_t step = std::min(range.count, length + 2);
      range.start += step;
      range.count -= step;
      ++pieces;
    }
    // Past the 24th piece a range goes in whole, or what is left of it.
    if (range.count > 0) chopped.push_back(range);
  }
  return chopped;
}

HostileVolume BuildHostileVolume(ImageType type, const std::filesystem::path& dir) {
  HostileVolume volume{BuildImage(HostilePlan(type), dir), {}};
  Image& image = volume.image;
  // Allocators are added in the order of the quotas, and Targets relies on equal indices. Quota 0
  // gets an EPTree depth of 1, quota 1 a depth of 2, and so on. Four extents a block spread 24
  // pieces over at least six FTrees blocks.
  for (size_t q = 0; q < image.quotas.size(); ++q) {
    testimage::AllocatorPlan plan{.free_ranges = ChoppedFreeSpace(image, q),
                                  .max_extents_per_ftrees_block = 4,
                                  .eptree_depth = static_cast<uint32_t>(q + 1)};
    volume.allocators.push_back(WriteAllocator(image, image.quotas[q], plan));
  }
  return volume;
}

// What a damaged block can change, and so what a case reads after damaging it.
enum class Scope {
  kVolume,        // block 0: everything
  kTransactions,  // a transactions area header
  kQuota,         // a quota header: the quota's directories, files and free space
  kFreeSpace,     // a tree block of a quota's allocator
  kDirectory,     // a directory block: the directory's entries, their items and files
  kFile,          // an indirect block of a file
};

// A metadata block to damage, with the byte ranges that hold its fields.
struct Target {
  std::string name;
  BlockLocation where;
  std::vector<std::pair<size_t, size_t>> fields;  // [begin, end)
  Scope scope = Scope::kVolume;
  std::string path{};  // of the quota, directory or file
  int directory = -1;  // kDirectory: index in Image::directories
};

// Order matters here: block 0 must come first, as the test walks targets[0] to check the undamaged
// volume, and a case number selects its target by position, so a new kind of block added before
// others changes what a given case damages.
std::vector<Target> Targets(const HostileVolume& volume) {
  const Image& image = volume.image;
  std::vector<Target> targets;
  const auto header = [&](const std::string& name, const testimage::AreaInfo& area, Scope scope,
                          const std::string& path) {
    Target target{name, {area.first_block, area.header_log2_size, area.header_iv_value}, {}, scope, path};
    // The area header and the first fragments of the table after it.
    target.fields.push_back({area.header_offset, area.header_offset + 96 + 8 + 8 * 8});
    if (scope == Scope::kVolume) target.fields.push_back({0, 96});
    targets.push_back(target);
  };
  header("block 0", image.quotas[0], Scope::kVolume, "/");
  for (size_t q = 1; q < image.quotas.size(); ++q)
    header("quota header " + image.contents[q].path, image.quotas[q], Scope::kQuota, image.contents[q].path);
  for (size_t t = 0; t < image.transactions.size(); ++t)
    header("transactions header " + std::to_string(t + 1), image.transactions[t], Scope::kTransactions, "");

  for (size_t d = 0; d < image.directories.size(); ++d) {
    const auto& directory = image.directories[d];
    for (size_t b = 0; b < directory.blocks.size(); ++b) {
      const BlockLocation where = directory.blocks[b].block.location;
      // The gap between 4 and 24 is where the hash lies, which PickOffset keeps clear of.
      Target target{"directory " + directory.path + " block " + std::to_string(b), where, {{0, 4}, {24, 64}},
                    Scope::kDirectory, directory.path, static_cast<int>(d)};
      for (const auto& entry : image.entries) {
        if (entry.record.block.location.device_block == where.device_block)
          target.fields.push_back({entry.record.offset, entry.record.offset + entry.record.chunk_length});
      }
      targets.push_back(target);
    }
  }
  for (const auto& entry : image.entries) {
    for (size_t i = 0; i < entry.indirect_blocks.size(); ++i) {
      const BlockLocation where = entry.indirect_blocks[i].location;
      // 24 + 164 * 48 = 7896 bytes fit in an 8 KiB block; for a 4 KiB block min cuts the range at
      // 4096.
      targets.push_back({"indirect block " + std::to_string(i) + " of " + entry.path, where,
                         {{24, std::min<size_t>(24 + 164 * 48, size_t{1} << where.log2_size)}}, Scope::kFile,
                         entry.path});
    }
  }

  for (size_t q = 0; q < volume.allocators.size(); ++q) {
    const std::string& path = image.contents[q].path;
    const auto tree_block = [&](const std::string& name, const TreeBlockInfo& block) {
      const size_t size = size_t{1} << block.log2_size;
      const size_t nodes = testimage::TreeBlockNodeAreaOffset(block.kind);
      Target target{name + " of " + path, {block.device_block, block.log2_size, block.iv_value}, {},
                    Scope::kFreeSpace, path};
      // Nodes are 32 bytes each, and just those in use are aimed at: 3 nodes make a range of 96
      // bytes.
      target.fields.push_back({nodes, nodes + size_t{block.encoded.nodes_in_use} * 32});
      target.fields.push_back({block.kind == testimage::TreeBlockKind::kFTrees
                                   ? testimage::FTreeHeaderOffset(block.log2_size, 0)
                                   : testimage::EPTreeFooterOffset(block.log2_size),
                               size});
      if (block.area_block == 1) target.fields.push_back({24, 40});
      targets.push_back(target);
    };
    const auto& allocator = volume.allocators[q];
    tree_block("allocator block", allocator.allocator_block);
    for (size_t i = 0; i < allocator.eptree_blocks.size(); ++i)
      tree_block("EPTree block " + std::to_string(i), allocator.eptree_blocks[i]);
    for (size_t i = 0; i < allocator.ftrees_blocks.size(); ++i)
      tree_block("FTrees block " + std::to_string(i), allocator.ftrees_blocks[i].block);
  }
  return targets;
}

// Values a damaged field is likely to trip over: sizes, limits and the blocks the volume uses.
std::vector<uint32_t> Dictionary(const HostileVolume& volume) {
  std::vector<uint32_t> values{1, 2, 3, 5, 6, 7, 8, 12, 13, 15, 16, 24, 43, 48, 49, 56, 64, 255, 256, 480,
                               4095, 4096, 4097, 8191, 8192, 8193, 0x800, 0x8000, 0x10000};
  // Numbers of real directory and tree blocks turn a damaged pointer into a valid address of the
  // wrong block, which can give a walk a loop or a block of another kind.
  for (const auto& directory : volume.image.directories)
    for (const auto& block : directory.blocks) values.push_back(block.block.area_block);
  for (const auto& allocator : volume.allocators) {
    for (const auto& block : allocator.eptree_blocks) values.push_back(block.area_block);
    for (const auto& block : allocator.ftrees_blocks) values.push_back(block.block.area_block);
    if (!allocator.extents.empty()) values.push_back(allocator.extents.back().start);
  }
  for (const auto& quota : volume.image.plan.quotas) {
    values.push_back(quota.parent_area_block);
    values.push_back(quota.blocks_count);
  }
  return values;
}

// Bytes laid over the block at an offset: a field of 1, 2 or 4 bytes set to a value, or a run
// copied from elsewhere in the block (a node or record standing twice).
struct Mutation {
  size_t offset;
  std::vector<uint8_t> bytes;
};

// Two picks in three aim at one of the target's fields, the rest go anywhere in the block. size
// must be at least width, or size - width would wrap.
size_t PickOffset(std::mt19937& rng, const Target& target, size_t size, size_t width) {
  size_t offset = rng() % size;
  if (rng() % 3 != 0 && !target.fields.empty()) {
    const auto [begin, end] = target.fields[rng() % target.fields.size()];
    if (end > begin) offset = begin + rng() % (end - begin);
  }
  // For a width of 4 the mask clears the low two bits, 0x2F to 0x2C; longer runs are aligned to 4
  // as well. One pick in four stays where it fell.
  if (rng() % 4 != 0) offset &= ~(std::min<size_t>(width, 4) - 1);  // fields lie aligned, mostly
  offset = std::min(offset, size - width);
  // The hash is recomputed over the damage; damaging it would only fail the hash check.
  if (offset + width > 4 && offset < 24) offset = 24 + rng() % 40;
  return offset;
}

Mutation PickMutation(std::mt19937& rng, const Target& target, const std::vector<uint8_t>& bytes,
                      const std::vector<uint32_t>& dictionary) {
  // One mutation in eight copies a run of 8, 16, 32 or 64 bytes. Both ends go through PickOffset,
  // so the hash is neither copied nor overwritten.
  if (rng() % 8 == 0) {
    const size_t length = size_t{8} << (rng() % 4);
    const size_t from = PickOffset(rng, target, bytes.size(), length);
    const size_t to = PickOffset(rng, target, bytes.size(), length);
    return {to, {bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(from + length)}};
  }
  static constexpr size_t kWidths[] = {1, 2, 4, 4};
  const size_t width = kWidths[rng() % 4];
  const size_t offset = PickOffset(rng, target, bytes.size(), width);
  uint32_t old = 0;
  // Fields are read big-endian, as they are written back below: the bytes 12 34 give 0x1234.
  for (size_t i = 0; i < width; ++i) old = (old << 8) | bytes[offset + i];
  // A width of 4 is handled apart because shifting a 32-bit 1 by 32 is undefined.
  const uint32_t max = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  uint32_t value = 0;
  switch (rng() % 8) {
    case 0: value = static_cast<uint32_t>(rng()); break;
    case 1: value = 0; break;
    case 2: value = max; break;
    // Values wider than the field lose their upper bytes when stored: 0xFF + 1 in one byte becomes
    // 0.
    case 3: value = old + 1; break;
    case 4: value = old - 1; break;
    case 5: value = old ^ (1u << (rng() % (8 * width))); break;
    case 6: value = dictionary[rng() % dictionary.size()]; break;
    // These lie around the sign bit: for one byte 0x7F, 0x80 or 0x81.
    default: value = (max >> 1) + static_cast<uint32_t>(rng() % 3); break;
  }
  Mutation m{offset, std::vector<uint8_t>(width)};
  for (size_t i = 0; i < width; ++i) m.bytes[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
  return m;
}

// It has no base class, so the handlers in Guarded do not catch it and it ends the whole walk,
// however deeply nested, in Run.
struct WalkBudgetExceeded {};

// Reads what the damage can reach the way the tools read it, recording anything but the
// library's own errors.
class HostileWalk {
 public:
  // Image and target are kept by reference and must outlive the walk. Steps and findings add up
  // over the object's lifetime, so each case uses a new one.
  HostileWalk(const Image& image, const Target& target) : image_(image), target_(target) {}

  std::vector<std::string> Run() {
    try {
      Guarded("open", [&] {
        auto volume = testimage::OpenVolume(image_);
        if (volume.has_value()) Volume(**volume);
      });
    } catch (const WalkBudgetExceeded&) {
      findings_.push_back("the walk did not end within its budget");
    }
    return findings_;
  }

 private:
  void Spend() {
    if (++steps_ > kStepBudget) throw WalkBudgetExceeded{};
  }

  // The library's ways of failing are expected; anything else is a finding.
  template <typename Action>
  void Guarded(const std::string& what, Action&& action) {
    // ios_base::failure derives from runtime_error, so it has to be caught first; in the handler
    // below, its text would count as a finding. Calls nest: what an inner one records or accepts
    // does not stop the outer walk.
    try {
      action();
    } catch (const OrvelException&) {
    } catch (const std::ios_base::failure&) {
    } catch (const std::runtime_error& e) {
      // Texts are compared whole, so a runtime_error with a new or changed text shows up as a
      // finding until it is listed here.
      static const std::set<std::string> kLibraryTexts{"Unexepected filename length", "Unexpected file category",
                                                       "FileDevice: Read out of file.",
                                                       "BlocksDevice: Block out of device."};
      if (!kLibraryTexts.count(e.what())) findings_.push_back(what + ": runtime_error: " + e.what());
    } catch (const std::exception& e) {
      findings_.push_back(what + ": " + typeid(e).name() + ": " + e.what());
    }
  }

  void Volume(OrvelDevice& volume) {
    const std::string& path = target_.path;
    switch (target_.scope) {
      case Scope::kVolume:
        Transactions(volume);
        Guarded("root directory", [&] {
          auto root = volume.GetRootDirectory();
          if (root.has_value()) WalkDirectory(*root, "/", kMaxNesting, true, false);
        });
        for (const auto& entry : image_.entries) {
          if (entry.resolvable) Guarded("lookup " + entry.path, [&] { Spend(), (void)volume.GetItem(entry.path); });
        }
        break;
      case Scope::kTransactions:
        Transactions(volume);
        break;
      case Scope::kQuota:
        Guarded(path, [&] {
          if (auto quota = volume.GetDirectory(path)) WalkDirectory(quota, path, kMaxNesting, true, false);
        });
        break;
      case Scope::kFreeSpace:
        Guarded(path, [&] {
          auto quota = path == "/" ? volume.GetRootArea() : volume.GetDirectory(path)->GetQuotaArea();
          WalkFreeSpace(quota, path);
        });
        break;
      case Scope::kDirectory:
        Guarded(path, [&] {
          if (auto directory = DamagedDirectory(volume)) {
            // One level: the items of this directory are opened and its files read, while its
            // subdirectories are listed without going further.
            WalkDirectory(directory, path, 1, false, false);
            Lookups(*directory);
          }
        });
        break;
      case Scope::kFile:
        Guarded(path, [&] {
          if (auto file = volume.GetFile(path)) ReadFile(file);
        });
        break;
    }
  }

  void Transactions(OrvelDevice& volume) {
    for (bool second : {false, true}) Guarded("transactions area", [&] { (void)volume.GetTransactionsArea(second); });
  }

  std::shared_ptr<Directory> DamagedDirectory(OrvelDevice& volume) {
    const auto& info = image_.directories.at(static_cast<size_t>(target_.directory));
    // Shadow directories are not opened by path but through the area of their quota. A null result
    // tells the caller that there is nothing to walk.
    if (info.role != testimage::DirectoryRole::kShadow1 && info.role != testimage::DirectoryRole::kShadow2)
      return volume.GetDirectory(info.path);
    const std::string& quota_path = image_.contents.at(static_cast<size_t>(info.quota)).path;
    auto quota = quota_path == "/" ? volume.GetRootArea() : volume.GetDirectory(quota_path)->GetQuotaArea();
    auto shadow = info.role == testimage::DirectoryRole::kShadow1 ? quota->GetShadowDirectory1()
                                                                 : quota->GetShadowDirectory2();
    return shadow.has_value() ? *shadow : nullptr;
  }

  // Every name of the damaged directory, looked up through its trie.
  void Lookups(Directory& directory) {
    for (const auto& entry : image_.entries) {
      if (entry.parent != target_.directory) continue;
      Guarded("lookup " + entry.path, [&] { Spend(), (void)directory.GetItem(entry.name); });
    }
  }

  // levels: how many levels of subdirectories below this one are walked too; the last level
  // is only listed, its files left unread.
  void WalkDirectory(const std::shared_ptr<Directory>& directory, const std::string& path, int levels,
                     bool free_space, bool shadow_root) {
    // A shadow root does not count as a quota root: the caller has already started from its area,
    // and with the quota flag set it would walk the area's shadow directories again.
    const bool quota_root =
        !shadow_root && directory->HasMetadata() && (directory->GetMetadata().flags.get() & kQuota) != 0;
    if (free_space && quota_root) {
      const auto area = directory->GetQuotaArea();
      WalkFreeSpace(area, path);
      Guarded("shadow directory 1 of " + path, [&] {
        auto shadow = area->GetShadowDirectory1();
        if (shadow.has_value()) WalkDirectory(*shadow, path + "/.shadow_dir_1", levels - 1, free_space, true);
      });
      Guarded("shadow directory 2 of " + path, [&] {
        auto shadow = area->GetShadowDirectory2();
        if (shadow.has_value()) WalkDirectory(*shadow, path + "/.shadow_dir_2", levels - 1, free_space, true);
      });
    }
    Guarded("size of " + path, [&] { (void)directory->size(); });
    Guarded("listing " + path, [&] {
      for (auto it = directory->begin(), last = directory->end(); it != last; ++it) {
        // Every entry costs a step, so a chain of blocks that loops back ends at the budget.
        Spend();
        const DirectoryItem entry = *it;
        if (!entry.item.has_value() || levels <= 0) continue;
        const auto& item = *entry.item;
        const std::string child = path + (path == "/" ? "" : "/") + entry.name;
        // A record may name an ancestor's block, so the walk stops at a fixed depth.
        if (auto subdirectory = std::dynamic_pointer_cast<Directory>(item)) {
          Guarded(child, [&] { WalkDirectory(subdirectory, child, levels - 1, free_space, false); });
        } else if (auto file = std::dynamic_pointer_cast<File>(item)) {
          Guarded(child, [&] { ReadFile(file); });
        }
      }
    });
  }

  void WalkFreeSpace(const std::shared_ptr<QuotaArea>& area, const std::string& path) {
    Guarded("free space of " + path, [&] {
      auto allocator = area->GetFreeBlocksAllocator();
      if (!allocator.has_value()) return;
      FreeBlocksAllocator* trees = allocator->get();
      (void)trees->Header().free_blocks_count.get();
      Guarded("free extents of " + path, [&] {
        const auto last = FreeExtentsIterator::End(trees);
        for (auto it = FreeExtentsIterator::Begin(trees); it != last; ++it) {
          Spend();
          (void)*it;
        }
      });
      Guarded("free extents of " + path + " backwards", [&] {
        // Starts from the middle of the area and goes back at most 64 extents, or until the
        // iterator stands on none.
        auto it = FreeExtentsIterator::Find(trees, area->BlocksCount() / 2, false);
        for (int i = 0; i < 64 && it.IsOnExtent(); ++i, --it) Spend();
      });
      // Each class, 0 to 6, has its own guard, so that a broken tree does not hide the others.
      for (uint64_t size_class = 0; size_class < 7; ++size_class) {
        Guarded("size class " + std::to_string(size_class) + " of " + path, [&] {
          const SizeClassTree tree(trees, size_class);
          for (auto it = tree.begin(), last = tree.end(); it != last; ++it) {
            Spend();
            (void)*it;
          }
          (void)tree.find(area->BlocksCount() / 3, false);
        });
      }
    });
  }

  void ReadFile(const std::shared_ptr<File>& file) {
    (void)file->GetSizeOnDisk();
    const uint64_t size = file->GetSize();
    File::file_device device(file);
    constexpr std::streamsize kPiece = 0x10000;
    std::vector<char> buffer(kPiece);
    uint64_t position = 0;
    while (position < std::min(size, kMaxBytesReadPerFile)) {
      Spend();
      try {
        const std::streamsize got = device.read(buffer.data(), kPiece);
        // Before the end of the file a read has to deliver something, and not more than it was
        // asked for; anything else would stall or overrun this loop.
        if (got <= 0 || got > kPiece) {
          findings_.push_back("read gave " + std::to_string(got) + " bytes at " + std::to_string(position));
          return;
        }
        position += static_cast<uint64_t>(got);
      } catch (const OrvelException&) {
        // Past a damaged unit the reader goes on with the next piece.
        position = std::min(size, (position / kPiece + 1) * kPiece);
        // After an error at position 70000 the next piece starts at 131072, or at the end of a
        // shorter file. The step is strictly forward, so the loop ends, and the device is moved to
        // match position.
        device.seek(static_cast<boost::iostreams::stream_offset>(position), std::ios_base::beg);
      }
    }
  }

  const Image& image_;
  const Target& target_;
  uint64_t steps_ = 0;
  std::vector<std::string> findings_;
};

std::string Describe(int number, ImageType type, const Target& target, const std::vector<Mutation>& mutations) {
  std::string text = "case " + std::to_string(number) + " (" + testimage::TypeName(type) + "): " + target.name;
  char part[16];
  for (const auto& m : mutations) {
    std::snprintf(part, sizeof(part), "; at 0x%zx:", m.offset);
    text += part;
    for (uint8_t byte : m.bytes) std::snprintf(part, sizeof(part), " %02x", byte), text += part;
  }
  return text;
}

TEST(HostileVolume, DamagedMetadataEndsInTheLibrarysErrors) {
  const char* only = std::getenv("ORVEL_HOSTILE_CASE");
  // A longer hunt: ORVEL_HOSTILE_CASES=<cases per image>.
  const char* cases = std::getenv("ORVEL_HOSTILE_CASES");
  const int cases_per_image = cases != nullptr ? std::atoi(cases) : kCasesPerImage;
  for (ImageType type : {ImageType::kUsb, ImageType::kPlain}) {
    testimage::TempDir dir;
    HostileVolume volume = BuildHostileVolume(type, dir.path());
    Image& image = volume.image;
    const auto targets = Targets(volume);
    const auto dictionary = Dictionary(volume);
    ASSERT_EQ(targets[0].scope, Scope::kVolume);
    // If the undamaged volume gave findings, those of the cases would prove nothing about the
    // damage.
    ASSERT_TRUE(HostileWalk(image, targets[0]).Run().empty()) << "the undamaged volume";

    for (int i = 0; i < cases_per_image; ++i) {
      if (only != nullptr && std::atoi(only) != i) continue;
      // The seed depends on the case and the image type alone, so a single case replays with the
      // same damage. The numbers of mt19937 are fixed by the standard and are reduced with %,
      // while the results of the standard distributions may differ between libraries.
      std::mt19937 rng(static_cast<uint32_t>(i) * 2654435761u + static_cast<uint32_t>(type) + 1);
      const Target& target = targets[static_cast<size_t>(i) % targets.size()];
      const BlockLocation& where = target.where;
      // Device blocks are 4 KiB: block 3 lies at byte 0x3000.
      const uint64_t stored_at = uint64_t{where.device_block} << 12;
      // The raw stored bytes, rounded up to whole sectors, are kept for putting back below.
      const auto stored = image.Writer().ReadRaw(stored_at, image.Writer().SectorAligned(1u << where.log2_size));

      auto bytes = image.ReadBlock(where);
      std::vector<Mutation> mutations;
      for (uint32_t n = 1 + rng() % 4; n > 0; --n) {
        mutations.push_back(PickMutation(rng, target, bytes, dictionary));
        std::copy(mutations.back().bytes.begin(), mutations.back().bytes.end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(mutations.back().offset));
      }
      image.RewriteBlock(where, bytes);

      const std::string description = Describe(i, type, target, mutations);
      // Has to come before the walk, so that a crash in it is reported with this case.
      WatchCase(description);
      // The walk opens the volume anew, so nothing cached from an earlier case hides the damage.
      for (const auto& finding : HostileWalk(image, target).Run()) ADD_FAILURE() << description << ": " << finding;
      EXPECT_LE(LargestAllocation(), kMaxAllocation) << description;

      // Without this the next case would start from a damaged image and could not be replayed on
      // its own.
      image.Writer().WriteRaw(stored_at, stored);
    }
  }
}

}  // namespace
}  // namespace orvel
