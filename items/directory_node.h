#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orvel {

// Directory blocks: a metadata block whose flags word says its level, and a byte-wise radix
// trie of nodes. A node is: prefix length L, slot count N, L prefix bytes, N ascending keys,
// then the slots' values stored from the end of the node's chunk backwards.
namespace directory_block {

inline constexpr uint32_t kLeafLevelFlag = 0x20000000;
inline constexpr std::size_t kRootNodeOffset = 56;  // u16: offset of the trie's root node
inline constexpr std::size_t kMaxNameLength = 255;

bool IsLeafLevel(std::span<const uint8_t> block);

}  // namespace directory_block

// The chunk lengths of a node, from its own bytes.
uint64_t NodeChunkSize(const uint8_t* node);
uint64_t UpperNodeChunkSize(const uint8_t* node);

// A checked view of one trie node inside a loaded directory block: the node, its keys and
// its values all lie inside the block, and the keys ascend strictly.
class DirectoryNode {
 public:
  // The node at `offset`, or nothing when it does not fit the block or is malformed.
  static std::optional<DirectoryNode> At(std::span<const uint8_t> block, std::size_t offset, bool leaf_level);
  // The block's root node.
  static std::optional<DirectoryNode> Root(std::span<const uint8_t> block);

  std::size_t offset() const { return offset_; }
  std::span<const uint8_t> prefix() const { return {node_ + 2, node_[0]}; }
  std::size_t slot_count() const { return node_[1]; }
  uint8_t key(std::size_t slot) const { return node_[2 + node_[0] + slot]; }
  // Binary search over the keys.
  std::optional<std::size_t> FindKey(uint8_t key) const;
  // 2-byte value of a slot: a record or child node offset.
  uint16_t Offset(std::size_t slot) const;
  // The 4-byte child block number of slot 0 of an upper-level node whose first key is 0.
  uint32_t ChildBlock() const;
  // Whether slot 0 holds a 4-byte block number (upper-level node with first key 0).
  bool HasChildBlock() const { return !leaf_level_ && slot_count() > 0 && key(0) == 0; }
  bool leaf_level() const { return leaf_level_; }
  const uint8_t* data() const { return node_; }

 private:
  DirectoryNode(const uint8_t* node, std::size_t offset, std::size_t chunk, bool leaf_level)
      : node_(node), offset_(offset), chunk_(chunk), leaf_level_(leaf_level) {}

  const uint8_t* node_;
  std::size_t offset_;
  std::size_t chunk_;
  bool leaf_level_;
};

}  // namespace orvel
