#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "freespace/block_range.h"
#include "freespace/free_blocks_allocator_header.h"
#include "freespace/tree_block_reservation.h"
#include "storage/area.h"
#include "storage/block.h"

namespace orvel {

class SizeClassTreeIterator;

// The free-space allocator of one quota area. It holds the area and the area's allocator
// block (block 1, also the root of the EPTree); the free extents live in the tree blocks,
// which it loads for the trees.
class FreeBlocksAllocator {
 public:
  // Area blocks that are never free: the area header, the allocator block, the first FTrees
  // block.
  static constexpr uint32_t kFixedBlocks = 3;

  FreeBlocksAllocator(std::shared_ptr<Area> area, std::shared_ptr<Block> block);
  virtual ~FreeBlocksAllocator();
  FreeBlocksAllocator(const FreeBlocksAllocator&) = delete;
  FreeBlocksAllocator& operator=(const FreeBlocksAllocator&) = delete;

  // One change of the free space. While it is open the trees work on copies of their blocks
  // (and of the allocator block); the copies are written into the blocks only when the
  // outermost change finishes with success. A change that fails, or that an exception leaves,
  // leaves every block as it was. A change opened while another is open joins it.
  class Change {
   public:
    explicit Change(FreeBlocksAllocator& allocator);
    ~Change();
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

    bool outermost() const { return outermost_; }
    // Gives back succeeded. The outermost change writes its copies when succeeded, else drops
    // them; a joined change leaves that to the outermost.
    bool Finish(bool succeeded);

   private:
    FreeBlocksAllocator& allocator_;
    bool outermost_;
    bool finished_ = false;
  };

  // A metadata block of the area, read and hash-checked, or with new_block a zero-filled one.
  // Outside a change the live block is given when one is cached; inside a change, the change's
  // copy. Throws OrvelException with the load's error.
  virtual std::shared_ptr<Block> LoadMetadataBlock(uint32_t area_block, bool new_block);
  // Log2 of the chunk, in area blocks, that the metadata-block cache is refilled with; 0 when
  // the area is too small to have a cache.
  virtual int GetMetadataCacheSizeLog2() const;

  const FreeBlocksAllocatorHeader& Header() const;
  FreeBlocksAllocatorHeader& MutableHeader();
  // Up to `wanted` blocks from the front of the metadata-block cache, taken out of it and of
  // the free blocks count; none when the cache is empty. Throws OrvelException
  // (kFreeBlocksAllocatorCorrupted) for a cache that does not lie in the area's free blocks.
  BlockRange TakeFromMetadataCache(uint32_t wanted);
  // One block from the front of the metadata-block cache, or 0 when the cache is empty.
  uint32_t TakeMetadataCacheBlock();

  // Adds blocks given back to the area to the free space and to the free blocks count. False,
  // with nothing changed, when the range is empty, wraps past the last block number, reaches a
  // fixed block or past the area's blocks, overlaps the metadata-block cache or free space, or
  // the trees cannot record all of it.
  bool ReleaseBlocks(BlockRange range);
  // Whether some block of the range lies in a free extent.
  bool IsRangeFree(BlockRange range);
  // Enters a range that overlaps no free space into the size-class trees, from size_class down,
  // merging it with touching extents of the same class; the free blocks count is not changed.
  bool AddFreeRange(BlockRange range, uint64_t size_class);
  // Takes a free range out of the free space: from the one extent, of a class at or above
  // lowest_class, that holds it, or else extent by extent. False, with nothing changed, when a
  // block of it is not free.
  bool RemoveFreeRange(BlockRange range, uint64_t lowest_class);
  bool RemoveFromCoveringExtent(BlockRange range, uint64_t lowest_class);
  // Folds the EPTree back into a single root leaf once its only level-1 entry is {0 -> 2},
  // giving its other blocks back to the free space.
  bool MaintainEPTree();

  // Turns the allocator block of a new quota into an empty allocator (the EPTree root, with
  // the first FTrees block, area block 2, under key 0) and enters the free ranges. The
  // metadata-block cache is carved from the front of the first range, which is changed to what
  // is left of it. Ranges that are empty, or that overlap the cache or space entered before
  // them, are skipped. False when a range could not be recorded in the trees; the free blocks
  // count holds exactly what was recorded.
  bool Init(std::vector<BlockRange>& ranges);

  // Allocation. Each operation is one change: a request that cannot be met, or that an
  // exception leaves, changes nothing (inside a change the caller opened, undoing it is left
  // to that change).

