/*
 * Lays out the directory trees of one quota: its root directory, two shadow directories, and the
 * subdirectories and file data below them. LayoutDirectory sorts the entries, splits them into
 * leaf blocks, adds upper levels, allocates block numbers and records the result in the Image. It
 * then calls LayoutEntry, which places file data or calls LayoutDirectory again, and encodes its
 * own blocks last, because their records hold block numbers and hashes found below. The Image's
 * vectors grow during that recursion, so their elements are looked up again by index afterwards.
 */
#include "support/quota_trees.h"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include "support/big_endian_bytes.h"
#include "support/file_contents.h"
#include "support/item_record.h"
#include "support/orvel_layout.h"
#include "support/trie_block.h"

namespace testimage {
namespace {

namespace im = layout::item_metadata;
namespace bl = layout::block_list;

constexpr uint32_t kDeviceBlockShift = 12;

void Require(bool condition, const std::string& what) {
  if (!condition) throw std::invalid_argument("testimage: " + what);
}

bool IsProperPrefix(std::string_view prefix, std::string_view name) {
  return prefix.size() < name.size() && name.substr(0, prefix.size()) == prefix;
}

// An empty list means no restriction, so it overlaps everything. Ranges are half-open: one that
// starts at 4096 does not overlap offset 0 with length 4096.
bool Overlaps(const std::vector<ByteRange>& ranges, uint64_t offset, uint64_t length) {
  if (ranges.empty()) return true;
  return std::any_of(ranges.begin(), ranges.end(), [&](const ByteRange& range) {
    return range.offset < offset + length && offset < range.offset + range.length;
  });
}

// One entry of a directory being laid out, in folded-name order.
struct Item {
  // Points into the caller's plan, which must outlive the item.
  const EntryPlan* plan = nullptr;
  std::string folded{};
  uint32_t category = 0;
  uint32_t size_on_disk = 0;
  uint64_t chunk = 0;
  size_t entry = 0;                 // in Image::entries, once created
};

// A directory block of the directory being laid out, before it has a number.
struct TreeBlock {
  uint32_t level = 0;
  std::string first{};              // the separator routing to it from the top
  size_t begin = 0, end = 0;        // leaf level: its items
  std::vector<size_t> children{};   // upper level: in separator order
};

// One instance lays out the root and both shadow directories, so a child quota may be named just
// once across the three.
class QuotaTreeBuilder {
 public:
  QuotaTreeBuilder(Image& image, BlockWriter& writer, const QuotaTreesPlan& plan,
                   AreaBlockAllocator& allocator, const ClaimBlocks& claim)
      : image_(image),
        writer_(writer),
        plan_(plan),
        allocator_(allocator),
        claim_(claim),
        area_(image.quotas.at(static_cast<size_t>(plan.quota))),
        log2_(area_.log2_block_size) {}

  // The naming entry and the path come from the parent quota's build. Without them the path
  // becomes "(quota 3)" for quota 3 and, except in quota 0, no entry below is marked resolvable.
  void Build() {
    QuotaContents& contents = image_.contents.at(static_cast<size_t>(plan_.quota));
    int naming_entry = -1;
    for (size_t i = 0; i < image_.entries.size(); ++i) {
      if (image_.entries[i].child_quota == plan_.quota) naming_entry = static_cast<int>(i);
    }
    if (contents.path.empty()) contents.path = "(quota " + std::to_string(plan_.quota) + ")";
    const std::string root_path = contents.path;
    const bool resolvable =
        plan_.quota == 0 ||
        (naming_entry >= 0 && image_.entries[static_cast<size_t>(naming_entry)].resolvable);

    const int root = LayoutDirectory(*plan_.root_directory, plan_.directory_blocks[0], root_path,
                                     DirectoryRole::kRoot, naming_entry, resolvable);
    image_.contents[static_cast<size_t>(plan_.quota)].root_directory = root;
    if (naming_entry >= 0) image_.entries[static_cast<size_t>(naming_entry)].directory = root;

    const std::string base = root_path == "/" ? "" : root_path;
    // directory_blocks[0] belongs to the root, so shadow k takes k + 1. Passing false for
    // `resolvable` keeps the entries below a shadow directory from being marked resolvable.
    for (size_t k = 0; k < 2; ++k) {
      const int shadow = LayoutDirectory(
          (*plan_.shadow_directories)[k], plan_.directory_blocks[k + 1],
          base + "/.shadow_dir_" + std::to_string(k + 1),
          k == 0 ? DirectoryRole::kShadow1 : DirectoryRole::kShadow2, -1, false);
      image_.contents[static_cast<size_t>(plan_.quota)].shadow_directories[k] = shadow;
    }
  }

