#pragma once

#include <memory>

#include "storage/block.h"

namespace orvel {

// Block objects outside the block cache, never written back: a change of the free-space trees
// is worked out on them before it is made.
std::shared_ptr<Block> CopyBlock(const Block& block);
// A zero-filled block of the same number and shape.
std::shared_ptr<Block> BlankBlockLike(const Block& block);

}  // namespace orvel
