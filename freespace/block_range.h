#pragma once

#include <cstdint>

namespace orvel {

// A run of area blocks [start, start + count).
struct BlockRange {
  uint32_t start = 0;
  uint32_t count = 0;

  // One past the last block; above 2^32 - 1 when the run does not fit the block numbers.
  uint64_t end() const { return uint64_t{start} + count; }
  bool operator==(const BlockRange&) const = default;
};

}  // namespace orvel
