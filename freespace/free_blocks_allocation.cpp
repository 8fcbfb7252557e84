// Allocation from a quota's free space.
#include <algorithm>

#include "freespace/free_blocks_allocator.h"
#include "freespace/free_extent.h"
#include "freespace/free_extents_iterator.h"
#include "freespace/size_class_tree.h"

namespace orvel {

namespace {

constexpr uint64_t kLargestClass = kSizeClassesCount - 1;
// Phase 2 of a cluster allocation gathers at most this many runs.
constexpr std::size_t kMaxClusterRuns = 256;

// How a step inside a larger change ended. kFailed means the step changed blocks before it
// failed, so the whole change must be dropped.
enum class Step { kDone, kNotFound, kFailed };

uint64_t EndOf(const FreeExtent& extent) { return uint64_t{extent.start} + extent.blocks_count; }

// Takes out a range that was found free. The trees may have used some of its blocks for
// themselves since it was found; such a range is not removed.
Step RemoveFound(FreeBlocksAllocator& allocator, const FreeExtent& piece) {
  const BlockRange range{piece.start, piece.blocks_count};
  if (!allocator.IsRangeWhollyFree(range)) return Step::kNotFound;
  return allocator.RemoveFreeRange(range, piece.size_class) ? Step::kDone : Step::kFailed;
}

Step Refill(FreeBlocksAllocator& allocator) {
  const int log2_chunk = allocator.GetMetadataCacheSizeLog2();
  if (log2_chunk == 0 || allocator.Header().metadata_cache_blocks_left.get() != 0) return Step::kNotFound;
  const uint64_t chunk = uint64_t{1} << log2_chunk;

  // Only the lowest extent of each class is looked at; the lowest start wins, the lower class
  // on a tie.
  std::optional<FreeExtent> candidate;
  for (uint64_t c = 0; c <= kLargestClass; ++c) {
    auto it = SizeClassTree(&allocator, c).begin();
    if (!it.IsValid()) continue;
    const FreeExtent extent = *it;
    if (extent.blocks_count < 2 * chunk) continue;
    if (!candidate || extent.start < candidate->start) candidate = extent;
  }
  if (!candidate) return Step::kNotFound;

  const uint64_t start = MetadataChunkBoundary(*allocator.area(), candidate->start, log2_chunk);
  if (start + chunk > EndOf(*candidate)) return Step::kNotFound;
  FreeBlocksAllocatorHeader& header = allocator.MutableHeader();
  header.metadata_cache_first_block = static_cast<uint32_t>(start);
  header.metadata_cache_blocks_left = static_cast<uint32_t>(chunk);
  header.free_blocks_count = header.free_blocks_count.get() + static_cast<uint32_t>(chunk);
  const FreeExtent piece{static_cast<uint32_t>(start), static_cast<uint32_t>(chunk), candidate->size_class};
  return RemoveFound(allocator, piece) == Step::kDone ? Step::kDone : Step::kFailed;
}

Step AllocFromClasses(FreeBlocksAllocator& allocator, uint32_t blocks, uint64_t lowest, uint64_t highest,
                      std::vector<uint32_t>& out) {
  if (lowest > kLargestClass) return Step::kNotFound;
  const uint32_t shift = kSizeClassShifts[lowest];
  bool changed = false;
  uint32_t remaining = blocks;
  while (remaining != 0) {
    std::vector<FreeExtent> pieces;
    uint32_t found = 0;
    const auto end = FreeExtentsIterator::End(&allocator);
    for (auto it = FreeExtentsIterator::Begin(&allocator); it != end && found < remaining; ++it) {
      const FreeExtent extent = *it;
      if (extent.size_class < lowest || extent.size_class > highest) continue;
      const uint32_t taken = std::min(remaining - found, extent.blocks_count);
      pieces.push_back(FreeExtent{extent.start, taken, extent.size_class});
      found += taken;
    }
    if (found < remaining) return changed ? Step::kFailed : Step::kNotFound;

    // A removal can make the trees take blocks of a later piece for themselves; the walk is
    // then made again for what is still wanted.
    bool progressed = false;
    for (const FreeExtent& piece : pieces) {
      const Step removed = RemoveFound(allocator, piece);
      if (removed == Step::kFailed) return Step::kFailed;
      if (removed == Step::kNotFound) break;
      changed = progressed = true;
      for (uint32_t k = 0; k < (piece.blocks_count >> shift); ++k) out.push_back(piece.start + (k << shift));
      remaining -= piece.blocks_count;
    }
    if (!progressed) return Step::kFailed;
  }
  return Step::kDone;
}

struct ClusterCandidate {
  uint64_t start = 0;
  uint64_t length = 0;
  std::vector<FreeExtent> pieces;  // highest start first
};

bool RemovePieces(FreeBlocksAllocator& allocator, const std::vector<FreeExtent>& pieces) {
  for (const FreeExtent& piece : pieces)
    if (RemoveFound(allocator, piece) != Step::kDone) return false;
  return true;
}

}  // namespace

bool FreeBlocksAllocator::IsRangeWhollyFree(BlockRange range) {
  uint64_t covered = range.start;
  const uint64_t end = range.end();
  if (covered >= end) return true;
  for (auto it = FreeExtentsIterator::Find(this, range.start, false); it.IsOnExtent(); ++it) {
    const FreeExtent extent = *it;
    if (extent.start > covered) return false;
    covered = std::max(covered, EndOf(extent));
    if (covered >= end) return true;
  }
  return false;
}

bool FreeBlocksAllocator::RefillMetadataCache() {
  Change change(*this);
  return change.Finish(Refill(*this) == Step::kDone);
}

bool FreeBlocksAllocator::AllocFromSizeClasses(uint32_t blocks, uint64_t lowest_class, uint64_t highest_class,
                                               std::vector<uint32_t>& out) {
  Change change(*this);
  std::vector<uint32_t> numbers;
  if (!change.Finish(AllocFromClasses(*this, blocks, lowest_class, highest_class, numbers) == Step::kDone))
    return false;
  out.insert(out.end(), numbers.begin(), numbers.end());
  return true;
}

std::optional<std::vector<uint32_t>> FreeBlocksAllocator::AllocBlocks(uint32_t count, int log2_unit,
                                                                      bool use_cache) {
  if (count == 0) return std::vector<uint32_t>{};
  // The blocks wanted must fit 32 bits: a wrapped count would ask for too little, or nothing.
  if (log2_unit < 0 || log2_unit >= 32) return std::nullopt;
  const uint64_t wanted = uint64_t{count} << log2_unit;
  if (wanted > UINT32_MAX || wanted > Header().free_blocks_count.get()) return std::nullopt;
  uint32_t blocks = static_cast<uint32_t>(wanted);
  const uint64_t size_class = static_cast<uint64_t>(log2_unit / 3);

  Change change(*this);
  std::vector<uint32_t> result;
  // A damaged count can promise more blocks than there are; memory is not taken on its word.
  result.reserve(std::min<uint32_t>(count, 1u << 16));
  if (size_class == 0 && use_cache && GetMetadataCacheSizeLog2() != 0) {
    for (;;) {
      const BlockRange taken = TakeFromMetadataCache(blocks);
      for (uint32_t i = 0; i < taken.count; ++i) result.push_back(taken.start + i);
      blocks -= taken.count;
      if (blocks == 0) {
        change.Finish(true);
        return result;
      }
      const Step refilled = Refill(*this);
      if (refilled == Step::kFailed) return std::nullopt;
      if (refilled == Step::kNotFound) break;
    }
  }

  std::vector<std::pair<uint64_t, uint64_t>> class_ranges;
  if (size_class == 0) {
    class_ranges = {{0, 0}, {0, 1}, {0, kLargestClass}};
  } else if (size_class == 1) {
    class_ranges = {{1, 1}, {1, kLargestClass}};
  } else {
    class_ranges = {{size_class, kLargestClass}};
  }
  for (const auto& [lowest, highest] : class_ranges) {
    const Step step = AllocFromClasses(*this, blocks, lowest, highest, result);
    if (step == Step::kFailed) return std::nullopt;
    if (step == Step::kDone) {
      change.Finish(true);
      return result;
    }
  }
  // Blocks already taken from the cache go back with the rest of the change.
  return std::nullopt;
}

std::optional<std::vector<std::pair<uint32_t, uint32_t>>> FreeBlocksAllocator::AllocAreaBlocks(uint32_t units,
                                                                                              int log2_unit) {
  using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
  if (units == 0) return Ranges{};
  if (log2_unit < 0 || log2_unit >= 32) return std::nullopt;
  const uint64_t wanted = uint64_t{units} << log2_unit;
  if (wanted > UINT32_MAX || wanted > Header().free_blocks_count.get()) return std::nullopt;
  const uint64_t lowest_class = static_cast<uint64_t>(log2_unit / 3);
  if (lowest_class > kLargestClass) return std::nullopt;

  Change change(*this);
  // Phase 1: from the highest extent down, runs of touching eligible extents; the first run
  // long enough gives its top blocks.
  std::vector<ClusterCandidate> candidates;
  const auto begin = FreeExtentsIterator::Begin(this);
  for (auto it = FreeExtentsIterator::End(this); it != begin;) {
    --it;
    const FreeExtent extent = *it;
    // An extent of a lower class lies between the runs it separates, so they never touch.
    if (extent.size_class < lowest_class) continue;
    if (candidates.empty() || candidates.back().start != EndOf(extent)) candidates.push_back({EndOf(extent), 0, {}});
    ClusterCandidate& run = candidates.back();
    run.start = extent.start;
    run.length += extent.blocks_count;
    run.pieces.push_back(extent);
    if (run.length < wanted) continue;

    const uint64_t excess = run.length - wanted;
    std::vector<FreeExtent> pieces = run.pieces;
    pieces.back().start += static_cast<uint32_t>(excess);
    pieces.back().blocks_count -= static_cast<uint32_t>(excess);
    if (!RemovePieces(*this, pieces)) return std::nullopt;
    change.Finish(true);
    return Ranges{{static_cast<uint32_t>(run.start + excess), static_cast<uint32_t>(wanted)}};
  }

  // Phase 2: the longest runs until they hold enough.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ClusterCandidate& a, const ClusterCandidate& b) { return a.length > b.length; });
  uint64_t sum = 0;
  std::size_t taken = 0;
  while (taken < candidates.size() && sum < wanted) sum += candidates[taken++].length;
  if (sum < wanted || taken > kMaxClusterRuns) return std::nullopt;
  candidates.resize(taken);
  std::sort(candidates.begin(), candidates.end(),
            [](const ClusterCandidate& a, const ClusterCandidate& b) { return a.start < b.start; });

  // The lowest run gives up its lowest blocks; the excess is below the shortest run taken.
  ClusterCandidate& first = candidates.front();
  uint64_t cut = sum - wanted;
  first.start += cut;
  first.length -= cut;
  while (cut != 0 && EndOf(first.pieces.back()) <= first.start) {
    cut -= first.pieces.back().blocks_count;
    first.pieces.pop_back();
  }
  first.pieces.back().start += static_cast<uint32_t>(cut);
  first.pieces.back().blocks_count -= static_cast<uint32_t>(cut);

  Ranges ranges;
  for (const ClusterCandidate& run : candidates) {
    if (!RemovePieces(*this, run.pieces)) return std::nullopt;
    ranges.emplace_back(static_cast<uint32_t>(run.start), static_cast<uint32_t>(run.length));
  }
  change.Finish(true);
  return ranges;
}

}  // namespace orvel
