#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "freespace/ptree_iterator.h"
#include "freespace/ptree_node.h"
#include "freespace/tree_nodes_allocator.h"
#include "storage/orvel_error.h"

namespace orvel {

// The B+-tree of 32-byte nodes kept inside one tree block. Nodes link their children by byte
// offsets in the block; the tree's header lies in the block's footer, where the instance says.
template <typename Inner, typename Leaf, typename Args>
class PTree : public NodeRefCreator, public TreeNodesAllocator<Args> {
 public:
  using iterator = PTreeIterator<Inner, Leaf>;
  using Entry = typename Leaf::Entry;
  // Trees of more inner levels than this are never built.
  static constexpr uint16_t kMaxHeight = 4;
  // Entries per leaf and children per inner node of a tree built from a range: room is left
  // in every node for later insertions.
  static constexpr std::size_t kBuildFill = 5;

  explicit PTree(std::shared_ptr<Block> block) : TreeNodesAllocator<Args>(std::move(block)) {}

  NodeRef CreateNodeRef(uint16_t offset) const override {
    if (!this->IsNodeOffset(offset)) throw OrvelException(OrvelError::kFreeBlocksAllocatorCorrupted);
    return NodeRef{this->block_.get(), offset, GetTreeIndex()};
  }
  virtual uint16_t GetTreeIndex() const { return 0; }
  virtual PTreeHeader& GetMutableHeader() = 0;
  virtual const PTreeHeader& GetHeader() const = 0;

  bool empty() const { return GetHeader().items_count.get() == 0; }

  iterator begin() const {
    if (empty()) return iterator(this, {}, std::nullopt);
    return iterator::Descend(this, GetHeader().root_offset.get(), CheckedHeight(), typename iterator::First{},
                             typename iterator::First{});
  }

  iterator end() const {
    if (empty()) return iterator(this, {}, std::nullopt);
    return iterator::Descend(this, GetHeader().root_offset.get(), CheckedHeight(), typename iterator::Last{},
                             typename iterator::PastLast{});
  }

  // The entry with the greatest key not above key, across leaves: find without exact, then
  // one step back when the leaf reached begins above key. The first entry when every key is
  // above key.
  iterator FindFloor(uint32_t key) const {
    auto position = find(key, false);
    if (position.HasEntry() && position.key() > key && !position.IsFirst()) --position;
    return position;
  }

  // In each inner node the last child whose lower key is at most key. In the leaf, without
  // exact: the entry with the greatest key not above key, or entry 0 when every key of the
  // leaf is above it; with exact: the entry equal to key, or the position past the leaf's
  // last entry. Separators are not raised when a leaf loses its first entry, so the leaf
  // reached may begin above key although the leaf before it holds keys below.
  iterator find(uint32_t key, bool exact) const {
    if (empty()) return iterator(this, {}, std::nullopt);
    auto choose_child = [key](const PTreeNode<Inner>& node) -> uint64_t {
      return UpperBound(node, key) - 1;  // child 0 always qualifies
    };
    auto choose_entry = [key, exact](const PTreeNode<Leaf>& node) -> uint64_t {
      const uint64_t at_most = UpperBound(node, key);
      if (!exact) return at_most == 0 ? 0 : at_most - 1;
      return at_most > 0 && node.node().key(at_most - 1) == key ? at_most - 1 : node.count();
    };
    return iterator::Descend(this, GetHeader().root_offset.get(), CheckedHeight(), choose_child, choose_entry);
  }

  iterator FindInsertPosition(uint32_t key) const { return find(key, false); }

  // Nodes an insertion at position takes: 0 when its leaf has room, else one per level that
  // splits plus a new root when the root splits; nothing when the tree would grow higher than
  // kMaxHeight.
  std::optional<std::size_t> NodesToInsert(const iterator& position) const {
    if (empty()) return 1;
    if (!position.HasEntry()) throw std::logic_error("PTree: insertion at a position without an entry");
    if (position.leaf()->node->count() < Leaf::kCapacity) return 0;
    return NodesToSplit(position);
  }
  // Whether an insertion at position finds its nodes in the block.
  bool CanInsert(const iterator& position) const {
    const auto needed = NodesToInsert(position);
    return needed && (*needed == 0 || this->CanAllocNodes(*needed));
  }

