#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "items/orvel_item.h"
#include "storage/result.h"

namespace orvel {

class Block;
class DirectoryItemsIterator;
class File;
class QuotaArea;

// An item whose entries lie in a radix trie spread over metadata blocks of its quota area.
class Directory : public OrvelItem, public std::enable_shared_from_this<Directory> {
 public:
  Directory(std::string name, ItemMetadataRef metadata, std::shared_ptr<QuotaArea> quota_area,
            std::shared_ptr<Block> root_block);
  ~Directory() override;

  const std::shared_ptr<QuotaArea>& GetQuotaArea() const { return quota_area_; }
  const std::shared_ptr<Block>& root_block() const { return root_block_; }

  // The record of `name` (any letter case) in the trie that starts at `block`.
  Result<ItemMetadataRef> FindItemMetadata(const std::shared_ptr<Block>& block, const std::string& name);
  Result<std::shared_ptr<OrvelItem>> GetItem(const std::string& name);
  Result<std::shared_ptr<Directory>> GetDirectory(const std::string& name);
  Result<std::shared_ptr<File>> GetFile(const std::string& name);

  DirectoryItemsIterator begin();
  DirectoryItemsIterator end();
  uint64_t size();

  // The area block number of a loaded block of this directory's quota area.
  uint32_t AreaBlockOf(const Block& block) const;

 private:
  Result<ItemMetadataRef> FindInBlock(const std::shared_ptr<Block>& block, const std::string& folded,
                                      std::unordered_set<uint32_t>& visited, int depth);
  Result<ItemMetadataRef> FindInLeafBlock(const std::shared_ptr<Block>& block, const std::string& folded);
  Result<ItemMetadataRef> RouteUpperBlock(const std::shared_ptr<Block>& block, const std::string& folded,
                                          std::unordered_set<uint32_t>& visited, int depth);

  std::shared_ptr<QuotaArea> quota_area_;
  std::shared_ptr<Block> root_block_;
};

// The directories that one path or one walk of the tree has entered, by root block. A record
// naming its own directory or an ancestor would otherwise make paths of any length resolve and
// a walk of the tree never end.
class EnteredDirectories {
 public:
  // Throws OrvelException kDirectoryCorrupted for a directory entered before.
  void Enter(const Directory& directory);

 private:
  std::unordered_set<uint32_t> root_blocks_;
};

// Directory walks stop at this many upper-level blocks on one path.
inline constexpr int kMaxDirectoryBlockDepth = 32;

// A name folded as the trie stores it: A-Z to lower case, nothing else changed.
std::string FoldName(const std::string& name);

// Whether a record at `offset` of `block` lies inside it, with its case bitmap.
bool RecordFits(std::span<const uint8_t> block, uint64_t offset);

}  // namespace orvel
