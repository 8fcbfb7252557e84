/*
 * Turns sorted paths into a compressed trie and packs its nodes and records into one directory
 * block. The leaf and upper encoders both feed EncodeBlock, which builds the nodes, sizes and
 * places every chunk, and only then writes bytes, since a parent's slots hold its children's
 * offsets. DirectoryBlockBytes does that writing and also serves callers who lay out a block by
 * hand. The chunk size computed for placement and the one EncodeTrieNode allocates must stay
 * equal, or neighbouring chunks would overlap.
 */
#include "support/trie_block.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "support/big_endian_bytes.h"
#include "support/item_record.h"
#include "support/orvel_layout.h"

namespace testimage {
namespace {

namespace db = layout::directory_block;
namespace tn = layout::trie_node;

void Require(bool condition, const char* what) {
  if (!condition) throw std::invalid_argument(std::string("testimage: ") + what);
}

// Free space of a directory block, handed out in power-of-two chunks aligned
// to their length: the block is split buddy-fashion, the header taking the
// first 64 bytes.
class ChunkSpace {
 public:
  // Each starting piece is as long as its offset, which keeps it aligned to its length. In a
  // 4096-byte block these are 64 at 64, 128 at 128, and so on up to 2048 at 2048.
  explicit ChunkSpace(size_t block_size) {
    for (size_t length = db::kFirstChunk; length < block_size; length <<= 1) {
      free_.push_back({length, length});
    }
  }

  // The smallest free piece that holds length, split down to it.
  std::optional<size_t> Take(size_t length) {
    // Best fit, with ties going to the lowest offset, so the result does not depend on the order
    // of free_, which erasing and splitting disturb.
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->length >= length &&
          (best == free_.end() || it->length < best->length ||
           (it->length == best->length && it->offset < best->offset))) {
        best = it;
      }
    }
    if (best == free_.end()) return std::nullopt;
    Piece piece = *best;
    free_.erase(best);
    // The lower half is kept and the upper half goes back to free_. Take(16) on the piece of 64 at
    // offset 64 frees 32 at 96 and 16 at 80, then returns 64. The length must be at least 1, or
    // the halving would not end.
    while (piece.length / 2 >= length) {
      piece.length /= 2;
      free_.push_back({piece.offset + piece.length, piece.length});
    }
    return piece.offset;
  }

 private:
  struct Piece {
    size_t offset;
    size_t length;
  };
  std::vector<Piece> free_;
};

// A node of the trie being laid out; key 0 targets an entry, other keys a node.
struct Node {
  std::vector<uint8_t> prefix;
  std::vector<uint8_t> keys;
  // Indices rather than pointers, because the node vector reallocates while the trie grows. For
  // key 0 it is the entry's index in the caller's order, not the sorted one.
  std::vector<size_t> targets;
  // Known once the node's chunk is placed; the parent's slot value is read from here.
  size_t offset = 0;
};

// Two parallel vectors. The views point into the caller's strings, which must outlive the layout.
struct SortedPaths {
  std::vector<std::string_view> paths;  // ascending, unsigned bytes
  std::vector<size_t> entries;          // the entry each path belongs to
};

