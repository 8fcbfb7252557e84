#include "freespace/eptree.h"

#include <vector>

#include "freespace/free_blocks_allocator.h"
#include "freespace/rtree.h"
#include "storage/orvel_error.h"
#include "storage/quota_area.h"

namespace orvel {

EPTree::EPTree(std::shared_ptr<Block> root, FreeBlocksAllocator* allocator)
    : root_(std::move(root)), allocator_(allocator) {}

void EPTree::Init(uint32_t own_block_number) { RTree(root_).InitBlock(1, own_block_number); }

EPTreeIterator EPTree::begin() const { return Descend(Descent::kBegin, 0, false); }

EPTreeIterator EPTree::end() const { return Descend(Descent::kEnd, 0, false); }

EPTreeIterator EPTree::find(uint32_t key, bool exact) const { return Descend(Descent::kFind, key, exact); }

EPTreeIterator EPTree::Descend(Descent descent, uint32_t key, bool exact) const {
  auto tree = std::make_shared<RTree>(root_);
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
        if (!last) --position;
        break;
      case Descent::kFind:
        // Only level 1 is searched for the key itself; the levels above lead to its block.
        position = tree->find(key, exact && last);
        break;
    }
    std::shared_ptr<RTree> lower;
    if (!last) {
      if (!position.HasEntry()) throw OrvelException(OrvelError::kFreeBlocksAllocatorCorrupted);
      lower = RTree::LoadChild(*allocator_, position.value(), static_cast<uint8_t>(levels_count - i - 1));
    }
    levels.push_back(EPTreeIterator::Level{std::move(tree), std::move(position)});
    tree = std::move(lower);
  }
  return EPTreeIterator(allocator_, std::move(levels));
}

}  // namespace orvel