 private:
  AreaBlockInfo AreaBlock(uint32_t area_block, uint32_t log2_size) const {
    const uint32_t device_block = area_.DeviceBlock(area_block);
    return {area_block, {device_block, log2_size, image_.IvValue(area_, device_block)}};
  }

  // The claim comes first, so one that throws leaves the block unwritten.
  void WriteMetadata(const AreaBlockInfo& block, std::vector<uint8_t> bytes, const std::string& what) {
    claim_(block.location.device_block, block.location.log2_size, what);
    writer_.WriteMetadataBlock(block.location.device_block, block.location.log2_size,
                               block.location.iv_value, std::move(bytes));
  }

  std::vector<Item> PrepareItems(const DirectoryPlan& plan, const std::string& path) const {
    std::vector<Item> items;
    for (const EntryPlan& entry : plan.entries) {
      const std::string where = path + ": entry \"" + entry.name + "\"";
      Require(entry.name.size() <= im::kMaxNameLength, where + " is longer than 255 bytes");
      Require(entry.name.find('\0') == std::string::npos && entry.name.find('/') == std::string::npos,
              where + " holds a zero byte or a slash");
      Item item{.plan = &entry, .folded = FoldName(entry.name)};
      // Directory and quota entries skip this and keep category 0 and size 0, the values
      // DataPartLength gets for them below.
      if (entry.kind == EntryKind::kFile || entry.kind == EntryKind::kLink) {
        if (entry.category == kAutoCategory) {
          item.category = AutoDataCategory(entry.size, entry.name.size(), log2_);
        } else {
          Require(entry.category >= 0 && entry.category < static_cast<int>(kDataCategoryCount),
                  where + " has no data category 0 to 4");
          item.category = static_cast<uint32_t>(entry.category);
        }
        const uint64_t on_disk =
            entry.size_on_disk ? *entry.size_on_disk : DefaultSizeOnDisk(item.category, entry.size, log2_);
        Require(on_disk <= UINT32_MAX, where + ": its size on disk exceeds 32 bits");
        item.size_on_disk = static_cast<uint32_t>(on_disk);
      }
      item.chunk = RecordChunkLength(entry.name.size(), DataPartLength(item.category, item.size_on_disk, log2_));
      Require(item.chunk <= LargestRecordChunk(log2_),
              where + ": its record of " + std::to_string(item.chunk) + " bytes does not fit a directory block");
      items.push_back(std::move(item));
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.folded < b.folded; });
    // Sorting puts equal folded names side by side, so comparing neighbours finds them. Lookup
    // goes by the folded name and could not tell two such entries apart.
    for (size_t i = 1; i < items.size(); ++i) {
      Require(items[i - 1].folded != items[i].folded,
              path + ": entries \"" + items[i - 1].plan->name + "\" and \"" + items[i].plan->name +
                  "\" fold to one name");
    }
    return items;
  }

  // Asks the real encoder, with zero-filled records of the planned length, so the split obeys the
  // same limits as the final encoding.
  bool LeafFits(const std::vector<Item>& items, size_t begin, size_t end) const {
    std::vector<LeafItem> leaf;
    for (size_t i = begin; i < end; ++i) leaf.push_back({items[i].folded, std::vector<uint8_t>(items[i].chunk)});
    return EncodeLeafBlock(log2_, leaf).has_value();
  }