SortedPaths Sort(const std::vector<std::string_view>& paths) {
  std::vector<size_t> order(paths.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // std::string_view compares its chars as unsigned through char_traits<char>.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return paths[a] < paths[b]; });
  SortedPaths sorted;
  for (size_t i : order) {
    // Zero is the key that marks the end of a path, so a zero byte inside one would be ambiguous.
    Require(paths[i].find('\0') == std::string_view::npos, "a trie path holds a zero byte");
    // Sorting puts equal paths side by side, so comparing with the previous one finds every
    // duplicate.
    Require(sorted.paths.empty() || sorted.paths.back() != paths[i], "two entries share a trie path");
    sorted.paths.push_back(paths[i]);
    sorted.entries.push_back(i);
  }
  return sorted;
}

// Builds the subtree of paths [lo, hi), which share their first depth bytes.
size_t BuildNode(std::vector<Node>& nodes, const SortedPaths& sorted, size_t lo, size_t hi,
                 size_t depth) {
  // The range must not be empty; EncodeBlock handles the case of no paths itself.
  const std::string_view first = sorted.paths[lo];
  const std::string_view last = sorted.paths[hi - 1];
  // The sorted run shares what its first and last paths share.
  size_t common = 0;
  while (depth + common < first.size() && depth + common < last.size() &&
         first[depth + common] == last[depth + common]) {
    ++common;
  }
  // The slot is claimed before any recursion, so the root is nodes[0]. Recursive calls may
  // reallocate the vector, so the node is reached by index afterwards and not through a kept
  // reference.
  const size_t index = nodes.size();
  nodes.emplace_back();
  if (common > tn::kMaxPrefixLength) {
    // A run longer than a prefix holds continues through a single-key node.
    const auto key = static_cast<uint8_t>(first[depth + tn::kMaxPrefixLength]);
    // The byte after the full prefix becomes the key and is consumed too, hence the + 1. With a
    // limit of 255, a shared run of 300 bytes gives 255 in this prefix, one as the key and 44 in
    // the child.
    const size_t child = BuildNode(nodes, sorted, lo, hi, depth + tn::kMaxPrefixLength + 1);
    nodes[index].prefix.assign(first.begin() + static_cast<std::ptrdiff_t>(depth),
                               first.begin() + static_cast<std::ptrdiff_t>(depth + tn::kMaxPrefixLength));
    nodes[index].keys = {key};
    nodes[index].targets = {child};
    return index;
  }
  nodes[index].prefix.assign(first.begin() + static_cast<std::ptrdiff_t>(depth),
                             first.begin() + static_cast<std::ptrdiff_t>(depth + common));
  const size_t end = depth + common;
  std::vector<uint8_t> keys;
  std::vector<size_t> targets;
  // A path that ends here is a prefix of the others and therefore sorts first, and since paths are
  // distinct there is at most one. Key 0 thus lands in slot 0, where the upper level's wider value
  // is expected.
  if (sorted.paths[lo].size() == end) {
    keys.push_back(0);
    targets.push_back(sorted.entries[lo]);
    ++lo;
  }
  // Each run of paths with the same next byte becomes one child. For "ab", "abc" and "abd" the
  // prefix is "ab", key 0 targets the first path, and 'c' and 'd' lead to nodes with an empty
  // prefix and a single key 0.
  while (lo < hi) {
    const auto key = static_cast<uint8_t>(sorted.paths[lo][end]);
    size_t next = lo;
    while (next < hi && static_cast<uint8_t>(sorted.paths[next][end]) == key) ++next;
    keys.push_back(key);
    targets.push_back(BuildNode(nodes, sorted, lo, next, end + 1));
    lo = next;
  }
  Require(keys.size() <= tn::kMaxSlots, "a trie node needs more than 255 slots");
  nodes[index].keys = std::move(keys);
  nodes[index].targets = std::move(targets);
  return index;
}

// Must pick the same formula as EncodeTrieNode for the same node, as the space reserved here is
// what that function later fills.
uint64_t ChunkOf(const Node& node, DirectoryLevel level) {
  if (level == DirectoryLevel::kLeaf) return NodeChunkSize(node.prefix.size(), node.keys.size());
  return UpperNodeChunkSize(node.prefix.size(), node.keys.size(), !node.keys.empty() && node.keys[0] == 0);
}

// Lays out a trie of paths; entry i's key-0 value is values[i] (upper level)
// or the offset of records[i] (leaf level).
std::optional<EncodedDirectoryBlock> EncodeBlock(uint32_t log2_block_size, DirectoryLevel level,
                                                 const std::vector<std::string_view>& paths,
                                                 const std::vector<const std::vector<uint8_t>*>& records,
                                                 const std::vector<uint32_t>& values,
                                                 std::optional<uint32_t> flags) {
  Require(log2_block_size == 12 || log2_block_size == 13, "directory blocks are 4 KiB or 8 KiB");
  const size_t block_size = size_t{1} << log2_block_size;
  std::vector<Node> nodes;
  // An empty block still needs a root, so one node without prefix or slots is placed like any
  // other.
  if (paths.empty()) {
    nodes.emplace_back();
  } else {
    BuildNode(nodes, Sort(paths), 0, paths.size(), 0);
  }

  // Chunks are placed largest first; with power-of-two lengths aligned to
  // themselves that leaves no gap a later, smaller chunk could not use.
  struct Chunk {
    // One list covers nodes and records, so both compete for space in a single order; index refers
    // to nodes or records depending on the flag.
    uint64_t length;
    bool record;
    size_t index;
  };
  std::vector<Chunk> chunks;
  for (size_t i = 0; i < nodes.size(); ++i) chunks.push_back({ChunkOf(nodes[i], level), false, i});
  for (size_t i = 0; i < records.size(); ++i) chunks.push_back({ChunkLength(records[i]->size()), true, i});
  // Stability keeps chunks of equal length in insertion order, nodes before records, so the same
  // input gives the same layout.
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const Chunk& a, const Chunk& b) { return a.length > b.length; });
  ChunkSpace space(block_size);
  EncodedDirectoryBlock block;
  block.record_offsets.resize(records.size());
  for (const Chunk& chunk : chunks) {
    const std::optional<size_t> offset = space.Take(chunk.length);
    // A single chunk that does not fit rejects the whole block; nothing has been written yet.
    if (!offset) return std::nullopt;
    (chunk.record ? block.record_offsets[chunk.index] : nodes[chunk.index].offset) = *offset;
  }

  // All offsets are final from here on, so nodes can be written in any order, even parents before
  // their children.
  DirectoryBlockBytes bytes(log2_block_size, level);
  if (flags) bytes.SetFlags(*flags);
  bytes.SetRootNode(static_cast<uint16_t>(nodes[0].offset));
  for (const Node& node : nodes) {
    TrieNode encoded{.prefix = node.prefix};
    for (size_t i = 0; i < node.keys.size(); ++i) {
      const size_t target = node.targets[i];
      uint32_t value = 0;
      if (node.keys[i] != 0) {
        value = static_cast<uint32_t>(nodes[target].offset);
      } else if (level == DirectoryLevel::kLeaf) {
        value = static_cast<uint32_t>(block.record_offsets[target]);
      } else {
        value = values[target];
      }
      encoded.slots.push_back({node.keys[i], value});
    }
    bytes.PutNode(node.offset, encoded);
  }
  // Only the record's own bytes are copied; the rest of its chunk keeps the block's initial zeros.
  // Upper-level blocks pass no records, so nothing happens for them.
  for (size_t i = 0; i < records.size(); ++i) bytes.PutBytes(block.record_offsets[i], *records[i]);
  block.bytes = bytes.bytes();
  return block;
}

}  // namespace

