/*
 * Turns the raw bytes of a directory block into checked views of trie nodes and answers lookups on
 * them. Root reads the root offset and the level flag from the block and passes both to At, which
 * tests bounds and key order before it hands out a view. FindKey, Offset and ChildBlock then index
 * the bytes without further tests, so they rely on At and on a slot below slot_count.
 */
#include "items/directory_node.h"

#include <bit>

#include "storage/big_endian.h"

namespace orvel {

namespace directory_block {

bool IsLeafLevel(std::span<const uint8_t> block) { return (LoadBE32(block, 0) & kLeafLevelFlag) != 0; }

}  // namespace directory_block

namespace {

// Chunks are powers of two: L = 3 and N = 4 need 2 + 3 + 12 = 17 bytes and take 32.
uint64_t ChunkFor(uint64_t bytes) { return std::bit_ceil(bytes); }

}  // namespace

uint64_t NodeChunkSize(const uint8_t* node) { return ChunkFor(2 + uint64_t{node[0]} + 3 * uint64_t{node[1]}); }

uint64_t UpperNodeChunkSize(const uint8_t* node) {
  const uint64_t n = node[1];
  // Slot 0 of key 0 holds a 4-byte block number instead of a 2-byte offset.
  const bool wide = n > 0 && node[2 + node[0]] == 0;
  return ChunkFor((wide ? 4 : 2) + uint64_t{node[0]} + 3 * n);
}

std::optional<DirectoryNode> DirectoryNode::At(std::span<const uint8_t> block, std::size_t offset, bool leaf_level) {
  if (offset < directory_block::kRootNodeOffset + 2 || offset + 2 > block.size()) return std::nullopt;
  const uint8_t* node = block.data() + offset;
  // The keys must be readable before the chunk length can be computed.
  if (offset + 2 + node[0] + node[1] > block.size()) return std::nullopt;
  const uint64_t chunk = leaf_level ? NodeChunkSize(node) : UpperNodeChunkSize(node);
  // The subtraction cannot wrap, as offset + 2 was already found to lie inside the block.
  if (chunk > block.size() - offset) return std::nullopt;
  DirectoryNode result(node, offset, chunk, leaf_level);
  // FindKey's binary search needs this order, which also keeps key 0 out of every slot but the
  // first.
  for (std::size_t i = 1; i < result.slot_count(); ++i) {
    if (result.key(i) <= result.key(i - 1)) return std::nullopt;
  }
  return result;
}

std::optional<DirectoryNode> DirectoryNode::Root(std::span<const uint8_t> block) {
  if (block.size() < directory_block::kRootNodeOffset + 2) return std::nullopt;
  return At(block, LoadBE16(block, directory_block::kRootNodeOffset), directory_block::IsLeafLevel(block));
}

std::optional<std::size_t> DirectoryNode::FindKey(uint8_t wanted) const {
  std::size_t low = 0, high = slot_count();
  while (low < high) {
    const std::size_t middle = (low + high) / 2;
    if (key(middle) < wanted) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low < slot_count() && key(low) == wanted) return low;
  return std::nullopt;
}

// In a 32-byte chunk slot 1 lies at byte 28, or at 26 when slot 0 is wide and fills bytes 28 to
// 31.
uint16_t DirectoryNode::Offset(std::size_t slot) const {
  // Values run backwards from the chunk's end; behind a 4-byte slot 0 the others shift by 2.
  const std::size_t at = HasChildBlock() ? chunk_ - 4 - 2 * slot : chunk_ - 2 - 2 * slot;
  return static_cast<uint16_t>((node_[at] << 8) | node_[at + 1]);
}

uint32_t DirectoryNode::ChildBlock() const {
  const uint8_t* at = node_ + chunk_ - 4;
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

}  // namespace orvel
