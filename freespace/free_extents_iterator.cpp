#include "freespace/free_extents_iterator.h"

#include "freespace/free_blocks_allocator.h"
#include "storage/orvel_error.h"

namespace orvel {

namespace {

[[noreturn]] void ThrowCorrupted() { throw OrvelException(OrvelError::kFreeBlocksAllocatorCorrupted); }

}  // namespace

FreeExtentsIterator::FreeExtentsIterator(FreeBlocksAllocator* allocator, std::shared_ptr<EPTree> eptree,
                                         EPTreeIterator eptree_iterator, std::shared_ptr<FTrees> ftrees,
                                         FTreesIterator ftrees_iterator)
    : allocator_(allocator),
      eptree_(std::move(eptree)),
      eptree_iterator_(std::move(eptree_iterator)),
      ftrees_(std::move(ftrees)),
      ftrees_iterator_(std::move(ftrees_iterator)) {}

std::shared_ptr<EPTree> FreeExtentsIterator::MakeEPTree(FreeBlocksAllocator* allocator) {
  return std::make_shared<EPTree>(allocator->block(), allocator);
}

std::shared_ptr<FTrees> FreeExtentsIterator::LoadFTrees(const EPTreeIterator& position) const {
  return std::make_shared<FTrees>(allocator_->LoadMetadataBlock(position.value(), false));
}

void FreeExtentsIterator::SkipEmptyBlocks() {
  while (!IsOnExtent()) {
    EPTreeIterator next = eptree_iterator_;
    ++next;
    if (!next.HasEntry()) return;  // the end: the last block, exhausted
    auto ftrees = LoadFTrees(next);
    ftrees_iterator_ = ftrees->begin();
    ftrees_ = std::move(ftrees);
    eptree_iterator_ = std::move(next);
  }
}

FreeExtentsIterator FreeExtentsIterator::Begin(FreeBlocksAllocator* allocator) {
  auto eptree = MakeEPTree(allocator);
  auto position = eptree->begin();
  // The level-1 entry of block 0 is never erased: an EPTree without entries is damaged.
  if (!position.HasEntry()) ThrowCorrupted();
  FreeExtentsIterator result(allocator, std::move(eptree), std::move(position), nullptr, {});
  result.ftrees_ = result.LoadFTrees(result.eptree_iterator_);
  result.ftrees_iterator_ = result.ftrees_->begin();
  result.SkipEmptyBlocks();
  return result;
}

FreeExtentsIterator FreeExtentsIterator::End(FreeBlocksAllocator* allocator) {
  auto eptree = MakeEPTree(allocator);
  auto position = eptree->end();
  --position;
  if (!position.HasEntry()) ThrowCorrupted();
  FreeExtentsIterator result(allocator, std::move(eptree), std::move(position), nullptr, {});
  result.ftrees_ = result.LoadFTrees(result.eptree_iterator_);
  result.ftrees_iterator_ = result.ftrees_->end();
  return result;
}

FreeExtentsIterator FreeExtentsIterator::Find(FreeBlocksAllocator* allocator, uint32_t block, bool exact) {
  auto eptree = MakeEPTree(allocator);
  // The block whose range holds `block`: an extent starting there lies nowhere else.
  auto position = eptree->FindCovering(block);
  if (!position.HasEntry()) ThrowCorrupted();
  FreeExtentsIterator result(allocator, std::move(eptree), std::move(position), nullptr, {});
  result.ftrees_ = result.LoadFTrees(result.eptree_iterator_);
  result.ftrees_iterator_ = result.ftrees_->find(block, exact);
  if (result.IsOnExtent() && (*result).start <= block) return result;
  if (exact) return End(allocator);

  // Every extent of this block starts above block, or it has none: the predecessor, if any, is
  // the highest extent of the nearest earlier block that has one.
  EPTreeIterator earlier = result.eptree_iterator_;
  while (!earlier.IsFirst()) {
    --earlier;
    auto ftrees = result.LoadFTrees(earlier);
    auto at = ftrees->find(block, false);
    if (at.HasEntry()) {
      result.eptree_iterator_ = std::move(earlier);
      result.ftrees_ = std::move(ftrees);
      result.ftrees_iterator_ = std::move(at);
      return result;
    }
  }
  // No extent starts at or below block: the lowest one, from the block found on.
  result.SkipEmptyBlocks();
  return result;
}

FreeExtentsIterator& FreeExtentsIterator::operator++() {
  const bool had_extent = IsOnExtent();
  const uint32_t previous = had_extent ? (**this).start : 0;
  ++ftrees_iterator_;
  SkipEmptyBlocks();
  if (had_extent && IsOnExtent() && (**this).start <= previous) ThrowCorrupted();
  return *this;
}

FreeExtentsIterator FreeExtentsIterator::operator++(int) {
  FreeExtentsIterator copy = *this;
  ++*this;
  return copy;
}

FreeExtentsIterator& FreeExtentsIterator::operator--() {
  const bool had_extent = IsOnExtent();
  const uint32_t previous = had_extent ? (**this).start : 0;
  if (ftrees_iterator_.IsBegin()) {
    // The previous extent lies in the nearest earlier block that holds any; until it is found
    // nothing of this iterator changes.
    EPTreeIterator earlier = eptree_iterator_;
    std::shared_ptr<FTrees> ftrees;
    FTreesIterator at;
    do {
      if (earlier.IsFirst()) return *this;
      --earlier;
      ftrees = LoadFTrees(earlier);
      at = ftrees->end();
    } while (at.IsBegin());
    eptree_iterator_ = std::move(earlier);
    ftrees_ = std::move(ftrees);
    ftrees_iterator_ = std::move(at);
  }
  --ftrees_iterator_;
  if (had_extent && IsOnExtent() && (**this).start >= previous) ThrowCorrupted();
  return *this;
}

FreeExtentsIterator FreeExtentsIterator::operator--(int) {
  FreeExtentsIterator copy = *this;
  --*this;
  return copy;
}

}  // namespace orvel
