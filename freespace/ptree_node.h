#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/big_endian.h"
#include "storage/block.h"
#include "storage/orvel_error.h"

namespace orvel {

// The header of one tree inside a tree block.
struct PTreeHeader {
  be16 height;  // inner levels above the leaves; 0 when the root is a leaf
  be16 unused;
  be16 root_offset;  // byte offset of the root node; meaningless while the tree is empty
  be16 items_count;  // leaf entries; 0 is an empty tree
};
static_assert(sizeof(PTreeHeader) == 8);
static_assert(offsetof(PTreeHeader, root_offset) == 4 && offsetof(PTreeHeader, items_count) == 6);

// What an inner node holds for one child: the child's lower key (not stored for child 0) and
// its byte offset.
struct PTreeInnerEntry {
  uint32_t key = 0;
  uint16_t child = 0;
};

// Inner node: separator keys 1..5 (key 0 stands below every key and is not stored) and the
// byte offsets of children 0..5. The first zero key slot ends the node.
struct PTreeNode_details {
  static constexpr std::size_t kCapacity = 6;  // children
  static constexpr std::size_t kFirstKey = 1;  // key 0 is not stored

  be32 keys[5];
  be16 children[6];

  uint32_t key(std::size_t i) const { return i == 0 ? 0 : keys[i - 1].get(); }
  uint16_t child(std::size_t i) const { return children[i].get(); }
  std::size_t Count() const {
    std::size_t count = 1;
    while (count < kCapacity && keys[count - 1].get() != 0) ++count;
    return count;
  }
  void SetKey(std::size_t i, uint32_t key) {
    if (i > 0) keys[i - 1] = key;
  }
  void SetChild(std::size_t i, uint16_t offset) { children[i] = offset; }

  // Puts child index of a node handle (the new child's lower key and offset), moving the
  // children from index on up by one; a full node is left as it is and gives kCapacity.
  template <typename Handle>
  static uint64_t InsertAt(Handle& handle, uint64_t index, const PTreeInnerEntry& entry) {
    const uint64_t count = handle.count();
    if (count >= kCapacity) return kCapacity;
    PTreeNode_details& node = handle.mutable_node();
    for (uint64_t j = count; j-- > index;) {
      node.SetChild(j + 1, node.child(j));
      node.SetKey(j + 1, node.key(j));
    }
    node.SetKey(index, entry.key);
    node.SetChild(index, entry.child);
    handle.set_count(count + 1);
    return index;
  }

  // Where a full node divides when its child below_index has split: children from the result
  // on move to the new sibling. key is the incoming separator; it becomes the key that goes
  // up, or stays when the incoming key itself goes up.
  template <typename Handle>
  static uint64_t SplitPoint(const Handle& handle, uint64_t below_index, uint32_t& key) {
    const PTreeNode_details& node = handle.node();
    if (below_index <= 2) {
      key = node.key(3);
      return 3;
    }
    if (below_index > 3) key = node.key(4);
    return 4;
  }
};
static_assert(sizeof(PTreeNode_details) == 32);
static_assert(offsetof(PTreeNode_details, children) == 20);

// How a node is named in memory: its block (not owned), byte offset and tree index.
struct NodeRef {
  Block* block = nullptr;
  uint16_t offset = 0;
  uint16_t tree_index = 0;

  bool operator==(const NodeRef&) const = default;
};

// What iterators know of their tree: it names nodes, and refuses offsets outside its area.
class NodeRefCreator {
 public:
  NodeRefCreator() = default;
  NodeRefCreator(const NodeRefCreator&) = default;
  NodeRefCreator& operator=(const NodeRefCreator&) = default;
  virtual ~NodeRefCreator() = default;

  // Throws kFreeBlocksAllocatorCorrupted for an offset that is not a node of the block.
  virtual NodeRef CreateNodeRef(uint16_t offset) const = 0;
};

// A handle on one node of a layout (inner or leaf), with the count of its children or
// entries. Counts are never stored on disk: they follow from the zero-terminated key slots.
template <typename Details>
class PTreeNode {
 public:
  // Reads the node and counts it; keys that do not ascend strictly are a corrupted tree.
  explicit PTreeNode(NodeRef ref) : ref_(ref), count_(node().Count()) {
    for (std::size_t i = Details::kFirstKey + 1; i < count_; ++i)
      if (node().key(i - 1) >= node().key(i)) throw OrvelException(OrvelError::kFreeBlocksAllocatorCorrupted);
  }
  // A node whose count the caller knows (one being built).
  PTreeNode(NodeRef ref, uint64_t count) : ref_(ref), count_(count) {}

  const NodeRef& ref() const { return ref_; }
  uint64_t count() const { return count_; }
  void set_count(uint64_t count) { count_ = count; }

  const Details& node() const { return *View<Details>(ref_.block->Data(), ref_.offset); }
  Details& mutable_node() { return *MutableView<Details>(ref_.block->MutableData(), ref_.offset); }

 private:
  NodeRef ref_;
  uint64_t count_;
};

// Puts entry at index of a leaf handle, moving the entries from index on up by one slot; a
// full leaf is left as it is and gives its capacity.
template <typename Leaf, typename Handle>
uint64_t InsertLeafEntry(Handle& handle, uint64_t index, const typename Leaf::Entry& entry) {
  const uint64_t count = handle.count();
  if (count >= Leaf::kCapacity) return Leaf::kCapacity;
  Leaf& leaf = handle.mutable_node();
  for (uint64_t j = count; j-- > index;) leaf.SetEntry(j + 1, leaf.entry(j));
  leaf.SetEntry(index, entry);
  handle.set_count(count + 1);
  return index;
}

}  // namespace orvel
