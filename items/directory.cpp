#include "items/directory.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

#include "items/directory_items_iterator.h"
#include "items/directory_node.h"
#include "items/file.h"
#include "storage/block.h"
#include "storage/quota_area.h"

namespace orvel {

std::string FoldName(const std::string& name) {
  std::string folded(name);
  for (auto& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded;
}

bool RecordFits(std::span<const uint8_t> block, uint64_t offset) {
  if (offset > block.size() || block.size() - offset < ItemMetadata::kFixedSize) return false;
  const uint8_t name_length = block[offset + offsetof(ItemMetadata, name_length)];
  return block.size() - offset >= ItemMetadata::kFixedSize + ItemMetadata::CaseBitmapSize(name_length);
}

Directory::Directory(std::string name, ItemMetadataRef metadata, std::shared_ptr<QuotaArea> quota_area,
                     std::shared_ptr<Block> root_block)
    : OrvelItem(std::move(name), std::move(metadata)),
      quota_area_(std::move(quota_area)),
      root_block_(std::move(root_block)) {}

Directory::~Directory() = default;

uint32_t Directory::AreaBlockOf(const Block& block) const {
  return (block.BlockNumber() - quota_area_->FirstBlock()) >> (quota_area_->Log2BlockSize() - 12);
}

Result<ItemMetadataRef> Directory::FindItemMetadata(const std::shared_ptr<Block>& block, const std::string& name) {
  // A name with a zero byte cannot come from a path, and none is longer than a record allows.
  if (name.size() > directory_block::kMaxNameLength || name.find('\0') != std::string::npos)
    return OrvelError::kItemNotFound;
  std::unordered_set<uint32_t> visited{AreaBlockOf(*block)};
  return FindInBlock(block, FoldName(name), visited, 0);
}

Result<ItemMetadataRef> Directory::FindInBlock(const std::shared_ptr<Block>& block, const std::string& folded,
                                               std::unordered_set<uint32_t>& visited, int depth) {
  if (directory_block::IsLeafLevel(block->Data())) return FindInLeafBlock(block, folded);
  return RouteUpperBlock(block, folded, visited, depth);
}

Result<ItemMetadataRef> Directory::FindInLeafBlock(const std::shared_ptr<Block>& block, const std::string& folded) {
  auto data = block->Data();
  auto node = DirectoryNode::Root(data);
  if (!node) return OrvelError::kDirectoryCorrupted;
  std::size_t p = 0;
  const std::size_t n = folded.size();
  // Every step consumes at least one byte of the name, so the walk is bounded by its length;
  // a node met twice on the way, or one without slots, is a corrupt trie all the same.
  std::vector<std::size_t> path{node->offset()};
  for (;;) {
    auto prefix = node->prefix();
    if (prefix.size() > n - p) return OrvelError::kItemNotFound;
    if (!std::equal(prefix.begin(), prefix.end(), reinterpret_cast<const uint8_t*>(folded.data()) + p))
      return OrvelError::kItemNotFound;
    p += prefix.size();
    const uint8_t key = p < n ? static_cast<uint8_t>(folded[p]) : 0;
    auto slot = node->FindKey(key);
    if (!slot) return OrvelError::kItemNotFound;
    const uint16_t value = node->Offset(*slot);
    if (p == n) {
      if (!RecordFits(data, value)) return OrvelError::kDirectoryCorrupted;
      return ItemMetadataRef{block, value};
    }
    node = DirectoryNode::At(data, value, true);
    if (!node || node->slot_count() == 0 || std::find(path.begin(), path.end(), node->offset()) != path.end())
      return OrvelError::kDirectoryCorrupted;
    path.push_back(node->offset());
    ++p;
  }
}

namespace {

struct Separator {
  std::string path;
  uint32_t block;
};

// The separators of an upper-level block (paths of its key-0 slots) in depth-first slot order.
// Empty when the block is malformed: a node outside the block, a node reached twice, a path
// longer than any name, a node without slots below the root.
std::optional<std::vector<Separator>> Separators(std::span<const uint8_t> data) {
  auto root = DirectoryNode::Root(data);
  if (!root) return std::nullopt;
  std::vector<Separator> separators;
  std::vector<bool> seen(data.size(), false);
  struct Frame {
    DirectoryNode node;
    std::size_t slot;
    std::size_t path_length;
  };
  std::string path(root->prefix().begin(), root->prefix().end());
  std::vector<Frame> stack{{*root, 0, path.size()}};
  seen[root->offset()] = true;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.slot == top.node.slot_count()) {
      stack.pop_back();
      continue;
    }
    const std::size_t slot = top.slot++;
    path.resize(top.path_length);
    const uint8_t key = top.node.key(slot);
    if (key == 0) {
      separators.push_back({path, top.node.ChildBlock()});
      continue;
    }
    auto child = DirectoryNode::At(data, top.node.Offset(slot), false);
    if (!child || seen[child->offset()] || child->slot_count() == 0) return std::nullopt;
    seen[child->offset()] = true;
    path.push_back(static_cast<char>(key));
    path.append(child->prefix().begin(), child->prefix().end());
    if (path.size() > directory_block::kMaxNameLength) return std::nullopt;
    stack.push_back({*child, 0, path.size()});
  }
  return separators;
}

// Compares only the common length of the two.
int CompareBytes(std::string_view a, std::string_view b) {
  return std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
}

}  // namespace

