#pragma once

#include <cstdint>

namespace orvel {

// Blocks handed out for new EPTree blocks while an insertion restructures the EPTree: the
// blocks [start, start + taken) of a free extent, still inside the free space until the
// insertion removes them once the trees are consistent again.
struct TreeBlockReservation {
  uint32_t start = 0;
  uint32_t taken = 0;
  uint64_t size_class = 0;

  bool Holds(uint32_t block) const { return block >= start && block - start < taken; }
  bool operator==(const TreeBlockReservation&) const = default;
};

}  // namespace orvel
