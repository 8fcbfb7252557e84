/*
 * Keeps the free extents of one size class, spread over FTrees blocks that an EPTree maps by first
 * key. A lookup first picks the covering block in the EPTree, then searches this class's tree
 * inside it. A full block is split in two and gains an EPTree entry; a block left without extents
 * of any class is given up. The mutating calls run inside a FreeBlocksAllocator::Change and report
 * their outcome through Finish.
 */
#include "freespace/size_class_tree.h"

#include <stdexcept>

#include "freespace/block_copy.h"
#include "freespace/free_blocks_allocator.h"
#include "freespace/ftrees.h"
#include "storage/orvel_error.h"

namespace orvel {

namespace {

[[noreturn]] void ThrowCorrupted() { throw OrvelException(OrvelError::kFreeBlocksAllocatorCorrupted); }

}  // namespace

SizeClassTree::SizeClassTree(FreeBlocksAllocator* allocator, uint64_t size_class)
    : allocator_(allocator), size_class_(size_class) {
  // The class later indexes the trees of an FTrees block, so it is checked once here.
  if (size_class >= kSizeClassesCount) throw std::out_of_range("SizeClassTree: no such size class");
}

std::shared_ptr<EPTree> SizeClassTree::MakeEPTree() const {
  return std::make_shared<EPTree>(allocator_->block(), allocator_);
}

std::shared_ptr<FTree> SizeClassTree::LoadClassTree(const EPTreeIterator& entry) const {
  // The level-1 entry of block 0 is never erased: an EPTree without entries is damaged.
  if (!entry.HasEntry()) ThrowCorrupted();
  return std::make_shared<FTree>(allocator_->LoadMetadataBlock(entry.value(), false), size_class_);
}

SizeClassTreeIterator SizeClassTree::Position(std::shared_ptr<EPTree> eptree, EPTreeIterator entry,
                                              std::shared_ptr<FTree> tree, FTree::iterator position) const {
  return SizeClassTreeIterator(allocator_, size_class_, std::move(eptree), std::move(entry), std::move(tree),
                               std::move(position));
}

// Without exact, gives the highest extent at or below key, or the lowest above it if there is
// none: with extents at 10 and 50, key 40 gives 10 and key 5 also gives 10. With exact, a key that
// is not stored gives end().
SizeClassTreeIterator SizeClassTree::find(uint32_t key, bool exact) const {
  auto eptree = MakeEPTree();
  EPTreeIterator entry = eptree->FindCovering(key);
  auto tree = LoadClassTree(entry);
  auto position = tree->find(key, exact);
  if (position.HasEntry() && position.key() <= key) return Position(eptree, entry, tree, position);
  if (exact) return end();
  // The leaf the separators picked begins above key: its predecessor is the entry before.
  if (position.HasLeaf() && !position.IsFirst()) {
    --position;
    return Position(eptree, entry, tree, position);
  }
  // Every extent of the class in this block starts above key: the highest of an earlier block.
  for (EPTreeIterator earlier = entry; !earlier.IsFirst();) {
    --earlier;
    auto earlier_tree = LoadClassTree(earlier);
    // A block can hold extents of other classes only, so the walk passes over it.
    if (earlier_tree->empty()) continue;
    auto last = earlier_tree->end();
    // The tree is not empty, so one step back from its end reaches its highest extent.
    --last;
    return Position(eptree, earlier, earlier_tree, last);
  }
  if (position.HasEntry()) return Position(eptree, entry, tree, position);
  // None at or below key, none in this block: the lowest of a later block, or the end.
  for (EPTreeIterator later = entry;;) {
    ++later;
    if (!later.HasEntry()) {
      // Steps back from the EPTree's end so that the position still names a block; tree is still
      // the one loaded for that last entry, and it is empty.
      --later;
      return Position(eptree, later, tree, tree->begin());
    }
    tree = LoadClassTree(later);
    if (!tree->empty()) return Position(eptree, later, tree, tree->begin());
  }
}

// Blocks without an extent of this class are skipped. If no block has one, the result stands in
// the last block's empty tree.
SizeClassTreeIterator SizeClassTree::begin() const {
  auto eptree = MakeEPTree();
  for (EPTreeIterator entry = eptree->begin();;) {
    auto tree = LoadClassTree(entry);
    if (!tree->empty()) return Position(eptree, entry, tree, tree->begin());
    ++entry;
    if (!entry.HasEntry()) {
      --entry;
      return Position(eptree, entry, tree, tree->begin());
    }
  }
}

SizeClassTreeIterator SizeClassTree::end() const {
  auto eptree = MakeEPTree();
  // The end lies in the last block, past its last extent, so the EPTree's own end is stepped back
  // by one entry.
  EPTreeIterator entry = eptree->end();
  --entry;
  auto tree = LoadClassTree(entry);
  return Position(eptree, entry, tree, tree->end());
}

// Unlike find, this never moves to a neighbouring block, even when the covering one has nothing of
// this class. An insert must go into the covering block, because later lookups of the key start
// there.
SizeClassTreeIterator SizeClassTree::FindBlock(uint32_t key) const {
  auto eptree = MakeEPTree();
  EPTreeIterator entry = eptree->FindCovering(key);
  auto tree = LoadClassTree(entry);
  return Position(eptree, entry, tree, tree->find(key, false));
}

bool SizeClassTree::insert(const FTreeEntry& entry) {
  FreeBlocksAllocator::Change change(*allocator_);
  const auto position = FindBlock(entry.key);
  if (position.IsValid() && (*position).start == entry.key) return change.Finish(false);
  return change.Finish(InsertAtPosition(position, entry));
}

bool SizeClassTree::InsertAt(const SizeClassTreeIterator& position, const FTreeEntry& entry) {
  FreeBlocksAllocator::Change change(*allocator_);
  // A position taken outside the change names the blocks themselves, not the change's copies.
  if (change.outermost()) return change.Finish(InsertAtPosition(FindBlock(entry.key), entry));
  return change.Finish(InsertAtPosition(position, entry));
}

// The entry is refused if it cannot be stored or its key is already at the position. The block is
// split only when the class tree has no room.
bool SizeClassTree::InsertAtPosition(const SizeClassTreeIterator& position, const FTreeEntry& entry) {
  if (!FTreeLeaf_details::IsStorable(entry)) return false;
  const auto& at = position.position();
  if (at.HasEntry() && at.key() == entry.key) return false;
  FTree& tree = *position.ftree();
  if (tree.CanInsert(at)) return tree.insert(at, entry);
  return SplitBlockAndInsert(position, entry);
}

// The block holds the trees of all size classes under one EPTree entry, so they are all divided at
// one key. The lower half stays in the old block, whose entry remains valid, and only the upper
// half needs a new entry.
bool SizeClassTree::SplitBlockAndInsert(const SizeClassTreeIterator& position, const FTreeEntry& entry) {
  // Everything that could fail is checked before the first write: a block for the upper half,
  // a division that fits, and the EPTree entry for the new block with its own blocks.
  if (allocator_->Header().metadata_cache_blocks_left.get() == 0) return false;
  const std::shared_ptr<Block>& full = position.ftree()->block();
  // The old contents are copied first because InitBlock below resets the same block before Split
  // fills it again.
  const FTrees old(CopyBlock(*full));
  const auto split_key = old.FindSplitKey();
  if (!split_key) return false;
  // Both halves stay in the range that the block's EPTree entry gives it.
  const EPTreeIterator& entry_of_block = position.eptree_iterator();
  EPTreeIterator next = entry_of_block;
  ++next;
  // With this block's entry at 0 and the next at 1000, the split key must lie from 1 to 999;
  // otherwise two entries would share a key or stand out of order.
  if (*split_key <= entry_of_block.key() || (next.HasEntry() && next.key() <= *split_key)) ThrowCorrupted();
  EPTree& eptree = *position.eptree();
  const auto prepared = eptree.PrepareInsert(*split_key, 1);
  if (!prepared) return false;

  const uint32_t number = allocator_->TakeMetadataCacheBlock();
  FTrees first(full);
  FTrees second(allocator_->LoadMetadataBlock(number, true));
  first.InitBlock();
  second.InitBlock();
  uint32_t key = 0;
  // The EPTree insert was prepared for split_key, so a division at another key cannot be used.
  if (!old.Split(first, second, key) || key != *split_key) return false;
  // The upper half begins at key itself: with key 500, an entry at 499 goes to first and one at
  // 500 to second.
  FTree& target = (entry.key < key ? first : second)[size_class_];
  if (!target.insert(target.FindInsertPosition(entry.key), entry)) return false;
  return eptree.ApplyInsert(*prepared, number);
}

void SizeClassTree::erase(const SizeClassTreeIterator& position, std::vector<BlockRange>& released) {
  FreeBlocksAllocator::Change change(*allocator_);
  if (change.outermost()) {
    // The extent is looked up again by its start, for the same reason as in InsertAt.
    const auto at = find((*position).start, true);
    if (!at.IsValid()) throw std::logic_error("SizeClassTree: erase without an extent");
    EraseAt(at, released);
  } else {
    EraseAt(position, released);
  }
  change.Finish(true);
}

// Emptying this class's tree is not enough to give up the block, since the other classes share it;
// every one of their trees must be empty too.
void SizeClassTree::EraseAt(const SizeClassTreeIterator& position, std::vector<BlockRange>& released) {
  FTree& tree = *position.ftree();
  tree.erase(position.position());
  if (!tree.empty()) return;
  // The block that covers block 0 is never given up.
  const EPTreeIterator& entry = position.eptree_iterator();
  if (entry.key() == 0) return;
  const FTrees trees(tree.block());
  for (std::size_t c = 0; c < kSizeClassesCount; ++c)
    if (!trees[c].empty()) return;
  // The number is read before the erase below, which changes the EPTree that entry stands in.
  released.push_back(BlockRange{entry.value(), 1});
  position.eptree()->erase(entry, released);
}

// A key that is not stored gives false here, where erase throws.
bool SizeClassTree::EraseKey(uint32_t key, std::vector<BlockRange>& released) {
  FreeBlocksAllocator::Change change(*allocator_);
  const auto at = find(key, true);
  if (!at.IsValid()) return change.Finish(false);
  EraseAt(at, released);
  return change.Finish(true);
}

bool SizeClassTree::RewriteLengthCode(uint32_t key, uint8_t code) {
  FreeBlocksAllocator::Change change(*allocator_);
  const auto at = find(key, true);
  if (!at.IsValid() || code > FTreeLeaf_details::kMaxValue) return change.Finish(false);
  const auto& leaf = *at.position().leaf();
  // The key stays the same, so the order in the leaf and the separators above it still hold and
  // the entry can be overwritten in place.
  leaf.node->mutable_node().SetEntry(leaf.index, FTreeEntry{key, code});
  return change.Finish(true);
}

}  // namespace orvel
