/*
 * Reads and writes the footer at the end of an EPTree block, which holds the tree header, the
 * block's level and its own number. IsRootBlock and LoadChild compare that level and number with
 * what is expected, so that a wrong block is not used as part of the tree.
 */
#include "freespace/rtree.h"

#include "freespace/free_blocks_allocator.h"
#include "storage/orvel_error.h"

namespace orvel {

const EPTreeFooter& RTree::footer() const {
  return *View<EPTreeFooter>(block_->Data(), block_->DataSize() - sizeof(EPTreeFooter));
}

PTreeHeader& RTree::GetMutableHeader() {
  // The tree header is the footer's first member, so the footer's offset serves for both.
  return *MutableView<PTreeHeader>(block_->MutableData(), block_->DataSize() - sizeof(EPTreeFooter));
}

const PTreeHeader& RTree::GetHeader() const { return footer().tree; }

void RTree::InitBlock(uint8_t level, uint32_t own_block_number) {
  Init();
  auto* own = MutableView<EPTreeFooter>(block_->MutableData(), block_->DataSize() - sizeof(EPTreeFooter));
  own->level = level;
  own->own_block_number = own_block_number;
}

void RTree::SetLevel(uint8_t level) {
  MutableView<EPTreeFooter>(block_->MutableData(), block_->DataSize() - sizeof(EPTreeFooter))->level = level;
}

bool RTree::IsRootBlock(uint32_t number) const {
  const uint8_t level = Level();
  return OwnBlockNumber() == number && level >= 1 && level <= kMaxLevels && (level == 1 || !empty());
}

// Level 0 is refused because the values of a level-1 block name FTrees blocks, not EPTree blocks.
std::shared_ptr<RTree> RTree::LoadChild(FreeBlocksAllocator& allocator, uint32_t number, uint8_t level) {
  auto tree = std::make_shared<RTree>(allocator.LoadMetadataBlock(number, false));
  if (tree->OwnBlockNumber() != number || tree->Level() != level || level == 0 || tree->empty())
    throw OrvelException(OrvelError::kFreeBlocksAllocatorCorrupted);
  return tree;
}

}  // namespace orvel