  // Inserts entry at position, which must be FindInsertPosition(entry.key) (any position of an
  // empty tree). False, with nothing changed, when the key is present already, the entry cannot
  // be stored, or the block has no room; every iterator over the tree is stale after a success.
  bool insert(const iterator& position, const Entry& entry) {
    if (!Leaf::IsStorable(entry)) return false;
    if (empty()) return InsertFirst(entry);
    if (!position.HasEntry()) throw std::logic_error("PTree: insertion at a position without an entry");
    const auto& at = *position.leaf();
    const uint32_t present = position.key();
    if (present == entry.key) return false;
    const uint64_t index = entry.key > present ? at.index + 1 : at.index;
    PTreeNode<Leaf>& leaf = *at.node;
    if (leaf.count() < Leaf::kCapacity) {
      Leaf::InsertAt(leaf, index, entry);
      AddItems(1);
      return true;
    }

    uint32_t split_key = entry.key;
    const uint64_t split = Leaf::SplitPoint(leaf, index, split_key);
    const auto new_offset = SplitNode(position, split_key);
    if (!new_offset) return false;
    PTreeNode<Leaf> right(CreateNodeRef(*new_offset), 0);
    Leaf& from = leaf.mutable_node();
    Leaf& to = right.mutable_node();
    const uint64_t count = leaf.count();
    for (uint64_t j = split; j < count; ++j) {
      to.SetEntry(j - split, from.entry(j));
      from.ClearKey(j);
    }
    leaf.set_count(split);
    right.set_count(count - split);
    if (entry.key < split_key) {
      Leaf::InsertAt(leaf, index, entry);
    } else {
      Leaf::InsertAt(right, index - split, entry);
    }
    AddItems(1);
    return true;
  }
  bool insert(const Entry& entry) { return insert(FindInsertPosition(entry.key), entry); }

  // Makes room beside the full leaf at the end of path: the new, empty leaf is linked in under
  // split_key and its offset returned. Every node it needs is taken in one run, after every
  // check, so that nothing is written when it gives nothing.
  std::optional<uint16_t> SplitNode(const iterator& path, uint32_t split_key) {
    const auto needed = NodesToSplit(path);
    if (!needed) return std::nullopt;
    const auto run = this->AllocNodes(*needed);
    if (!run) return std::nullopt;
    uint16_t next = *run;
    auto take = [&] {
      const uint16_t offset = next;
      next = static_cast<uint16_t>(next + Args::kNodeSize);
      ZeroNode(offset);
      return offset;
    };

    const uint16_t new_leaf = take();
    PTreeInnerEntry pending{split_key, new_leaf};
    const auto& steps = path.path();
    std::size_t level = steps.size();
    for (; level > 0 && steps[level - 1].node->count() >= Inner::kCapacity; --level) {
      PTreeNode<Inner>& node = *steps[level - 1].node;
      const uint64_t below = steps[level - 1].index;
      uint32_t up = pending.key;
      const uint64_t split = Inner::SplitPoint(node, below, up);
      const uint16_t sibling_offset = take();
      PTreeNode<Inner> sibling(CreateNodeRef(sibling_offset), 0);
      if (up == pending.key) Inner::InsertAt(sibling, 0, pending);
      Inner& from = node.mutable_node();
      Inner& to = sibling.mutable_node();
      uint64_t at = sibling.count();
      // Child `split` lands at index 0 unless the pending child took it; its key then goes up.
      for (uint64_t k = split; k < node.count(); ++k, ++at) {
        to.SetChild(at, from.child(k));
        to.SetKey(at, from.key(k));
      }
      sibling.set_count(at);
      for (uint64_t k = std::max<uint64_t>(split, 1); k < Inner::kCapacity; ++k) from.SetKey(k, 0);
      node.set_count(split);
      if (up < pending.key) {
        Inner::InsertAt(sibling, below - split + 1, pending);
      } else if (pending.key < up) {
        Inner::InsertAt(node, below + 1, pending);
      }
      pending = PTreeInnerEntry{up, sibling_offset};
    }
    if (level > 0) {
      Inner::InsertAt(*steps[level - 1].node, steps[level - 1].index + 1, pending);
      return new_leaf;
    }

    const uint16_t root_offset = take();
    PTreeNode<Inner> root(CreateNodeRef(root_offset), 0);
    PTreeHeader& header = GetMutableHeader();
    Inner::InsertAt(root, 0, PTreeInnerEntry{0, header.root_offset.get()});
    Inner::InsertAt(root, 1, pending);
    header.root_offset = root_offset;
    header.height = static_cast<uint16_t>(header.height.get() + 1);
    return new_leaf;
  }