  // Routes of an upper-level block: its first child under the empty path.
  static std::vector<UpperRoute> Routes(const std::vector<TreeBlock>& blocks, const std::vector<size_t>& children,
                                        const std::vector<uint32_t>& numbers) {
    std::vector<UpperRoute> routes;
    for (size_t i = 0; i < children.size(); ++i) {
      // An empty `numbers` means the blocks are not numbered yet: UpperFits only asks whether the
      // routes fit, so the number it passes does not end up in the image.
      routes.push_back({i == 0 ? std::string() : blocks[children[i]].first,
                        numbers.empty() ? 0xFFFFFFFFu : numbers[children[i]]});
    }
    return routes;
  }

  std::vector<TreeBlock> SplitLeaves(const DirectoryPlan& plan, const std::vector<Item>& items,
                                     const std::string& path) const {
    std::vector<TreeBlock> leaves;
    // Explicit separators cut where they say: n of them give n + 1 leaves, some possibly empty.
    // With "g" and "p", the names a, g and z land in leaves 0, 1 and 2. Prefixes are not checked
    // here; LayoutDirectory later records which names a lookup misses.
    if (!plan.separators.empty()) {
      std::vector<std::string> separators;
      for (const std::string& separator : plan.separators) {
        separators.push_back(FoldName(separator));
        Require(!separators.back().empty(), path + ": an explicit separator is empty");
        Require(separators.size() == 1 || separators[separators.size() - 2] < separators.back(),
                path + ": explicit separators must be strictly ascending");
      }
      size_t begin = 0;
      for (size_t i = 0; i <= separators.size(); ++i) {
        size_t end = begin;
        while (end < items.size() && (i == separators.size() || items[end].folded < separators[i])) ++end;
        leaves.push_back({.level = 0, .first = i == 0 ? std::string() : separators[i - 1], .begin = begin, .end = end});
        Require(LeafFits(items, begin, end), path + ": leaf block " + std::to_string(i) + " overflows");
        begin = end;
      }
      return leaves;
    }
    size_t begin = 0;
    // Runs at least once, so an empty directory still gets one empty leaf.
    do {
      size_t end = begin;
      while (end < items.size() && (plan.max_entries_per_block == 0 || end - begin < plan.max_entries_per_block) &&
             LeafFits(items, begin, end + 1)) {
        ++end;
      }
      Require(end > begin || items.empty(), path + ": a record does not fit a directory block");
      // A name of this block that is a proper prefix of the next block's first
      // name would be routed to the next block: move such names along, or,
      // when that would empty the block, take the names they prefix in. The
      // empty name stays, it stops at the first (empty) separator.
      const size_t filled = end;
      // Gives the first item from `begin` on that is a proper prefix of items[last], or `last`
      // when there is none. Checking against the next block's first name is enough: in sorted
      // order, a name that prefixes a later separator also prefixes those in between.
      auto prefix_of_next = [&](size_t last) {
        for (size_t i = begin; i < last; ++i) {
          if (!items[i].folded.empty() && IsProperPrefix(items[i].folded, items[last].folded)) return i;
        }
        return last;
      };
      while (end < items.size() && end > begin && prefix_of_next(end) != end) end = prefix_of_next(end);
      // Moving back can use up the block. With b, ba and bab and room for two, `end` drops from 2
      // to 0, because b prefixes bab; restarted at 2, it grows to 3 and the three names share the
      // leaf. This may exceed max_entries_per_block, as just the encoded size is tested again.
      if (end == begin && !items.empty()) {
        end = filled;
        while (end < items.size() && prefix_of_next(end) != end) ++end;
        Require(LeafFits(items, begin, end), path + ": no split keeps every name reachable");
      }
      leaves.push_back({.level = 0, .first = begin == 0 ? std::string() : items[begin].folded,
                        .begin = begin, .end = end});
      begin = end;
    } while (begin < items.size());
    return leaves;
  }

  bool UpperFits(const std::vector<TreeBlock>& blocks, const std::vector<size_t>& level, size_t begin,
                 size_t end) const {
    const std::vector<size_t> children(level.begin() + static_cast<std::ptrdiff_t>(begin),
                                       level.begin() + static_cast<std::ptrdiff_t>(end));
    return EncodeUpperBlock(log2_, Routes(blocks, children, {})).has_value();
  }