Result<ItemMetadataRef> Directory::RouteUpperBlock(const std::shared_ptr<Block>& block, const std::string& folded,
                                                   std::unordered_set<uint32_t>& visited, int depth) {
  if (depth >= kMaxDirectoryBlockDepth) return OrvelError::kDirectoryCorrupted;
  auto separators = Separators(block->Data());
  if (!separators) return OrvelError::kDirectoryCorrupted;

  // The routing of the format compares only the common length of name and separator, which
  // sends a name that is a proper prefix of a separator to the block after it. Byte order
  // puts it in the block before. Both are tried, in that order.
  std::optional<uint32_t> common_length_candidate, byte_order_candidate;
  for (const auto& [path, child] : *separators) {
    const std::string_view name(folded);
    if (!path.empty() && CompareBytes(name, path) < 0) break;
    common_length_candidate = child;
    if (path.size() == name.size() && (path.empty() || path == name)) break;
  }
  for (const auto& [path, child] : *separators) {
    if (std::string_view(path) > std::string_view(folded)) break;
    byte_order_candidate = child;
  }

  std::vector<uint32_t> candidates;
  if (common_length_candidate) candidates.push_back(*common_length_candidate);
  if (byte_order_candidate && byte_order_candidate != common_length_candidate)
    candidates.push_back(*byte_order_candidate);
  for (uint32_t candidate : candidates) {
    // A block reached twice in one lookup names itself or an ancestor.
    if (candidate == 0 || !visited.insert(candidate).second) return OrvelError::kDirectoryCorrupted;
    auto child = quota_area_->LoadMetadataBlock(candidate, false);
    if (!child.has_value()) return OrvelError::kDirectoryCorrupted;
    auto found = FindInBlock(*child, folded, visited, depth + 1);
    if (found.has_value() || found.error() != OrvelError::kItemNotFound) return found;
  }
  return OrvelError::kItemNotFound;
}

Result<std::shared_ptr<OrvelItem>> Directory::GetItem(const std::string& name) {
  auto found = FindItemMetadata(root_block_, name);
  if (!found.has_value()) return found.error();
  return OrvelItem::Load(quota_area_, name, std::move(*found));
}

Result<std::shared_ptr<Directory>> Directory::GetDirectory(const std::string& name) {
  auto item = GetItem(name);
  if (!item.has_value()) return item.error();
  const uint32_t flags = (*item)->GetMetadata().flags.get();
  if ((flags & kLink) || !(flags & kDirectory)) return OrvelError::kNotADirectory;
  return std::dynamic_pointer_cast<Directory>(*item);
}

Result<std::shared_ptr<File>> Directory::GetFile(const std::string& name) {
  auto item = GetItem(name);
  if (!item.has_value()) return item.error();
  const uint32_t flags = (*item)->GetMetadata().flags.get();
  if (flags & (kLink | kDirectory)) return OrvelError::kNotAFile;
  return std::dynamic_pointer_cast<File>(*item);
}

DirectoryItemsIterator Directory::begin() { return DirectoryItemsIterator::Begin(shared_from_this()); }

DirectoryItemsIterator Directory::end() { return DirectoryItemsIterator(shared_from_this(), nullptr); }

uint64_t Directory::size() {
  auto last = end();
  uint64_t count = 0;
  for (auto it = begin(); it != last; ++it) ++count;
  return count;
}

void EnteredDirectories::Enter(const Directory& directory) {
  if (!root_blocks_.insert(directory.root_block()->BlockNumber()).second)
    throw OrvelException(OrvelError::kDirectoryCorrupted);
}

}  // namespace orvel
