#include "freespace/free_blocks_allocator.h"

#include <algorithm>

#include "freespace/block_copy.h"
#include "freespace/eptree.h"
#include "freespace/free_extents_iterator.h"
#include "freespace/rtree.h"
#include "freespace/size_class_tree.h"
#include "storage/orvel_error.h"
#include "storage/quota_area.h"

namespace orvel {

namespace {

constexpr uint64_t kBlockNumbers = uint64_t{1} << 32;
constexpr uint64_t kLargestClass = kSizeClassesCount - 1;

uint64_t Unit(uint64_t size_class) { return uint64_t{1} << kSizeClassShifts[size_class]; }

// An extent of a class reaching its limit by a merge moves up a class; the limit is also the
// alignment across which a merge must stay below it.
uint64_t Limit(uint64_t size_class) { return size_class < kLargestClass ? Unit(size_class + 1) : uint64_t{1} << 26; }

BlockRange Range(uint64_t start, uint64_t end) {
  return BlockRange{static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)};
}

uint64_t EndOf(const FreeExtent& extent) { return uint64_t{extent.start} + extent.blocks_count; }

bool Overlap(uint64_t start, uint64_t end, uint64_t other_start, uint64_t other_end) {
  return start < other_end && other_start < end;
}

// Writes a copy into its block when the change altered it.
void WriteInto(const Block& copy, Block& original) {
  const auto changed = copy.Data();
  if (std::equal(changed.begin(), changed.end(), original.Data().begin())) return;
  std::copy(changed.begin(), changed.end(), original.MutableData().begin());
}

}  // namespace

FreeBlocksAllocator::FreeBlocksAllocator(std::shared_ptr<Area> area, std::shared_ptr<Block> block)
    : area_(std::move(area)), block_(std::move(block)) {}

FreeBlocksAllocator::~FreeBlocksAllocator() = default;

FreeBlocksAllocator::Change::Change(FreeBlocksAllocator& allocator)
    : allocator_(allocator), outermost_(!allocator.change_) {
  if (!outermost_) return;
  auto state = std::make_unique<ChangeState>();
  state->root = CopyBlock(*allocator.block_);
  state->reservations = allocator.reservations_;
  allocator.change_ = std::move(state);
}

FreeBlocksAllocator::Change::~Change() {
  if (outermost_ && !finished_) Finish(false);
}

bool FreeBlocksAllocator::Change::Finish(bool succeeded) {
  if (!outermost_ || finished_) return succeeded;
  finished_ = true;
  std::unique_ptr<ChangeState> state = std::move(allocator_.change_);
  if (!succeeded) {
    allocator_.reservations_ = std::move(state->reservations);
    return false;
  }
  WriteInto(*state->root, *allocator_.block_);
  for (auto& [number, changed] : state->blocks) WriteInto(*changed.copy, *changed.original);
  return true;
}

std::shared_ptr<Block> FreeBlocksAllocator::LoadFromArea(uint32_t area_block, bool new_block) {
  auto block = area_->LoadMetadataBlock(area_block, new_block);
  if (!block.has_value()) throw OrvelException(block.error());
  return std::move(*block);
}

std::shared_ptr<Block> FreeBlocksAllocator::LoadMetadataBlock(uint32_t area_block, bool new_block) {
  if (!change_) return LoadFromArea(area_block, new_block);
  auto& blocks = change_->blocks;
  const auto found = blocks.find(area_block);
  if (found != blocks.end() && !new_block) return found->second.copy;
  auto original = found != blocks.end() ? found->second.original : LoadFromArea(area_block, new_block);
  // The allocator block has one copy, whatever names it.
  if (original == block_) return change_->root;
  // A new block has no contents worth keeping, even where a block of that number was in use
  // before the change gave it up.
  auto copy = new_block ? BlankBlockLike(*original) : CopyBlock(*original);
  blocks[area_block] = ChangedBlock{copy, std::move(original)};
  return copy;
}

int FreeBlocksAllocator::GetMetadataCacheSizeLog2() const {
  const uint32_t blocks = area_->BlocksCount();
  const int log2_block_size = static_cast<int>(area_->Log2BlockSize());
  if ((blocks >> 12) == 0) return 0;
  // Chunks of 8 MiB for areas of at least 1 GiB worth of blocks, else of 2 MiB.
  return (blocks >> (30 - log2_block_size)) != 0 ? 23 - log2_block_size : 21 - log2_block_size;
}

const FreeBlocksAllocatorHeader& FreeBlocksAllocator::Header() const {
  return *View<FreeBlocksAllocatorHeader>(block()->Data());
}