  // Groups one level's blocks under upper-level blocks: as many blocks as
  // filling each one gives, then the children spread evenly over them.
  std::vector<size_t> GroupLevel(const DirectoryPlan& plan, const std::vector<TreeBlock>& blocks,
                                 const std::vector<size_t>& level) const {
    const size_t most = plan.max_children_per_block;
    std::vector<size_t> starts;
    for (size_t begin = 0; begin < level.size();) {
      size_t end = begin + 1;
      while (end < level.size() && (most == 0 || end - begin < most) && UpperFits(blocks, level, begin, end + 1)) ++end;
      starts.push_back(begin);
      begin = end;
    }
    // Filling can leave a short last block: ten children, at most four to a block, start at 0, 4
    // and 8, while the even spread starts at 0, 3 and 6. Separators differ in length, so an even
    // group may not fit; then the filled grouping is kept.
    std::vector<size_t> even;
    for (size_t g = 0; g < starts.size(); ++g) even.push_back(g * level.size() / starts.size());
    for (size_t g = 0; g < even.size(); ++g) {
      const size_t end = g + 1 < even.size() ? even[g + 1] : level.size();
      if ((most != 0 && end - even[g] > most) || !UpperFits(blocks, level, even[g], end)) return starts;
    }
    return even;
  }

  // Adds the upper levels above the leaves; returns the root's index.
  size_t AddUpperLevels(const DirectoryPlan& plan, std::vector<TreeBlock>& blocks, const std::string& path) const {
    Require(plan.max_children_per_block != 1, path + ": an upper-level block needs room for 2 children");
    std::vector<size_t> level(blocks.size());
    for (size_t i = 0; i < level.size(); ++i) level[i] = i;
    while (level.size() > 1) {
      const std::vector<size_t> starts = GroupLevel(plan, blocks, level);
      // Each round must shorten the level, or the climb to a single root would not end. A lone
      // leaf skips the loop and is itself the root.
      Require(starts.size() < level.size(), path + ": upper-level blocks hold fewer than 2 children");
      std::vector<size_t> upper;
      for (size_t g = 0; g < starts.size(); ++g) {
        const size_t end = g + 1 < starts.size() ? starts[g + 1] : level.size();
        // The new block inherits its first child's separator for use one level up; inside the
        // block, Routes replaces that separator with the empty string.
        TreeBlock block{.level = blocks[level[starts[g]]].level + 1, .first = blocks[level[starts[g]]].first};
        block.children.assign(level.begin() + static_cast<std::ptrdiff_t>(starts[g]),
                              level.begin() + static_cast<std::ptrdiff_t>(end));
        // Appending keeps the leaves at indexes 0 to leaf_count - 1, which LayoutDirectory relies
        // on.
        blocks.push_back(std::move(block));
        upper.push_back(blocks.size() - 1);
      }
      level = std::move(upper);
    }
    return level[0];
  }

  // The leaf-level block that the lookup of a folded name reaches: the
  // routing over the separators of each upper-level block on the way.
  static std::optional<size_t> Route(const std::vector<TreeBlock>& blocks, size_t root, std::string_view name) {
    size_t at = root;
    while (blocks[at].level > 0) {
      std::optional<size_t> candidate;
      const std::vector<size_t>& children = blocks[at].children;
      for (size_t i = 0; i < children.size(); ++i) {
        const std::string_view separator = i == 0 ? std::string_view() : std::string_view(blocks[children[i]].first);
        const size_t common = std::min(separator.size(), name.size());
        // Compares over the shorter length, so the name "g" passes the separator "ga" and is
        // routed there. An exact match ends the walk below: with the separators "", "g" and "ga",
        // the name "g" stops at "g".
        if (!separator.empty() && name.substr(0, common) < separator.substr(0, common)) break;
        candidate = children[i];
        if (separator.size() == name.size() && separator == name) break;
      }
      if (!candidate) return std::nullopt;
      at = *candidate;
    }
    return at;
  }

