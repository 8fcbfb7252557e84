#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvel {

// Free extents come in seven size classes; the unit of class c is 2^kSizeClassShifts[c]
// blocks, and an extent of class c is a whole number of its units long.
inline constexpr std::size_t kSizeClassesCount = 7;
inline constexpr std::array<uint32_t, kSizeClassesCount> kSizeClassShifts{0, 3, 6, 10, 14, 18, 22};

// A run of free blocks of a quota area.
struct FreeExtent {
  uint32_t start = 0;  // area block number
  uint32_t blocks_count = 0;
  uint16_t size_class = 0;

  uint32_t end() const { return start + blocks_count; }
  bool operator==(const FreeExtent&) const = default;
};

}  // namespace orvel
