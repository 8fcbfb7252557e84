/*
 * Walks the entries of a directory depth first, in slot order, through the trie nodes of its
 * blocks. Each NodeState holds one node, the slot reached in it and the path spelled so far, and
 * its parent link leads back up, across block borders too. Advance does all the movement and stops
 * only at a leaf-level key-0 slot or with a null state, which is the end. Dereferencing then turns
 * the slot's record into an item. Malformed tries are reported by exceptions.
 */
#include "items/directory_items_iterator.h"

#include <stdexcept>

#include "items/directory.h"
#include "storage/block.h"
#include "storage/quota_area.h"

namespace orvel {

DirectoryItemsIterator::DirectoryItemsIterator(std::shared_ptr<Directory> directory, std::shared_ptr<NodeState> state)
    : directory_(std::move(directory)), state_(std::move(state)) {}

DirectoryItemsIterator::~DirectoryItemsIterator() {
  state_.reset();
  directory_.reset();
}

// Starts a block's trie with a fresh path, since the names in a child block are spelled from its
// own root and not from the parent's path. The parent is kept only to resume there afterwards.
// Slot -1 makes the first increment in Advance land on slot 0, and the new seen vector limits the
// node check to this block.
std::shared_ptr<DirectoryItemsIterator::NodeState> DirectoryItemsIterator::RootState(std::shared_ptr<Block> block,
                                                                                     std::shared_ptr<NodeState> parent,
                                                                                     int block_depth) const {
  auto data = block->Data();
  auto root = DirectoryNode::Root(data);
  if (!root) throw OrvelException(OrvelError::kDirectoryCorrupted);
  auto seen = std::make_shared<std::vector<bool>>(data.size(), false);
  (*seen)[root->offset()] = true;
  std::string path(root->prefix().begin(), root->prefix().end());
  const uint8_t* node = root->data();
  return std::make_shared<NodeState>(NodeState{std::move(block), node, std::move(parent), -1, std::move(path), *root,
                                               std::move(seen), block_depth});
}

DirectoryItemsIterator DirectoryItemsIterator::Begin(std::shared_ptr<Directory> directory) {
  DirectoryItemsIterator it(directory, nullptr);
  auto root_block = directory->root_block();
  it.seen_blocks_ = std::make_shared<std::unordered_set<uint32_t>>();
  it.seen_blocks_->insert(directory->AreaBlockOf(*root_block));
  auto state = it.RootState(root_block, nullptr, 0);
  // A root without slots leaves the state null, which compares equal to end().
  if (state->view.slot_count() == 0) return it;
  it.state_ = std::move(state);
  it.Advance();
  return it;
}

// Two ended iterators are equal, and an ended one never equals one that still has a state. Blocks
// are compared as pointers, not by block number.
bool DirectoryItemsIterator::operator==(const DirectoryItemsIterator& other) const {
  if (!state_ || !other.state_) return !state_ && !other.state_;
  return state_->block == other.state_->block && state_->node == other.state_->node &&
         state_->child_index == other.state_->child_index;
}

// Does nothing once the end is reached, because the loop needs a state. A child block whose root
// has no slots is exhausted at once and falls back to its parent, so it adds no entries.
void DirectoryItemsIterator::Advance() {
  while (state_) {
    NodeState* s = state_.get();
    const auto slot = static_cast<std::size_t>(++s->child_index);
    if (slot == s->view.slot_count()) {
      state_ = s->parent;  // the node is exhausted: go on with its parent's next slot
      continue;
    }
    // Descend through non-zero keys until a key-0 slot: an entry, or a child block.
    for (uint8_t key = s->view.key(slot); key != 0; key = s->view.key(0)) {
      // Read from the state instead of slot, which belongs to the node where the descent began;
      // deeper nodes are entered at slot 0.
      const std::size_t from = static_cast<std::size_t>(s->child_index);
      auto child = DirectoryNode::At(s->block->Data(), s->view.Offset(from), s->view.leaf_level());
      // Within a block every node is entered once and has slots; paths fit a name.
      if (!child || child->slot_count() == 0 || (*s->seen_nodes)[child->offset()])
        throw OrvelException(OrvelError::kDirectoryCorrupted);
      // A node with path "re", a slot key "a" and a child prefix "d" give the child the path
      // "read"; a key-0 slot there ends that name.
      std::string path = s->path;
      path.push_back(static_cast<char>(key));
      path.append(child->prefix().begin(), child->prefix().end());
      if (path.size() > directory_block::kMaxNameLength) throw OrvelException(OrvelError::kDirectoryCorrupted);
      (*s->seen_nodes)[child->offset()] = true;
      state_ = std::make_shared<NodeState>(
          NodeState{s->block, child->data(), state_, 0, std::move(path), *child, s->seen_nodes, s->block_depth});
      s = state_.get();
    }
    if (s->view.leaf_level()) return;

    // An upper-level key-0 slot brings in a whole child block here.
    const uint32_t child_block = s->view.ChildBlock();
    // An iterator built directly by the constructor has no set yet.
    if (!seen_blocks_) seen_blocks_ = std::make_shared<std::unordered_set<uint32_t>>();
    // The root block has depth 0, so with a limit of 32 the deepest block entered is at depth 31.
    // A block number is accepted once in the whole walk, not just once per path, which keeps the
    // walk finite.
    if (child_block == 0 || s->block_depth + 1 >= kMaxDirectoryBlockDepth || seen_blocks_->contains(child_block))
      throw OrvelException(OrvelError::kDirectoryCorrupted);
    auto loaded = directory_->GetQuotaArea()->LoadMetadataBlock(child_block, false);
    if (!loaded.has_value()) throw OrvelException(OrvelError::kDirectoryCorrupted);
    seen_blocks_->insert(child_block);
    // The new state has no slot yet; the next turn of the loop takes its first one, and returns to
    // the upper-level node when the child block is exhausted.
    state_ = RootState(std::move(*loaded), state_, s->block_depth + 1);
  }
}

DirectoryItemsIterator& DirectoryItemsIterator::operator++() {
  Advance();
  return *this;
}

DirectoryItemsIterator DirectoryItemsIterator::operator++(int) {
  DirectoryItemsIterator before = *this;
  Advance();
  return before;
}

DirectoryItem DirectoryItemsIterator::operator*() const {
  if (!state_) throw std::runtime_error("Out of bounds");
  if (!state_->view.leaf_level()) throw std::logic_error("Should not happen!");
  const uint16_t offset = state_->view.Offset(static_cast<std::size_t>(state_->child_index));
  // The record's fixed part and its case bitmap must lie inside the block before the view is read.
  if (!RecordFits(state_->block->Data(), offset)) throw OrvelException(OrvelError::kDirectoryCorrupted);
  const auto& record = *View<ItemMetadata>(state_->block->Data(), offset);
  // The path is spelled in folded letters; the record supplies the case of the stored name. Load
  // needs the name first, so it is moved into the result only afterwards.
  std::string name = RestoreNameCase(record, state_->path);
  auto item = OrvelItem::Load(directory_->GetQuotaArea(), name, ItemMetadataRef{state_->block, offset});
  return DirectoryItem{std::move(item), std::move(name)};
}

}  // namespace orvel