  // count units of 2^log2_unit blocks: one number per unit of the lowest size class the
  // request maps to (class log2_unit / 3), so one per requested unit for a unit log2 of 0, 3
  // or 6. Single metadata blocks come from the metadata-block cache when use_cache is set.
  // Empty for a request that cannot be met, among them one of more blocks than 32 bits count.
  std::optional<std::vector<uint32_t>> AllocBlocks(uint32_t count, int log2_unit, bool use_cache);
  // Takes blocks first-fit in block order from the extents of the classes [lowest_class,
  // highest_class] and appends one number per unit of lowest_class to out. False, with
  // nothing changed and out as it was, when they do not hold enough.
  bool AllocFromSizeClasses(uint32_t blocks, uint64_t lowest_class, uint64_t highest_class,
                            std::vector<uint32_t>& out);
  // Puts a chunk of 2^GetMetadataCacheSizeLog2() blocks, aligned to its size on the device,
  // into the empty metadata-block cache, from the lowest extent of some class that is at least
  // two chunks long. False, with nothing changed, when there is no such extent, the area has
  // no cache or the cache is not empty.
  bool RefillMetadataCache();
  // units clusters of 2^log2_unit blocks from the extents of size class log2_unit / 3 and
  // above: one run from the top of the highest free space that is long enough, else the
  // longest runs (at most 256), the lowest of them giving up its lowest excess blocks. The
  // (start, count) ranges in block order; an empty list for 0 units; nothing when the request
  // cannot be met.
  std::optional<std::vector<std::pair<uint32_t, uint32_t>>> AllocAreaBlocks(uint32_t units, int log2_unit);
  // Whether every block of the range lies in the free extents.
  bool IsRangeWhollyFree(BlockRange range);

  // A free block for a new EPTree block that no reservation holds yet, now recorded in
  // reservations; 0 when there is none. Neither the trees nor the header change. The walk
  // takes the lowest extent of the lowest class that has a block left.
  uint32_t AllocTreeBlock(uint32_t hint, std::vector<TreeBlockReservation>& reservations);
  // The allocator's one list of blocks reserved for EPTree blocks and not yet taken out of the
  // free space. Insertions nested in one another share it, so no block is handed out twice.
  std::vector<TreeBlockReservation>& TreeBlockReservations() { return reservations_; }
  // Takes every reserved block out of the free space; an application already under way takes
  // the reservations added meanwhile.
  bool ApplyTreeBlockReservations();

  const std::shared_ptr<Area>& area() const { return area_; }
  // The allocator block; inside a change, the change's copy of it.
  std::shared_ptr<Block> block() const { return change_ ? change_->root : block_; }

 private:
  struct ChangedBlock {
    std::shared_ptr<Block> copy;
    std::shared_ptr<Block> original;
  };
  struct ChangeState {
    std::shared_ptr<Block> root;
    std::map<uint32_t, ChangedBlock> blocks;
    std::vector<TreeBlockReservation> reservations;  // as they were when the change began
  };

  enum class FreeRangeEntry { kEntered, kOverlaps, kNotRecorded };
  // Enters a range of the area into the trees and the free blocks count, all or nothing;
  // kOverlaps, with nothing changed, when it overlaps the metadata-block cache or free space.
  FreeRangeEntry EnterFreeRange(BlockRange range);
  std::shared_ptr<Block> LoadFromArea(uint32_t area_block, bool new_block);
  // The extent, of a class at or above lowest_class, that holds the whole range.
  std::optional<SizeClassTreeIterator> FindCoveringExtent(BlockRange range, uint64_t lowest_class);
  // Gives the tree blocks an erase emptied back to the free space.
  bool ReleaseTreeBlocks(const std::vector<BlockRange>& released);
  bool StoreLargestClass(uint64_t start, uint64_t length, std::optional<uint32_t> joined_start);

  std::shared_ptr<Area> area_;
  std::shared_ptr<Block> block_;
  std::unique_ptr<ChangeState> change_;
  std::vector<TreeBlockReservation> reservations_;
  bool applying_reservations_ = false;
};

// The first area block at or after `from` whose device block is a multiple of the
// metadata-block cache's chunk (2^log2_chunk area blocks), counted in 64 bits.
uint64_t MetadataChunkBoundary(const Area& area, uint64_t from, int log2_chunk);

}  // namespace orvel
