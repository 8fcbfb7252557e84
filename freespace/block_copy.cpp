#include "freespace/block_copy.h"

#include <algorithm>

namespace orvel {

std::shared_ptr<Block> BlankBlockLike(const Block& block) {
  auto blank = std::make_shared<Block>(block.device(), block.BlockNumber(), block.Log2Size(), block.DataSize(),
                                       block.IV(), HashRef{}, block.IsEncrypted());
  // Never cached, so this only marks it as one that is not written back.
  blank->Detach();
  return blank;
}

std::shared_ptr<Block> CopyBlock(const Block& block) {
  auto copy = BlankBlockLike(block);
  const auto from = block.Data();
  std::copy(from.begin(), from.end(), copy->MutableData().begin());
  return copy;
}

}  // namespace orvel