FreeBlocksAllocatorHeader& FreeBlocksAllocator::MutableHeader() {
  return *MutableView<FreeBlocksAllocatorHeader>(block()->MutableData());
}

BlockRange FreeBlocksAllocator::TakeFromMetadataCache(uint32_t wanted) {
  const uint32_t first = Header().metadata_cache_first_block.get();
  const uint32_t left = Header().metadata_cache_blocks_left.get();
  const uint32_t taken = std::min(wanted, left);
  if (taken == 0) return BlockRange{first, 0};
  // The cache's blocks are handed out as new blocks: ones outside the area's free blocks
  // (its fixed blocks among them) would overwrite what is there.
  if (first < kFixedBlocks || uint64_t{first} + left > area_->BlocksCount())
    throw OrvelException(OrvelError::kFreeBlocksAllocatorCorrupted);
  FreeBlocksAllocatorHeader& header = MutableHeader();
  header.metadata_cache_first_block = first + taken;
  header.metadata_cache_blocks_left = left - taken;
  header.free_blocks_count = header.free_blocks_count.get() - taken;
  return BlockRange{first, taken};
}

uint32_t FreeBlocksAllocator::TakeMetadataCacheBlock() {
  const BlockRange taken = TakeFromMetadataCache(1);
  return taken.count == 0 ? 0 : taken.start;
}

bool FreeBlocksAllocator::ReleaseBlocks(BlockRange range) {
  if (range.count == 0 || range.end() > kBlockNumbers) return false;
  if (range.start < kFixedBlocks || range.end() > area_->BlocksCount()) return false;
  return EnterFreeRange(range) == FreeRangeEntry::kEntered;
}

FreeBlocksAllocator::FreeRangeEntry FreeBlocksAllocator::EnterFreeRange(BlockRange range) {
  // The cache's blocks are counted free but lie in no tree, where the overlap test below
  // would not see them.
  const FreeBlocksAllocatorHeader& header = Header();
  const uint64_t cache_start = header.metadata_cache_first_block.get();
  const uint64_t cache_left = header.metadata_cache_blocks_left.get();
  if (cache_left != 0 && Overlap(range.start, range.end(), cache_start, cache_start + cache_left))
    return FreeRangeEntry::kOverlaps;

  Change change(*this);
  if (IsRangeFree(range)) return FreeRangeEntry::kOverlaps;
  if (!AddFreeRange(range, kLargestClass)) {
    change.Finish(false);
    return FreeRangeEntry::kNotRecorded;
  }
  FreeBlocksAllocatorHeader& counters = MutableHeader();
  counters.free_blocks_count = counters.free_blocks_count.get() + range.count;
  return change.Finish(true) ? FreeRangeEntry::kEntered : FreeRangeEntry::kNotRecorded;
}

bool FreeBlocksAllocator::IsRangeFree(BlockRange range) {
  if (range.count == 0) return false;
  auto it = FreeExtentsIterator::Find(this, range.start, false);
  if (!it.IsOnExtent()) return false;
  FreeExtent extent = *it;
  if (extent.start <= range.start && range.start < EndOf(extent)) return true;
  // Extents do not overlap: the first one that starts above the range's start decides.
  if (extent.start <= range.start) {
    ++it;
    if (!it.IsOnExtent()) return false;
    extent = *it;
  }
  return range.start <= extent.start && extent.start < range.end();
}

