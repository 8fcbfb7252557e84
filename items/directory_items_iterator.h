#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "items/directory_node.h"
#include "items/orvel_item.h"
#include "storage/result.h"

namespace orvel {

class Block;
class Directory;

// What a directory iterator yields: the entry's item (or the error of building it) and its
// name in its stored letter case.
struct DirectoryItem {
  Result<std::shared_ptr<OrvelItem>> item;
  std::string name;
};

// Walks a directory's trie depth first in key order, through all of its blocks. Copies share
// their states: after an advance only the advanced iterator designates an entry.
class DirectoryItemsIterator {
 public:
  struct NodeState {
    std::shared_ptr<Block> block;
    const uint8_t* node;
    std::shared_ptr<NodeState> parent;
    int64_t child_index;
    std::string path;
    // Checked view of `node`.
    DirectoryNode view;
    // Node offsets of `block` already entered by this walk, shared by the states of one block.
    std::shared_ptr<std::vector<bool>> seen_nodes;
    // Number of upper-level blocks above this state's block.
    int block_depth;
  };

  DirectoryItemsIterator(std::shared_ptr<Directory> directory, std::shared_ptr<NodeState> state);
  ~DirectoryItemsIterator();
  DirectoryItemsIterator(const DirectoryItemsIterator&) = default;
  DirectoryItemsIterator& operator=(const DirectoryItemsIterator&) = default;

  static DirectoryItemsIterator Begin(std::shared_ptr<Directory> directory);

  bool operator==(const DirectoryItemsIterator& other) const;
  bool operator!=(const DirectoryItemsIterator& other) const { return !(*this == other); }
  DirectoryItem operator*() const;
  DirectoryItemsIterator& operator++();
  DirectoryItemsIterator operator++(int);

 private:
  // A state for the root node of a directory block, or throws kDirectoryCorrupted.
  std::shared_ptr<NodeState> RootState(std::shared_ptr<Block> block, std::shared_ptr<NodeState> parent,
                                       int block_depth) const;
  void Advance();

  std::shared_ptr<Directory> directory_;
  std::shared_ptr<NodeState> state_;
  // Directory blocks entered by this walk: a block reached twice names itself or an ancestor.
  // Made by Begin, so that end() positions allocate nothing.
  std::shared_ptr<std::unordered_set<uint32_t>> seen_blocks_;
};

}  // namespace orvel
