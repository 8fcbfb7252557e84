#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/big_endian.h"

namespace orvel {

// The first 24 bytes of every metadata block. The hash is the SHA-1 of the whole
// block computed with these 20 bytes read as 0xFF.
struct MetadataBlockHeader {
  be32 flags;
  uint8_t hash[20];
};
static_assert(sizeof(MetadataBlockHeader) == 24);
static_assert(offsetof(MetadataBlockHeader, hash) == 4);

inline constexpr std::size_t kBlockHashSize = 20;
inline constexpr std::size_t kMetadataHashOffset = offsetof(MetadataBlockHeader, hash);

}  // namespace orvel
