#pragma once

// Directory blocks: the trie nodes and their chunks, a block laid out by
// hand (for blocks that are wrong on purpose), and the automatic layout of a
// whole block from its paths, which the builder itself uses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace testimage {

enum class DirectoryLevel { kLeaf, kUpper };

// Chunk of a node of a leaf-level block: 2 + L + 3N rounded up to a power of two.
uint64_t NodeChunkSize(size_t prefix_length, size_t slot_count);
// Chunk of a node of an upper-level block: as above, but a first key 0 takes
// a 4-byte value, so 4 + L + 3N.
uint64_t UpperNodeChunkSize(size_t prefix_length, size_t slot_count, bool first_key_zero);

// The flags word the builder gives directory blocks: every block 0xC0000000,
// leaf-level blocks also the leaf-level bit (a new quota's empty root block
// thus starts 0xE00).
uint32_t DefaultDirectoryBlockFlags(DirectoryLevel level);

// A slot: its key, and its value as the block's level stores it: a leaf
// level's 2-byte offset (of the record for key 0, else of the child node), or
// in an upper-level block the 4-byte directory block number of a first key 0
// and 2-byte child node offsets for the rest.
struct TrieSlot {
  uint8_t key = 0;
  uint32_t value = 0;
};

struct TrieNode {
  std::vector<uint8_t> prefix{};
  std::vector<TrieSlot> slots{};   // written in this order, sorted or not
};

// The node's chunk bytes at a level. Throws std::invalid_argument for a
// prefix or slot count above 255, or a 2-byte value above 0xFFFF.
std::vector<uint8_t> EncodeTrieNode(const TrieNode& node, DirectoryLevel level);

// A directory block laid out by hand: header fields, nodes and raw bytes at
// explicit offsets, values written as given, in range or not. The hash is
// computed when the block is written (Image::RewriteBlock).
class DirectoryBlockBytes {
 public:
  DirectoryBlockBytes(uint32_t log2_block_size, DirectoryLevel level);

  DirectoryLevel level() const { return level_; }
  void SetFlags(uint32_t flags);
  void SetRootNode(uint16_t offset);
  // Lays the node out at offset for this block's level; returns its chunk length.
  size_t PutNode(size_t offset, const TrieNode& node);
  void PutBytes(size_t offset, std::span<const uint8_t> bytes);
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  DirectoryLevel level_;
  std::vector<uint8_t> bytes_;
};

// A leaf-level entry: its path (folded name bytes) and its record's chunk.
struct LeafItem {
  std::string path{};
  std::vector<uint8_t> record{};
};

// An upper-level separator: the path routed to a child directory block.
struct UpperRoute {
  std::string path{};
  uint32_t block = 0;
};

struct EncodedDirectoryBlock {
  std::vector<uint8_t> bytes{};           // plaintext of the whole block, hash not yet set
  std::vector<size_t> record_offsets{};   // leaf level: of items[i]'s record
};

// A block holding a compressed trie of the paths: every node carries the
// longest run its subtree shares (split into runs of at most 255 bytes), key 0
// where a path ends. Chunks are placed buddy-fashion, each aligned to its
// length, the largest first, from byte 64 on. Empty: the root node has no
// slots. Paths must be distinct and hold no zero byte (std::invalid_argument);
// nullopt when the chunks do not fit in the block.
std::optional<EncodedDirectoryBlock> EncodeLeafBlock(uint32_t log2_block_size,
                                                     const std::vector<LeafItem>& items,
                                                     std::optional<uint32_t> flags = std::nullopt);
std::optional<EncodedDirectoryBlock> EncodeUpperBlock(uint32_t log2_block_size,
                                                      const std::vector<UpperRoute>& routes,
                                                      std::optional<uint32_t> flags = std::nullopt);

}  // namespace testimage