  // Inserts the entries of [first, last) of another tree of this kind. FTrees build them
  // bottom-up into an empty tree (a tree with entries takes nothing); RTrees insert them one by
  // one and stop at the first present key or full block. False when not every entry went in;
  // a build checks its nodes before it takes the first.
  bool InsertRange(iterator first, const iterator& last) {
    if constexpr (Leaf::kBuildsRanges) {
      std::vector<Entry> entries;
      for (; !(first == last) && first.HasEntry(); ++first) entries.push_back(Entry{first.key(), first.value()});
      return Build(entries);
    } else {
      for (; !(first == last) && first.HasEntry(); ++first) {
        const Entry entry{first.key(), first.value()};
        if (!insert(FindInsertPosition(entry.key), entry)) return false;
      }
      return true;
    }
  }

  // The nodes a tree built from that many entries takes; nothing when it would be higher
  // than kMaxHeight.
  static std::optional<std::size_t> NodesToBuild(std::size_t entries) {
    std::size_t nodes = 0;
    std::size_t height = 0;
    for (std::size_t level = (entries + kBuildFill - 1) / kBuildFill; level > 0; ++height) {
      nodes += level;
      if (level == 1) break;
      level = (level + kBuildFill - 1) / kBuildFill;
    }
    if (height > kMaxHeight) return std::nullopt;
    return nodes;
  }

  // Builds the empty tree from ascending entries: leaves and inner nodes of kBuildFill.
  bool Build(const std::vector<Entry>& entries) {
    if (entries.empty()) return true;
    if (!empty()) return false;
    for (const Entry& entry : entries)
      if (!Leaf::IsStorable(entry)) return false;
    const auto nodes = NodesToBuild(entries.size());
    if (!nodes || this->FreeNodesCount() < *nodes) return false;
    std::size_t height = 0;

    std::vector<PTreeInnerEntry> pairs;
    for (std::size_t first = 0; first < entries.size(); first += kBuildFill) {
      const uint16_t offset = TakeZeroedNode();
      PTreeNode<Leaf> leaf(CreateNodeRef(offset), 0);
      for (std::size_t k = 0; k < kBuildFill && first + k < entries.size(); ++k)
        Leaf::InsertAt(leaf, k, entries[first + k]);
      pairs.push_back(PTreeInnerEntry{entries[first].key, offset});
    }
    while (pairs.size() > 1) {
      std::vector<PTreeInnerEntry> upper;
      for (std::size_t first = 0; first < pairs.size(); first += kBuildFill) {
        const uint16_t offset = TakeZeroedNode();
        PTreeNode<Inner> node(CreateNodeRef(offset), 0);
        for (std::size_t k = 0; k < kBuildFill && first + k < pairs.size(); ++k)
          Inner::InsertAt(node, k, pairs[first + k]);
        upper.push_back(PTreeInnerEntry{pairs[first].key, offset});
      }
      pairs = std::move(upper);
      ++height;
    }
    PTreeHeader& header = GetMutableHeader();
    header.height = static_cast<uint16_t>(height);
    header.root_offset = pairs.front().child;
    header.items_count = static_cast<uint16_t>(entries.size());
    return true;
  }