  // Returns the directory's index in image_.directories. `fixed_root` is the number of the root
  // block where the plan sets it; otherwise the allocator supplies that one too.
  int LayoutDirectory(const DirectoryPlan& plan, std::optional<uint32_t> fixed_root, const std::string& path,
                      DirectoryRole role, int naming_entry, bool resolvable) {
    std::vector<Item> items = PrepareItems(plan, path);
    std::vector<TreeBlock> blocks = SplitLeaves(plan, items, path);
    const size_t leaf_count = blocks.size();
    const size_t root = AddUpperLevels(plan, blocks, path);

    // Numbers: the root first, then level by level from the top.
    std::vector<size_t> order{root};
    // Holds the parent's position in `order`, not its index in `blocks`. The walk is
    // breadth-first, and `order` grows while it is read, so it is accessed by index.
    std::vector<int> parent_of(blocks.size(), -1);
    for (size_t i = 0; i < order.size(); ++i) {
      for (size_t child : blocks[order[i]].children) {
        parent_of[child] = static_cast<int>(i);
        order.push_back(child);
      }
    }
    std::vector<uint32_t> numbers(blocks.size());
    std::vector<size_t> position(blocks.size());
    for (size_t i = 0; i < order.size(); ++i) {
      numbers[order[i]] = (i == 0 && fixed_root) ? *fixed_root : allocator_.Allocate(1);
      position[order[i]] = i;
    }

    // Pushing this directory before its subdirectories are laid out keeps the index valid, since
    // the recursion appends after it.
    const int index = static_cast<int>(image_.directories.size());
    {
      DirectoryInfo info{.path = path, .quota = plan_.quota, .role = role, .entry = naming_entry};
      for (size_t i = 0; i < order.size(); ++i) {
        const TreeBlock& block = blocks[order[i]];
        const bool first_child =
            parent_of[order[i]] < 0 || blocks[order[static_cast<size_t>(parent_of[order[i]])]].children[0] == order[i];
        info.blocks.push_back({.block = AreaBlock(numbers[order[i]], log2_),
                               .level = block.level,
                               .parent = parent_of[order[i]],
                               .separator = first_child ? std::string() : block.first});
      }
      image_.directories.push_back(std::move(info));
    }

    // Entries, in order, each with the leaf block that holds it.
    const std::string base = path == "/" ? "" : path;
    // This directory's entries are registered before any subdirectory is laid out, so they sit
    // next to each other in image_.entries.
    for (size_t leaf = 0; leaf < leaf_count; ++leaf) {
      for (size_t i = blocks[leaf].begin; i < blocks[leaf].end; ++i) {
        Item& item = items[i];
        const std::optional<size_t> reached = Route(blocks, root, item.folded);
        EntryInfo entry{.path = base + "/" + item.plan->name,
                        .name = item.plan->name,
                        .kind = item.plan->kind,
                        .quota = plan_.quota,
                        .parent = index,
                        .size = item.plan->size,
                        .size_on_disk = item.size_on_disk,
                        .category = item.category,
                        .content_seed = item.plan->content_seed,
                        .zero_contents = item.plan->zero_contents,
                        .leaf_block = position[leaf],
                        .found_by_lookup = reached == leaf};
        // Being unreachable passes down: if a directory's own entry cannot be resolved, neither
        // can the entries beneath it.
        entry.resolvable = resolvable && entry.found_by_lookup;
        if (item.plan->kind == EntryKind::kDirectory || item.plan->kind == EntryKind::kQuota) {
          entry.size = 0;
          entry.content_seed = 0;
        }
        item.entry = image_.entries.size();
        image_.entries.push_back(std::move(entry));
        DirectoryInfo& info = image_.directories[static_cast<size_t>(index)];
        info.blocks[position[leaf]].entries.push_back(item.entry);
        info.listing.push_back(item.entry);
        info.names.push_back(item.plan->name);
      }
    }

    // What each entry's record points at; subdirectories are laid out here.
    std::vector<ItemRecord> records;
    // Must come before the blocks are encoded, as a record holds its subdirectory's root block
    // number or its data's hashes. Records keep the order of `items`, which the leaf loop below
    // indexes.
    for (Item& item : items) records.push_back(LayoutEntry(item));

    const uint32_t leaf_flags = plan.leaf_block_flags.value_or(DefaultDirectoryBlockFlags(DirectoryLevel::kLeaf));
    const uint32_t upper_flags = plan.upper_block_flags.value_or(DefaultDirectoryBlockFlags(DirectoryLevel::kUpper));
    for (size_t b = 0; b < blocks.size(); ++b) {
      const AreaBlockInfo where = image_.directories[static_cast<size_t>(index)].blocks[position[b]].block;
      std::optional<EncodedDirectoryBlock> encoded;
      if (blocks[b].level == 0) {
        std::vector<LeafItem> leaf;
        for (size_t i = blocks[b].begin; i < blocks[b].end; ++i) {
          std::vector<uint8_t> record = EncodeItemRecord(records[i]);
          // Patches change the encoded bytes; the sizes, category and flags kept in the Image stay
          // as planned.
          ApplyPatches(record, items[i].plan->record_patches);
          leaf.push_back({items[i].folded, std::move(record)});
        }
        encoded = EncodeLeafBlock(log2_, leaf, leaf_flags);
        Require(encoded.has_value(), path + ": a leaf-level block overflows");
        for (size_t i = blocks[b].begin; i < blocks[b].end; ++i) {
          image_.entries[items[i].entry].record = {
              .block = where,
              .offset = encoded->record_offsets[i - blocks[b].begin],
              .chunk_length = leaf[i - blocks[b].begin].record.size()};
        }
      } else {
        encoded = EncodeUpperBlock(log2_, Routes(blocks, blocks[b].children, numbers), upper_flags);
        Require(encoded.has_value(), path + ": an upper-level block overflows");
      }
      // A directory that is not written still gets block numbers and its place in the Image, but
      // its blocks are neither claimed nor written.
      if (plan.written) WriteMetadata(where, std::move(encoded->bytes), "directory block of " + path);
    }
    return index;
  }

