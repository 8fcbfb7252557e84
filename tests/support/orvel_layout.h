#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Byte offsets of the on-disk records the builder writes, kept in one place so
// that a reader sees each layout at a glance. All integers are big-endian.
namespace testimage::layout {

// Every metadata block opens with a flags word and the SHA-1 of the whole
// block, computed with the hash bytes themselves taken as 0xFF.
namespace metadata_block {
constexpr size_t kFlags = 0;
constexpr size_t kHash = 4;
constexpr size_t kHashSize = 20;
constexpr size_t kHeaderSize = 24;
}  // namespace metadata_block

// Block 0: metadata block header, device header (24..95), the root area header
// (96..191) and the root quota's fragment table (192..). Offsets are in block 0.
namespace device_header {
constexpr size_t kIvPart = 24;
constexpr size_t kVersion = 28;
constexpr size_t kFormatTag = 32;              // u16, nothing reads it
constexpr size_t kRootDirectory = 36;          // the root directory's item record
constexpr size_t kTransactionsBlock = 80;      // header of the first transactions area
constexpr size_t kTransactionsBlocks = 84;     // length of the transactions region
constexpr size_t kEnd = 96;
constexpr std::array<uint8_t, 4> kVersionBytes{0x01, 0x01, 0x08, 0x00};
constexpr uint16_t kFormatTagValue = 0x16A2;
}  // namespace device_header

// Area header: 96 bytes at kRootOffset of block 0 for the root area, at
// kChildOffset of the first block of any other area. Offsets from its start.
namespace area_header {
constexpr size_t kRootOffset = 96;
constexpr size_t kChildOffset = 24;
constexpr size_t kSize = 96;

constexpr size_t kIvPart = 0;
constexpr size_t kBlocksCount = 4;             // in the area's own blocks
constexpr size_t kRootDirectoryBlock = 8;
constexpr size_t kShadowDirectory1Block = 12;
constexpr size_t kShadowDirectory2Block = 16;
constexpr size_t kDepth = 20;                  // u8: 0 without parent, else parent's + 1
constexpr size_t kLog2BlockSize = 21;          // u8: 12 or 13, then L + 3 and L + 6
constexpr size_t kLog2BlockSizePlus3 = 22;
constexpr size_t kLog2BlockSizePlus6 = 23;
constexpr size_t kQuotaFlag = 24;              // u8: 1 quota, 0 transactions
constexpr size_t kUncoveredParentBlocks = 26;  // u16: size in parent blocks - sum of fragment counts
constexpr size_t kFragments = 28;              // first 8 (start, count) pairs, parent blocks
constexpr size_t kHeaderFragments = 8;
constexpr size_t kParentLog2BlockSize = 92;
}  // namespace area_header

// A quota's fragment table follows its area header (header offset + 96).
namespace fragment_table {
constexpr size_t kCapacity = 0;                // u16
constexpr size_t kParentLog2BlockSize = 2;     // u16
constexpr size_t kFragments = 8;               // (start, count) pairs
constexpr uint16_t kCapacityValue = 480;
}  // namespace fragment_table

// The item record a directory entry points to; the root directory's lies in
// block 0 at device_header::kRootDirectory.
namespace item_metadata {
constexpr size_t kFlags = 0;
constexpr size_t kSizeOnDisk = 4;
constexpr size_t kSize = 20;
constexpr size_t kBlock = 24;
constexpr size_t kDataCategory = 41;
constexpr size_t kNameLength = 42;
constexpr size_t kCaseBitmap = 43;

constexpr uint32_t kDirectory = 0x80000000;
constexpr uint32_t kQuota = 0x40000000;
// Quota block-size code in bits 29..28: 0b10 means 8 KiB blocks, any other value 4 KiB.
constexpr uint32_t kBlockSizeCodeMask = 0x30000000;
constexpr uint32_t kBlockSizeCode8K = 0x20000000;
constexpr uint32_t kLink = 0x04000000;
constexpr uint32_t kUnencryptedData = 0x02000000;

constexpr size_t kFixedSize = 43;              // the fixed fields; the case bitmap follows
constexpr size_t kMaxNameLength = 255;
}  // namespace item_metadata

// A directory block: a metadata block of its area's size holding one trie,
// whose nodes (and, in a leaf-level block, item records) lie in power-of-two
// chunks.
namespace directory_block {
constexpr size_t kRootNodeOffset = 56;         // u16
constexpr size_t kFirstChunk = 64;             // chunks start after the header bytes 0..57
constexpr uint32_t kLeafLevel = 0x20000000;    // in the flags word; clear: upper level
}  // namespace directory_block

// A trie node: prefix length, slot count, prefix, one key per slot; the slot
// values run backwards from the end of the node's chunk. In an upper-level
// block a first key 0 takes a 4-byte value (a directory block number).
namespace trie_node {
constexpr size_t kPrefixLength = 0;
constexpr size_t kSlotCount = 1;
constexpr size_t kPrefix = 2;
constexpr size_t kValueSize = 2;
constexpr size_t kBlockValueSize = 4;
constexpr size_t kMaxPrefixLength = 255;
constexpr size_t kMaxSlots = 255;
}  // namespace trie_node

// Block lists of file data, at the end of the record's chunk and running
// backwards, and the group entries of an indirect block, running forwards
// from byte 24.
namespace block_list {
constexpr size_t kUnitEntrySize = 24;          // categories 1, 2: block, SHA-1
constexpr size_t kGroupEntrySize = 164;        // category 3 and indirect blocks: block, 8 SHA-1
constexpr size_t kIndirectEntrySize = 4;       // category 4: indirect block number
constexpr size_t kUnitsPerGroup = 8;
constexpr uint32_t kBlocksPerUnitLog2 = 3;     // categories 2-4
constexpr size_t kIndirectFirstEntry = 24;     // byte of an indirect block's first group entry
constexpr size_t kMaxIndirectEntries = 48;     // also for 8 KiB blocks, where 49 would fit
}  // namespace block_list

}  // namespace testimage::layout