  // Removes the entry at position. A node goes back to the block when it empties; nothing is
  // merged and separators stay. Every iterator over the tree is stale afterwards.
  void erase(const iterator& position) {
    if (!position.HasEntry()) throw std::logic_error("PTree: erase at a position without an entry");
    // The count is the image's word: one that says the tree holds nothing would wrap below.
    if (GetHeader().items_count.get() == 0) throw OrvelException(OrvelError::kFreeBlocksAllocatorCorrupted);
    const auto& at = *position.leaf();
    PTreeNode<Leaf>& leaf = *at.node;
    Leaf& node = leaf.mutable_node();
    const uint64_t count = leaf.count();
    for (uint64_t j = at.index + 1; j < count; ++j) node.SetEntry(j - 1, node.entry(j));
    node.ClearKey(count - 1);
    leaf.set_count(count - 1);

    PTreeHeader& header = GetMutableHeader();
    if (count == 1) {
      this->FreeNode(leaf.ref().offset);
      bool emptied = true;
      const auto& steps = position.path();
      for (std::size_t level = steps.size(); level-- > 0;) {
        PTreeNode<Inner>& inner = *steps[level].node;
        Inner& links = inner.mutable_node();
        const uint64_t children = inner.count();
        for (uint64_t j = steps[level].index + 1; j < children; ++j) {
          links.SetChild(j - 1, links.child(j));
          links.SetKey(j - 1, links.key(j));
        }
        links.SetKey(children - 1, 0);
        inner.set_count(children - 1);
        if (children > 1) {
          emptied = false;
          break;
        }
        this->FreeNode(inner.ref().offset);
      }
      if (emptied) {
        // Nothing is left to count, whatever the stored count said.
        header.height = 0;
        header.items_count = 0;
        return;
      }
    }
    header.items_count = static_cast<uint16_t>(header.items_count.get() - 1);
  }

 private:
  std::optional<std::size_t> NodesToSplit(const iterator& path) const {
    std::size_t needed = 1;
    const auto& steps = path.path();
    std::size_t level = steps.size();
    for (; level > 0 && steps[level - 1].node->count() >= Inner::kCapacity; --level) ++needed;
    if (level == 0) {
      if (steps.size() >= kMaxHeight) return std::nullopt;
      ++needed;
    }
    return needed;
  }

  bool InsertFirst(const Entry& entry) {
    const auto offset = this->AllocNodes(1);
    if (!offset) return false;
    ZeroNode(*offset);
    PTreeNode<Leaf> leaf(CreateNodeRef(*offset), 0);
    Leaf::InsertAt(leaf, 0, entry);
    PTreeHeader& header = GetMutableHeader();
    header.height = 0;
    header.root_offset = *offset;
    header.items_count = 1;
    return true;
  }

  uint16_t TakeZeroedNode() {
    const auto offset = this->AllocNodes(1);
    if (!offset) throw std::logic_error("PTree: a counted node is missing");
    ZeroNode(*offset);
    return *offset;
  }

  void ZeroNode(uint16_t offset) {
    auto data = this->block_->MutableData();
    std::fill_n(data.begin() + offset, Args::kNodeSize, uint8_t{0});
  }

  void AddItems(uint16_t count) {
    PTreeHeader& header = GetMutableHeader();
    header.items_count = static_cast<uint16_t>(header.items_count.get() + count);
  }

  std::size_t CheckedHeight() const {
    const uint16_t height = GetHeader().height.get();
    if (height > kMaxHeight) throw OrvelException(OrvelError::kFreeBlocksAllocatorCorrupted);
    return height;
  }

  // The number of leading slots of the node (inner: counting child 0) whose key is at most key.
  template <typename Node>
  static uint64_t UpperBound(const PTreeNode<Node>& node, uint32_t key) {
    uint64_t low = Node::kFirstKey;
    uint64_t high = node.count();
    while (low < high) {
      const uint64_t middle = low + (high - low) / 2;
      if (node.node().key(middle) <= key) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    return low;
  }
};

}  // namespace orvel