  ItemRecord LayoutEntry(const Item& item) {
    const EntryPlan& plan = *item.plan;
    EntryInfo& entry = image_.entries[item.entry];
    ItemRecord record{.data_category = static_cast<uint8_t>(item.category), .name = plan.name};
    switch (plan.kind) {
      case EntryKind::kFile:
      case EntryKind::kLink:
        record.flags = (plan.kind == EntryKind::kLink ? im::kLink : 0) |
                       (plan.unencrypted_data ? im::kUnencryptedData : 0);
        record.size = plan.size;
        record.size_on_disk = item.size_on_disk;
        LayoutFileData(item, record);
        break;
      case EntryKind::kDirectory: {
        record.flags = im::kDirectory;
        // Copied because LayoutDirectory appends to image_.entries, which may move the elements
        // and leave `entry` dangling. After the call the entry is reached by index again.
        const std::string path = entry.path;
        const bool resolvable = entry.resolvable;
        const int directory = LayoutDirectory(plan.directory, std::nullopt, path, DirectoryRole::kSubdirectory,
                                              static_cast<int>(item.entry), resolvable);
        image_.entries[item.entry].directory = directory;
        // blocks[0] is the subdirectory's root block, since `order` starts with the root.
        record.block = image_.directories[static_cast<size_t>(directory)].blocks[0].block.area_block;
        break;
      }
      case EntryKind::kQuota: {
        Require(plan.quota < plan_.children.size(),
                entry.path + ": quota entry names child " + std::to_string(plan.quota) + " of " +
                    std::to_string(plan_.children.size()));
        const ChildQuotaRef& child = plan_.children[plan.quota];
        Require(quotas_named_.insert(child.index).second, entry.path + ": a child quota is named twice");
        record.flags = im::kDirectory | im::kQuota | (child.log2_block_size == 13 ? im::kBlockSizeCode8K : 0);
        record.block = child.parent_area_block;
        // The child's own build searches for this number to find its naming entry, and takes the
        // path set below.
        entry.child_quota = child.index;
        image_.contents.at(static_cast<size_t>(child.index)).path = entry.path;
        break;
      }
    }
    // An explicit value replaces the computed flags as a whole, including the bits for the kind.
    // The data has been laid out by then and does not depend on it.
    if (plan.flags) record.flags = *plan.flags;
    image_.entries[item.entry].flags = record.flags;
    return record;
  }

