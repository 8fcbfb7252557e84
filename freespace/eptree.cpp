/*
 * Looks up and changes keys in a tree whose root lies in the allocator's block and whose lower
 * levels are metadata blocks of their own, each handled as an RTree. A lookup walks from the root
 * down to level 1 and keeps one position per level, which inserts and erases follow back up. An
 * insert has two steps: the first plans the splits on scratch blocks and reserves blocks the
 * metadata cache will not supply, the second carries out that plan on the tree. Inserts and erases
 * open a FreeBlocksAllocator::Change, which may be nested in a caller's.
 */
#include "freespace/eptree.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "freespace/block_copy.h"
#include "freespace/free_blocks_allocator.h"
#include "freespace/rtree.h"
#include "storage/orvel_error.h"
#include "storage/quota_area.h"

namespace orvel {

EPTree::EPTree(std::shared_ptr<Block> root, FreeBlocksAllocator* allocator)
    : root_(std::move(root)), allocator_(allocator) {}

// With an allocator the block is asked for at each call; root_ serves only a tree that was built
// without one.
std::shared_ptr<Block> EPTree::root() const { return allocator_ ? allocator_->block() : root_; }

FreeBlocksAllocator& EPTree::RequireAllocator() const {
  if (!allocator_) throw std::logic_error("EPTree: changes need the allocator");
  return *allocator_;
}

// A new tree is a single level 1 block, so the root starts out as its own leaf.
void EPTree::Init(uint32_t own_block_number) { RTree(root()).InitBlock(1, own_block_number); }

EPTreeIterator EPTree::begin() const { return Descend(Descent::kBegin, 0, false); }

EPTreeIterator EPTree::end() const { return Descend(Descent::kEnd, 0, false); }

EPTreeIterator EPTree::find(uint32_t key, bool exact) const { return Descend(Descent::kFind, key, exact); }

// The result still has to be checked by the caller: it may have no entry, or one above key when
// nothing begins at or before key. The length of the entry's range is not looked at here.
EPTreeIterator EPTree::FindCovering(uint32_t key) const {
  EPTreeIterator position = Descend(Descent::kCovering, key, false);
  // A block reached through a stale separator may begin above key: the entry before it, the
  // last of an earlier block, is then the one whose range holds key.
  if (position.HasEntry() && position.key() > key && !position.IsFirst()) --position;
  return position;
}

// Fills levels from the root at index 0 to level 1 at the back; the number of levels comes from
// the root's header.
EPTreeIterator EPTree::Descend(Descent descent, uint32_t key, bool exact) const {
  auto tree = std::make_shared<RTree>(root());
  if (!tree->IsRootBlock(QuotaArea::kAllocatorBlock)) throw OrvelException(OrvelError::kFreeBlocksAllocatorCorrupted);
  const uint8_t levels_count = tree->Level();

  std::vector<EPTreeIterator::Level> levels;
  levels.reserve(levels_count);
  for (uint8_t i = 0; i < levels_count; ++i) {
    const bool last = i + 1 == levels_count;
    RTree::iterator position;
    switch (descent) {
      case Descent::kBegin:
        position = tree->begin();
        break;
      case Descent::kEnd:
        position = tree->end();
        // Above level 1 the position must name a child to go down into, so it steps back to the
        // last entry; at level 1 it stays past the end.
        if (!last) --position;
        break;
      case Descent::kFind:
        // Only level 1 is searched for the key itself; the levels above lead to its block.
        position = tree->find(key, exact && last);
        break;
      case Descent::kCovering:
        // The separators may pick a leaf that begins above key since its first entry went
        // away; the entry whose range holds key is then the one before.
        position = tree->FindFloor(key);
        break;
    }
    std::shared_ptr<RTree> lower;
    if (!last) {
      if (!position.HasEntry()) throw OrvelException(OrvelError::kFreeBlocksAllocatorCorrupted);
      // The child's expected level falls by one per step: under a root of level 3, i = 0 asks for
      // level 2 and i = 1 for level 1.
      lower = RTree::LoadChild(*allocator_, position.value(), static_cast<uint8_t>(levels_count - i - 1));
    }
    levels.push_back(EPTreeIterator::Level{std::move(tree), std::move(position)});
    tree = std::move(lower);
  }
  return EPTreeIterator(allocator_, std::move(levels));
}

// Removes the entries with keys of at least `key`, from the back, and stops at the first smaller
// one.
void EPTree::EraseFrom(RTree& tree, uint32_t key) {
  // Each erase makes every position stale: the last entry is looked up afresh each time.
  while (!tree.empty()) {
    auto last = tree.end();
    --last;
    if (last.key() < key) return;
    tree.erase(last);
  }
}

// Finds the key at which a full block divides, or nothing when it has under two entries, when the
// root is already at the highest level, or when a half or the pending key would not fit. The upper
// half gets the middle entry: of 5 entries, 2 stay below and 3 move up. The tree itself is not
// changed.
std::optional<uint32_t> EPTree::PlanSplit(const RTree& tree, uint32_t pending_key, bool is_root) {
  const uint16_t items = tree.GetHeader().items_count.get();
  if (items < 2) return std::nullopt;
  const uint8_t level = tree.Level();
  if (is_root && level >= RTree::kMaxLevels) return std::nullopt;
  auto split = tree.begin();
  for (uint16_t i = 0; i < items / 2; ++i) ++split;
  if (!split.HasEntry()) throw OrvelException(OrvelError::kFreeBlocksAllocatorCorrupted);
  const uint32_t split_key = split.key();

  // The halves are tried on blocks outside the cache, the way they will be built.
  RTree upper(BlankBlockLike(*tree.block()));
  upper.InitBlock(level, 0);
  if (!upper.InsertRange(split, tree.end())) return std::nullopt;
  // ApplyInsert fills a new lower block when the root splits but trims any other block in place,
  // so the trial does the same: a blank block for the root, a trimmed copy otherwise.
  RTree lower(is_root ? BlankBlockLike(*tree.block()) : CopyBlock(*tree.block()));
  if (is_root) {
    lower.InitBlock(level, 0);
    if (!lower.InsertRange(tree.begin(), split)) return std::nullopt;
  } else {
    EraseFrom(lower, split_key);
  }
  RTree& target = pending_key < split_key ? lower : upper;
  if (!target.insert(RTreeEntry{pending_key, 0})) return std::nullopt;
  return split_key;
}

// Returns nothing if the key is already there or the insert cannot be done. cache_blocks_kept is
// the number of metadata cache blocks this insert must leave unused.
std::optional<EPTree::PreparedInsert> EPTree::PrepareInsert(uint32_t key, uint32_t cache_blocks_kept) {
  FreeBlocksAllocator& allocator = RequireAllocator();
  PreparedInsert prepared{FindCovering(key), key, {}, 0, {}};
  if (prepared.path.HasEntry() && prepared.path.key() == key) return std::nullopt;

  // From level 1 up: each full block divides, and its split key goes to the block above.
  const auto& levels = prepared.path.levels();
  uint32_t pending = key;
  std::size_t blocks_needed = 0;
  for (std::size_t element = levels.size(); element-- > 0;) {
    const RTree& tree = *levels[element].tree;
    const auto at = tree.FindInsertPosition(pending);
    if (at.HasEntry() && at.key() == pending) return std::nullopt;
    if (tree.CanInsert(at)) break;
    const auto split_key = PlanSplit(tree, pending, element == 0);
    if (!split_key) return std::nullopt;
    prepared.splits.push_back({element, *split_key});
    // A split root needs two new blocks because it stays in place above both halves; any other
    // block keeps its lower half. With three levels all full that makes 1 + 1 + 2 = 4.
    blocks_needed += element == 0 ? 2 : 1;
    pending = *split_key;
  }

  const uint32_t cache_left = allocator.Header().metadata_cache_blocks_left.get();
  const uint32_t usable = cache_left > cache_blocks_kept ? cache_left - cache_blocks_kept : 0;
  // With 4 blocks needed, 10 left in the cache and 8 to be kept, 2 come from the cache and the
  // other 2 are reserved below.
  prepared.cache_blocks = static_cast<uint32_t>(std::min<std::size_t>(blocks_needed, usable));
  auto& reservations = allocator.TreeBlockReservations();
  // Reservations are the allocator's own list, so a failure part way has to put back what it held
  // before.
  const auto kept = reservations;
  std::size_t block = 0;
  for (const auto& split : prepared.splits) {
    const uint32_t hint = levels[split.element].tree->OwnBlockNumber();
    for (int i = 0; i < (split.element == 0 ? 2 : 1); ++i, ++block) {
      if (block < prepared.cache_blocks) continue;
      const uint32_t reserved = allocator.AllocTreeBlock(hint, reservations);
      if (reserved == 0) {
        reservations = kept;
        return std::nullopt;
      }
      prepared.reserved.push_back(reserved);
    }
  }
  return prepared;
}

bool EPTree::ApplyInsert(const PreparedInsert& prepared, uint32_t value) {
  FreeBlocksAllocator& allocator = RequireAllocator();
  std::vector<uint32_t> blocks;
  for (uint32_t i = 0; i < prepared.cache_blocks; ++i) {
    const uint32_t block = allocator.TakeMetadataCacheBlock();
    if (block == 0) return false;
    blocks.push_back(block);
  }
  // Cache blocks come first and reserved ones after, the order in which PrepareInsert counted
  // them; the splits below use them up in that same order.
  blocks.insert(blocks.end(), prepared.reserved.begin(), prepared.reserved.end());

  const auto& levels = prepared.path.levels();
  RTreeEntry pending{prepared.key, value};
  std::size_t next_block = 0;
  std::size_t element = levels.size() - 1;
  bool root_split = false;
  for (const auto& split : prepared.splits) {
    RTree& tree = *levels[split.element].tree;
    const uint8_t level = tree.Level();
    const uint32_t upper_number = blocks.at(next_block++);
    RTree upper(allocator.LoadMetadataBlock(upper_number, true));
    upper.InitBlock(level, upper_number);
    const auto at = tree.find(split.key, true);
    if (!at.HasEntry()) return false;

    std::optional<RTree> new_lower;
    RTree* lower = &tree;
    if (split.element == 0) {
      // The root keeps its number and its first 40 bytes; its entries go to two new blocks.
      const uint32_t lower_number = blocks.at(next_block++);
      new_lower.emplace(allocator.LoadMetadataBlock(lower_number, true));
      new_lower->InitBlock(level, lower_number);
      if (!new_lower->InsertRange(tree.begin(), at) || !upper.InsertRange(at, tree.end())) return false;
      // InitBlock drops the root's entries, so both halves must have been copied out by now. The
      // lower half goes under key 0, so that every key below the split key leads to it.
      tree.InitBlock(static_cast<uint8_t>(level + 1), tree.OwnBlockNumber());
      if (!tree.insert(RTreeEntry{0, lower_number}) || !tree.insert(RTreeEntry{split.key, upper_number}))
        return false;
      lower = &*new_lower;
      root_split = true;
    } else {
      // The copy comes before the erase, which would make `at` stale.
      if (!upper.InsertRange(at, tree.end())) return false;
      EraseFrom(tree, split.key);
    }
    if (!(pending.key < split.key ? *lower : upper).insert(pending)) return false;
    // The block above now has to take an entry that leads to the new upper block.
    pending = RTreeEntry{split.key, upper_number};
    element = split.element - (split.element == 0 ? 0 : 1);
  }
  // The last pending entry goes into the first block that did not split, or straight into level 1
  // when none did. A split root already holds both of its entries.
  if (!root_split && !levels[element].tree->insert(pending)) return false;
  return allocator.ApplyTreeBlockReservations();
}

bool EPTree::insert(const RTreeEntry& entry) {
  FreeBlocksAllocator::Change change(RequireAllocator());
  auto prepared = PrepareInsert(entry.key, 0);
  if (!prepared) return change.Finish(false);
  return change.Finish(ApplyInsert(*prepared, entry.value));
}

// Takes out the entry and climbs as long as a block is left empty, removing its entry from the
// block above. Emptied blocks are only listed in `released`, for the caller to deal with.
// Separators are not adjusted when a block loses its first entry, which is why FindCovering may
// have to step back.
void EPTree::erase(const EPTreeIterator& position, std::vector<BlockRange>& released) {
  FreeBlocksAllocator::Change change(RequireAllocator());
  // A position taken outside the change names the blocks themselves, not the change's copies.
  EPTreeIterator at = change.outermost() ? FindCovering(position.key()) : position;
  if (!at.HasEntry() || at.key() != position.key()) throw std::logic_error("EPTree: erase without an entry");
  const auto& levels = at.levels();
  for (std::size_t i = levels.size(); i-- > 0;) {
    RTree& tree = *levels[i].tree;
    tree.erase(levels[i].iterator);
    if (!tree.empty()) break;
    if (i == 0) {
      // The root is never released: once empty it becomes a level 1 block again, ready for a first
      // insert.
      tree.SetLevel(1);
      break;
    }
    released.push_back(BlockRange{tree.OwnBlockNumber(), 1});
  }
  change.Finish(true);
}

bool EPTree::EraseKey(uint32_t key, std::vector<BlockRange>& released) {
  FreeBlocksAllocator::Change change(RequireAllocator());
  const auto at = FindCovering(key);
  if (!at.HasEntry() || at.key() != key) return change.Finish(false);
  // This change is already open, so erase sees a nested one and uses `at` without a second lookup.
  erase(at, released);
  return change.Finish(true);
}

bool EPTree::InsertRange(const RTree::iterator& first, const RTree::iterator& last) {
  FreeBlocksAllocator::Change change(RequireAllocator());
  for (auto at = first; !(at == last) && at.HasEntry(); ++at)
    if (!insert(RTreeEntry{at.key(), at.value()})) return change.Finish(false);
  return change.Finish(true);
}

// The metadata cache is tried first; 0 from it means it gave no block, and one is then sought near
// `hint` through the reservations.
uint32_t EPTree::AllocBlock(uint32_t hint, std::vector<TreeBlockReservation>& reservations) {
  FreeBlocksAllocator& allocator = RequireAllocator();
  const uint32_t cached = allocator.TakeMetadataCacheBlock();
  return cached != 0 ? cached : allocator.AllocTreeBlock(hint, reservations);
}

}  // namespace orvel
