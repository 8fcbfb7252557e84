#pragma once

#include <cstdint>

namespace orvel {

// The flag bits of an item record. Block 0 holds the root directory's record, so the volume
// reads them too.
enum ItemFlags : uint32_t {
  kDirectory = 0x80000000,
  kQuota = 0x40000000,
  kQuotaBlockSizeMask = 0x30000000,  // 0b10: 8 KiB blocks; any other code: 4 KiB
  kQuotaBlockSize8k = 0x20000000,
  kLink = 0x04000000,
  kUnencryptedData = 0x02000000,
};

// log2 of the block size of the quota whose root directory has these flags.
inline uint32_t QuotaLog2BlockSize(uint32_t flags) {
  return (flags & kQuotaBlockSizeMask) == kQuotaBlockSize8k ? 13 : 12;
}

}  // namespace orvel