  void LayoutFileData(const Item& item, ItemRecord& record) {
    const EntryPlan& plan = *item.plan;
    const uint32_t size = plan.size;
    const uint32_t on_disk = item.size_on_disk;
    // Category 0 keeps its data in the record and allocates no blocks. With size 10 and 16 bytes
    // on disk, 10 bytes of contents are followed by 6 zeros; a size on disk below the size cuts
    // the contents short.
    if (item.category == 0) {
      const uint32_t stored = std::min(size, on_disk);
      std::vector<uint8_t> inline_data =
          plan.zero_contents ? std::vector<uint8_t>(stored) : FileContents(plan.content_seed, stored);
      inline_data.resize(on_disk);
      record.inline_data = std::move(inline_data);
      return;
    }
    EntryInfo& entry = image_.entries[item.entry];
    const uint32_t unit_log2 = UnitSizeLog2(item.category, log2_);
    const uint32_t unit_blocks = 1u << (unit_log2 - log2_);
    // Rounds up, with 0 handled apart because on_disk - 1 would wrap around. With 4096-byte units,
    // 8193 bytes give (8192 >> 12) + 1 = 3 units.
    const uint64_t units = on_disk == 0 ? 0 : (uint64_t{on_disk - 1} >> unit_log2) + 1;
    const bool grouped = item.category >= 3;
    // A piece is what one unit or group entry describes: a single unit, or a group of units in
    // categories 3 and 4. The last may be short: if a group were 4 units, 10 units would make
    // pieces of 4, 4 and 2.
    const uint64_t per_piece = grouped ? bl::kUnitsPerGroup : 1;
    const uint64_t pieces = (units + per_piece - 1) / per_piece;

    std::vector<uint32_t> indirect;
    // Indirect blocks are allocated ahead of the data, whether or not the data is scattered.
    // Moving this would change the block numbers of both.
    if (item.category == 4) {
      const uint64_t count = RecordListEntries(4, on_disk, log2_);
      for (uint64_t i = 0; i < count; ++i) indirect.push_back(allocator_.Allocate(1));
    }
    // First area block of every unit.
    std::vector<uint32_t> unit_block(units);
    auto piece_units = [&](uint64_t piece) { return std::min(per_piece, units - piece * per_piece); };
    if (!plan.scattered && units > 0) {
      const uint32_t start = allocator_.Allocate(static_cast<uint32_t>(units * unit_blocks));
      for (uint64_t j = 0; j < units; ++j) unit_block[j] = start + static_cast<uint32_t>(j * unit_blocks);
    } else {
      // Pieces are allocated last to first, so the order of allocation runs against the file's.
      // Units within a piece stay consecutive, because a group entry names just its first block.
      // With no units there are no pieces and nothing is allocated.
      for (uint64_t piece = pieces; piece-- > 0;) {
        const uint32_t start = allocator_.Allocate(static_cast<uint32_t>(piece_units(piece) * unit_blocks));
        for (uint64_t k = 0; k < piece_units(piece); ++k) {
          unit_block[piece * per_piece + k] = start + static_cast<uint32_t>(k * unit_blocks);
        }
      }
    }

    // A unit that is not written keeps its initial digest, which still goes into the list entries.
    std::vector<Sha1Digest> hashes(units);
    for (uint64_t j = 0; j < units; ++j) {
      const uint64_t offset = j << unit_log2;
      const uint32_t device_block = area_.DeviceBlock(unit_block[j]);
      // Units wholly past the file's size keep their blocks but get data_size 0: with size 5000
      // and three 4096-byte units, the sizes are 4096, 904 and 0.
      DataUnitInfo unit{.file_offset = offset,
                        .area_block = unit_block[j],
                        .location = {device_block, unit_log2, image_.IvValue(area_, device_block)},
                        .data_size = offset < size ? static_cast<uint32_t>(std::min<uint64_t>(size - offset, uint64_t{1} << unit_log2)) : 0,
                        .encrypted = !plan.unencrypted_data};
      // Claimed even if the unit ends up unwritten, unlike the blocks of an unwritten directory.
      claim_(device_block, unit_log2, "data of " + entry.path);
      unit.written = unit.data_size > 0 && Overlaps(plan.written_only, offset, unit.data_size);
      if (unit.written && plan.zero_contents) {
        // Zero contents are hashed but not written, so the hash holds only if the device reads as
        // zeros there. Encrypted zeros would be other bytes, hence the refusal for encrypted units
        // when the image has a key.
        Require(!unit.encrypted || !image_.keys.image_key, entry.path + ": zero contents are stored as plaintext only");
        hashes[j] = Sha1(std::vector<uint8_t>(writer_.SectorAligned(unit.data_size)));
      } else if (unit.written) {
        hashes[j] = writer_.WriteDataBlock(device_block, unit.location.iv_value,
                                           FileContentsAt(plan.content_seed, offset, unit.data_size), unit.encrypted);
      }
      image_.entries[item.entry].units.push_back(unit);
    }

    if (!grouped) {
      for (uint64_t j = 0; j < units; ++j) record.list.push_back(UnitEntry(unit_block[j], hashes[j]));
      return;
    }
    std::vector<std::vector<uint8_t>> groups;
    for (uint64_t g = 0; g < pieces; ++g) {
      // An entry combines the group's first block with the hashes of its units; piece_units(g)
      // keeps the last group from reading past `hashes`.
      groups.push_back(GroupEntry(unit_block[g * per_piece],
                                  std::span(hashes).subspan(g * per_piece, piece_units(g))));
    }
    if (item.category == 3) {
      record.list = std::move(groups);
      return;
    }
    // Groups fill the indirect blocks in order: at 10 to a block, 23 groups take 3 blocks holding
    // 10, 10 and 3. The loop goes by `indirect`, so the count from RecordListEntries must cover
    // the groups. The record then lists the indirect blocks instead of the groups.
    const size_t per_block = IndirectEntriesPerBlock(log2_);
    for (size_t i = 0; i < indirect.size(); ++i) {
      std::vector<uint8_t> block(size_t{1} << log2_);
      for (size_t g = i * per_block; g < std::min(groups.size(), (i + 1) * per_block); ++g) {
        const size_t at = bl::kIndirectFirstEntry + bl::kGroupEntrySize * (g - i * per_block);
        CheckField(block.size(), at, groups[g].size());
        std::copy(groups[g].begin(), groups[g].end(), block.begin() + static_cast<std::ptrdiff_t>(at));
      }
      const AreaBlockInfo where = AreaBlock(indirect[i], log2_);
      WriteMetadata(where, std::move(block), "indirect block of " + image_.entries[item.entry].path);
      image_.entries[item.entry].indirect_blocks.push_back(where);
      record.list.push_back(IndirectEntry(indirect[i]));
    }
  }

  Image& image_;
  BlockWriter& writer_;
  const QuotaTreesPlan& plan_;
  AreaBlockAllocator& allocator_;
  const ClaimBlocks& claim_;
  // Declared ahead of log2_, which is initialized from it: members are initialized in declaration
  // order.
  const AreaInfo area_;
  const uint32_t log2_;
  std::set<int> quotas_named_;
};

}  // namespace

// plan.quota must be an index into both image.quotas and image.contents. Build a parent quota
// before its children, because a child reads its path and naming entry from the Image when its own
// build starts.
void BuildQuotaTrees(Image& image, BlockWriter& writer, const QuotaTreesPlan& plan,
                     AreaBlockAllocator& allocator, const ClaimBlocks& claim) {
  QuotaTreeBuilder(image, writer, plan, allocator, claim).Build();
}

}  // namespace testimage
