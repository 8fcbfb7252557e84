/*
 * Ties a PTree to one size class by locating that class's header in the block's footer.
 */
#include "freespace/ftree.h"

#include <stdexcept>

namespace orvel {

FTree::FTree(std::shared_ptr<Block> block, uint64_t size_class) : PTree(std::move(block)), tree_index_(size_class) {
  // Index 7 would land on the node allocator's header.
  if (size_class >= kSizeClassesCount) throw std::out_of_range("FTree: no such size class");
}

std::size_t FTree::HeaderOffset() const {
  // With 8-byte headers, tree 2 starts 64 - 16 = 48 bytes before the data's end.
  return block_->DataSize() - sizeof(FTreesFooter) + sizeof(PTreeHeader) * tree_index_;
}

PTreeHeader& FTree::GetMutableHeader() { return *MutableView<PTreeHeader>(block_->MutableData(), HeaderOffset()); }

const PTreeHeader& FTree::GetHeader() const { return *View<PTreeHeader>(block_->Data(), HeaderOffset()); }

}  // namespace orvel