// Two length bytes, the prefix, then one key byte and a 2-byte value per slot. A prefix of 5 with
// 3 slots needs 2 + 5 + 9 = 16 bytes.
uint64_t NodeChunkSize(size_t prefix_length, size_t slot_count) {
  return ChunkLength(2 + prefix_length + 3 * slot_count);
}

// The 4-byte first value adds 2 bytes, which can double the chunk: a prefix of 5 with 3 slots
// needs 18 bytes instead of 16, and so rounds up to 32.
uint64_t UpperNodeChunkSize(size_t prefix_length, size_t slot_count, bool first_key_zero) {
  if (slot_count > 0 && first_key_zero) return ChunkLength(4 + prefix_length + 3 * slot_count);
  return NodeChunkSize(prefix_length, slot_count);
}

uint32_t DefaultDirectoryBlockFlags(DirectoryLevel level) {
  return 0xC0000000u | (level == DirectoryLevel::kLeaf ? db::kLeafLevel : 0);
}

std::vector<uint8_t> EncodeTrieNode(const TrieNode& node, DirectoryLevel level) {
  const size_t prefix_length = node.prefix.size();
  const size_t slot_count = node.slots.size();
  Require(prefix_length <= tn::kMaxPrefixLength, "a node prefix holds at most 255 bytes");
  Require(slot_count <= tn::kMaxSlots, "a node holds at most 255 slots");
  // Only slot 0 is examined. A key 0 placed later by hand gets an ordinary 2-byte value, and the
  // size formula counts it that way too.
  const bool block_slot =
      level == DirectoryLevel::kUpper && slot_count > 0 && node.slots[0].key == 0;
  const size_t chunk = level == DirectoryLevel::kLeaf
                           ? NodeChunkSize(prefix_length, slot_count)
                           : UpperNodeChunkSize(prefix_length, slot_count, block_slot);
  std::vector<uint8_t> bytes(chunk);
  bytes[tn::kPrefixLength] = static_cast<uint8_t>(prefix_length);
  bytes[tn::kSlotCount] = static_cast<uint8_t>(slot_count);
  std::copy(node.prefix.begin(), node.prefix.end(), bytes.begin() + tn::kPrefix);
  // Values run backwards from the chunk's end; a block number in slot 0 takes 4 bytes.
  size_t end = chunk;
  // Keys grow forward after the prefix while values grow backward, so slot 0 has the last value.
  // In a 16-byte leaf chunk slot 0's value is at 14 and slot 1's at 12; any gap between keys and
  // values stays zero.
  for (size_t i = 0; i < slot_count; ++i) {
    const TrieSlot& slot = node.slots[i];
    bytes[tn::kPrefix + prefix_length + i] = slot.key;
    if (i == 0 && block_slot) {
      end -= tn::kBlockValueSize;
      PutBe32(bytes, end, slot.value);
    } else {
      Require(slot.value <= 0xFFFF, "a node offset takes 2 bytes");
      end -= tn::kValueSize;
      PutBe16(bytes, end, static_cast<uint16_t>(slot.value));
    }
  }
  return bytes;
}