bool FreeBlocksAllocator::AddFreeRange(BlockRange range, uint64_t size_class) {
  if (range.count == 0) return true;
  Change change(*this);
  const uint64_t first = range.start;
  const uint64_t end = range.end();
  uint64_t c = std::min(size_class, kLargestClass);
  while (range.count < Unit(c)) --c;
  const uint64_t unit = Unit(c);
  const uint64_t aligned_start = (first + unit - 1) / unit * unit;
  const uint64_t aligned_end = end / unit * unit;
  // No whole aligned unit of this class (never so in class 0): the range goes a class down.
  if (aligned_start >= aligned_end) {
    bool stored = true;
    if (first < aligned_start) stored = AddFreeRange(Range(first, aligned_start), c - 1);
    if (stored && aligned_end < end) stored = AddFreeRange(Range(aligned_end, end), c - 1);
    return change.Finish(stored);
  }

  SizeClassTree tree(this, c);
  const uint64_t limit = Limit(c);
  uint64_t start = aligned_start;
  uint64_t length = aligned_end - aligned_start;
  std::optional<uint32_t> joined_start;  // the extent before, when the run joins it
  bool joined_next = false;
  std::vector<BlockRange> released;
  auto it = tree.find(static_cast<uint32_t>(aligned_start), false);
  if (it.IsValid()) {
    const FreeExtent before = *it;
    if (EndOf(before) == aligned_start) {
      if (aligned_start % limit != 0 || before.blocks_count + length < limit) {
        joined_start = before.start;
        start = before.start;
        length += before.blocks_count;
      }
      ++it;
    } else if (before.start <= aligned_start) {
      ++it;
    }
  }
  if (it.IsValid()) {
    const FreeExtent next = *it;
    if (next.start == start + length && (next.start % limit != 0 || next.blocks_count + length < limit)) {
      length += next.blocks_count;
      joined_next = true;
      tree.erase(it, released);
    }
  }

  // The extent before is found again by its start: the erase above made every position stale.
  bool stored = true;
  if (c == kLargestClass) {
    stored = StoreLargestClass(start, length, joined_start);
  } else if ((joined_start || joined_next) && length >= limit) {
    if (joined_start) stored = tree.EraseKey(*joined_start, released);
    stored = stored && AddFreeRange(Range(start, start + length), c + 1);
  } else {
    const auto code = static_cast<uint8_t>(length / unit - 1);
    stored = joined_start ? tree.RewriteLengthCode(*joined_start, code)
                          : tree.insert(FTreeEntry{static_cast<uint32_t>(start), code});
  }
  if (stored && first < start) stored = AddFreeRange(Range(first, start), c - 1);
  if (stored && start + length < end) stored = AddFreeRange(Range(start + length, end), c - 1);
  stored = stored && ReleaseTreeBlocks(released);
  return change.Finish(stored);
}

bool FreeBlocksAllocator::StoreLargestClass(uint64_t start, uint64_t length, std::optional<uint32_t> joined_start) {
  // Pieces of at most 2^26 blocks that do not cross a multiple of 2^26.
  SizeClassTree tree(this, kLargestClass);
  const uint64_t limit = Limit(kLargestClass);
  const uint64_t end = start + length;
  for (uint64_t piece_start = start; piece_start < end;) {
    const uint64_t rest = end - piece_start;
    const uint64_t piece = rest < limit ? rest : (piece_start / limit + 1) * limit - piece_start;
    const auto code = static_cast<uint8_t>(piece / Unit(kLargestClass) - 1);
    const bool stored = piece_start == start && joined_start
                            ? tree.RewriteLengthCode(*joined_start, code)
                            : tree.insert(FTreeEntry{static_cast<uint32_t>(piece_start), code});
    if (!stored) return false;
    piece_start += piece;
  }
  return true;
}

bool FreeBlocksAllocator::ReleaseTreeBlocks(const std::vector<BlockRange>& released) {
  if (released.empty()) return true;
  for (const BlockRange& range : released)
    if (!ReleaseBlocks(range)) return false;
  return MaintainEPTree();
}

std::optional<SizeClassTreeIterator> FreeBlocksAllocator::FindCoveringExtent(BlockRange range,
                                                                             uint64_t lowest_class) {
  for (uint64_t c = lowest_class; c < kSizeClassesCount; ++c) {
    auto it = SizeClassTree(this, c).find(range.start, false);
    if (!it.IsValid()) continue;
    const FreeExtent extent = *it;
    if (extent.start <= range.start && EndOf(extent) >= range.end()) return it;
  }
  return std::nullopt;
}

bool FreeBlocksAllocator::RemoveFromCoveringExtent(BlockRange range, uint64_t lowest_class) {
  if (range.count == 0) return true;
  if (range.end() > kBlockNumbers) return false;
  Change change(*this);
  const auto found = FindCoveringExtent(range, lowest_class);
  if (!found) return change.Finish(false);
  const FreeExtent extent = **found;
  std::vector<BlockRange> released;
  SizeClassTree(this, extent.size_class).erase(*found, released);
  bool stored = ReleaseTreeBlocks(released);
  if (stored && extent.start < range.start) stored = ReleaseBlocks(Range(extent.start, range.start));
  if (stored && range.end() < EndOf(extent)) stored = ReleaseBlocks(Range(range.end(), EndOf(extent)));
  if (!stored) return change.Finish(false);
  FreeBlocksAllocatorHeader& counters = MutableHeader();
  counters.free_blocks_count = counters.free_blocks_count.get() - extent.blocks_count;
  return change.Finish(true);
}

bool FreeBlocksAllocator::RemoveFreeRange(BlockRange range, uint64_t lowest_class) {
  if (range.count == 0) return true;
  // What is removed is handed out: free space the trees record outside the area's free
  // blocks is damage, and must not be.
  if (range.end() > kBlockNumbers || range.start < kFixedBlocks || range.end() > area_->BlocksCount()) return false;
  Change change(*this);
  if (RemoveFromCoveringExtent(range, lowest_class)) return change.Finish(true);
  // The range spans several extents: each piece is cut from the extent that holds it.
  for (uint64_t block = range.start; block < range.end();) {
    const auto found = FindCoveringExtent(BlockRange{static_cast<uint32_t>(block), 1}, 0);
    if (!found) return change.Finish(false);
    const uint64_t piece_end = std::min(range.end(), EndOf(**found));
    if (!RemoveFromCoveringExtent(Range(block, piece_end), 0)) return change.Finish(false);
    block = piece_end;
  }
  return change.Finish(true);
}

bool FreeBlocksAllocator::MaintainEPTree() {
  Change change(*this);
  RTree root(block());
  if (root.Level() <= 1 && root.GetHeader().height.get() == 0) return change.Finish(true);
  EPTree eptree(block(), this);
  auto last = eptree.end();
  --last;
  // Level-1 keys are unique and none is below 0: a last key of 0 means a single entry.
  if (!last.HasEntry() || last.key() != 0 || last.value() != QuotaArea::kFirstFTreesBlock) return change.Finish(true);

  std::vector<BlockRange> lower_blocks;
  const auto& levels = last.levels();
  for (std::size_t i = levels.size(); i-- > 1;) lower_blocks.push_back(BlockRange{levels[i].tree->OwnBlockNumber(), 1});
  root.InitBlock(1, root.OwnBlockNumber());
  if (!root.insert(RTreeEntry{0, QuotaArea::kFirstFTreesBlock})) return change.Finish(false);
  for (const BlockRange& range : lower_blocks)
    if (!ReleaseBlocks(range)) return change.Finish(false);
  return change.Finish(true);
}

uint32_t FreeBlocksAllocator::AllocTreeBlock(uint32_t /*hint*/, std::vector<TreeBlockReservation>& reservations) {
  for (uint64_t c = 0; c < kSizeClassesCount; ++c) {
    for (auto it = SizeClassTree(this, c).begin(); it.IsValid(); ++it) {
      const FreeExtent extent = *it;
      // The first block of the extent that no reservation holds, wherever merges have put
      // the reserved blocks in it.
      uint64_t block = std::max<uint64_t>(extent.start, kFixedBlocks);
      for (bool moved = true; moved && block < EndOf(extent);) {
        moved = false;
        for (const auto& reservation : reservations) {
          if (reservation.Holds(static_cast<uint32_t>(block))) {
            block = uint64_t{reservation.start} + reservation.taken;
            moved = true;
          }
        }
      }
      if (block >= EndOf(extent)) continue;
      auto grows = std::find_if(reservations.begin(), reservations.end(), [&](const TreeBlockReservation& r) {
        return r.start >= extent.start && uint64_t{r.start} + r.taken == block;
      });
      if (grows != reservations.end()) {
        ++grows->taken;
      } else {
        reservations.push_back(TreeBlockReservation{static_cast<uint32_t>(block), 1, c});
      }
      return static_cast<uint32_t>(block);
    }
  }
  return 0;
}

bool FreeBlocksAllocator::ApplyTreeBlockReservations() {
  if (applying_reservations_) return true;
  Change change(*this);
  applying_reservations_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{applying_reservations_};
  // Each record stays listed while its blocks are removed, so that nothing nested hands them
  // out again; insertions nested in the removal append theirs, which this loop takes too.
  while (!reservations_.empty()) {
    const TreeBlockReservation reservation = reservations_.front();
    if (!RemoveFreeRange(BlockRange{reservation.start, reservation.taken}, reservation.size_class))
      return change.Finish(false);
    TreeBlockReservation& front = reservations_.front();
    if (front.taken > reservation.taken) {
      front.start += reservation.taken;
      front.taken -= reservation.taken;
    } else {
      reservations_.erase(reservations_.begin());
    }
  }
  return change.Finish(true);
}

Result<std::shared_ptr<FreeBlocksAllocator>> QuotaArea::GetFreeBlocksAllocator() {
  auto self = shared_from_this();
  auto block = LoadMetadataBlock(kAllocatorBlock, false);
  if (!block.has_value()) return OrvelError::kFreeBlocksAllocatorCorrupted;
  // The allocator block is the EPTree's root; a root that does not describe itself as one
  // cannot be walked.
  if (!RTree(*block).IsRootBlock(kAllocatorBlock)) return OrvelError::kFreeBlocksAllocatorCorrupted;
  return std::make_shared<FreeBlocksAllocator>(std::move(self), std::move(*block));
}

}  // namespace orvel