// The block starts zeroed apart from the default flags, which a later SetFlags replaces as a whole
// word rather than adding bits.
DirectoryBlockBytes::DirectoryBlockBytes(uint32_t log2_block_size, DirectoryLevel level)
    : level_(level), bytes_(size_t{1} << log2_block_size) {
  SetFlags(DefaultDirectoryBlockFlags(level));
}

void DirectoryBlockBytes::SetFlags(uint32_t flags) {
  PutBe32(bytes_, layout::metadata_block::kFlags, flags);
}

void DirectoryBlockBytes::SetRootNode(uint16_t offset) { PutBe16(bytes_, db::kRootNodeOffset, offset); }

size_t DirectoryBlockBytes::PutNode(size_t offset, const TrieNode& node) {
  const std::vector<uint8_t> chunk = EncodeTrieNode(node, level_);
  PutBytes(offset, chunk);
  return chunk.size();
}

void DirectoryBlockBytes::PutBytes(size_t offset, std::span<const uint8_t> bytes) {
  // The range is passed to CheckField first, since std::copy does no bounds checking.
  CheckField(bytes_.size(), offset, bytes.size());
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::optional<EncodedDirectoryBlock> EncodeLeafBlock(uint32_t log2_block_size,
                                                     const std::vector<LeafItem>& items,
                                                     std::optional<uint32_t> flags) {
  std::vector<std::string_view> paths;
  // Pointers into items, valid because EncodeBlock finishes with them before this function
  // returns. Paths and records share the index of their item, which is also the index in
  // record_offsets.
  std::vector<const std::vector<uint8_t>*> records;
  for (const LeafItem& item : items) {
    paths.push_back(item.path);
    records.push_back(&item.record);
  }
  return EncodeBlock(log2_block_size, DirectoryLevel::kLeaf, paths, records, {}, flags);
}

std::optional<EncodedDirectoryBlock> EncodeUpperBlock(uint32_t log2_block_size,
                                                      const std::vector<UpperRoute>& routes,
                                                      std::optional<uint32_t> flags) {
  std::vector<std::string_view> paths;
  // Child block numbers, which EncodeBlock stores at the key 0 where each route's path ends;
  // record_offsets stays empty.
  std::vector<uint32_t> values;
  for (const UpperRoute& route : routes) {
    paths.push_back(route.path);
    values.push_back(route.block);
  }
  return EncodeBlock(log2_block_size, DirectoryLevel::kUpper, paths, {}, values, flags);
}

}  // namespace testimage
