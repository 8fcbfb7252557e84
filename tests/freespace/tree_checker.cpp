/*
 * Decodes the allocator's tree blocks from their raw bytes and reports broken rules as lines of
 * text, without using the tree classes under test. AllocatorChecker::Check goes down the EPTree
 * from the allocator block level by level, and the level-1 entries it collects give the FTrees
 * blocks and their key ranges. WalkTree decodes one tree of a block, and CheckNodeAllocator
 * compares the nodes reached with the free-run list. Check also keeps the blocks it loaded, and
 * Snapshot copies those, so Check must run first.
 */
#include "tree_checker.h"

#include <algorithm>
#include <bitset>
#include <set>

#include "storage/orvel_error.h"
#include "support/big_endian_bytes.h"

namespace orvel::freespace_test {

namespace {

namespace tn = testimage::layout::tree_nodes;
namespace ph = testimage::layout::ptree_header;
namespace in = testimage::layout::inner_node;
namespace fl = testimage::layout::ftree_leaf;
namespace rl = testimage::layout::rtree_leaf;
namespace eb = testimage::layout::eptree_block;
namespace ah = testimage::layout::allocator_header;
using testimage::GetBe16;
using testimage::GetBe32;
using testimage::TreeBlockKind;

std::string Text(uint64_t value) { return std::to_string(value); }

uint32_t Log2Of(std::size_t size) { return size == 8192 ? 13 : 12; }

// Walks one tree inside one block. Each tree gets its own Walker, so a node shared by two trees
// does not show here but in CheckNodeAllocator.
class Walker {
 public:
  Walker(std::span<const uint8_t> block, LeafKind kind, uint16_t height, const std::string& where,
         std::vector<std::string>& problems)
      : block_(block),
        kind_(kind),
        height_(height),
        where_(where),
        problems_(problems),
        area_offset_(testimage::TreeBlockNodeAreaOffset(Kind())),
        nodes_count_(testimage::TreeBlockNodeCount(Kind(), Log2Of(block.size()))) {}

  // Keys below this node must lie in [low, high); the bounds have 64 bits so that high can be
  // 2^32, one past the largest key. Depth counts from 0 at the root, and a tree of height 0 is a
  // single leaf.
  void Walk(uint32_t offset, uint16_t depth, uint64_t low, uint64_t high, CheckedTree& tree) {
    // The test against area_offset_ comes first because the unsigned subtractions after it would
    // wrap for a smaller offset.
    if (offset < area_offset_ || (offset - area_offset_) % tn::kNodeSize != 0 ||
        (offset - area_offset_) / tn::kNodeSize >= nodes_count_) {
      Problem("node offset " + Text(offset) + " outside the node area");
      return;
    }
    const uint32_t index = static_cast<uint32_t>((offset - area_offset_) / tn::kNodeSize);
    if (depth > 4 || reached_.test(index)) {
      Problem("node " + Text(index) + " reached twice");
      return;
    }
    // Marked before the descent, so a child offset that leads back to an ancestor ends the
    // recursion.
    reached_.set(index);
    tree.nodes.push_back(index);
    if (depth == height_) {
      WalkLeaf(offset, low, high, tree);
      return;
    }
    // The first element is a filler that makes keys[i] the separator left of child i; child 0 has
    // no separator and starts at the node's own low.
    std::vector<uint32_t> keys{0};
    const std::size_t children = CountSlots(offset + in::kKeys, in::kMaxKeys, 0) + 1;
    for (std::size_t i = 1; i < children; ++i) keys.push_back(GetBe32(block_, offset + in::kKeys + 4 * (i - 1)));
    for (std::size_t i = 1; i < children; ++i) {
      if (keys[i] < low || keys[i] >= high) Problem("separator " + Text(keys[i]) + " outside its node's range");
      if (i > 1 && keys[i] <= keys[i - 1]) Problem("separators not ascending at " + Text(keys[i]));
    }
    // Separators 40 and 90 in a node of range [0, 200) give the children [0, 40), [40, 90) and
    // [90, 200). Going left to right also brings the entries out in key order, which WalkLeaf
    // checks.
    for (std::size_t i = 0; i < children; ++i) {
      const uint64_t child_low = i == 0 ? low : keys[i];
      const uint64_t child_high = i + 1 < children ? keys[i + 1] : high;
      Walk(GetBe16(block_, offset + in::kChildren + 2 * i), static_cast<uint16_t>(depth + 1), child_low, child_high,
           tree);
    }
  }

 private:
  TreeBlockKind Kind() const { return kind_ == LeafKind::kFTree ? TreeBlockKind::kFTrees : TreeBlockKind::kEPTree; }
  void Problem(const std::string& text) { problems_.push_back(where_ + ": " + text); }

  // The leading non-zero 32-bit slots after the first `first` ones, and the zeroes after them.
  std::size_t CountSlots(std::size_t at, std::size_t slots, std::size_t first) {
    // Leaves pass 1 because their first key may be 0, as in the entry {0 -> 2}, and a zero there
    // does not mean an empty slot. Inner nodes pass 0, so a zero separator ends their list.
    std::size_t count = first;
    while (count < slots && GetBe32(block_, at + 4 * count) != 0) ++count;
    for (std::size_t i = count; i < slots; ++i)
      if (GetBe32(block_, at + 4 * i) != 0) Problem("key slot after the end of a node is not zero");
    return count;
  }

  void WalkLeaf(uint32_t offset, uint64_t low, uint64_t high, CheckedTree& tree) {
    const std::size_t capacity = kind_ == LeafKind::kFTree ? fl::kCapacity : rl::kCapacity;
    const std::size_t count = std::max<std::size_t>(CountSlots(offset, capacity, 1), 1);
    for (std::size_t i = 0; i < count; ++i) {
      const uint32_t key = GetBe32(block_, offset + 4 * i);
      // An FTrees leaf packs four bits of length per entry into one word, the first entry lowest:
      // 0x52 gives entry 0 the value 2 and entry 1 the value 5, that is 3 and 6 units. An EPTree
      // leaf has a full 32-bit value per entry.
      const uint32_t value = kind_ == LeafKind::kFTree
                                 ? (GetBe32(block_, offset + fl::kLengthWord) >> (4 * i)) & 0xF
                                 : GetBe32(block_, offset + rl::kValues + 4 * i);
      if (key < low || key >= high) Problem("key " + Text(key) + " outside its leaf's range");
      if (!tree.entries.empty() && key <= tree.entries.back().key) Problem("keys not ascending at " + Text(key));
      tree.entries.push_back({key, value});
    }
  }

  std::span<const uint8_t> block_;
  // Must stay declared before area_offset_ and nodes_count_: members are initialised in order of
  // declaration, and both read it through Kind().
  LeafKind kind_;
  uint16_t height_;
  const std::string& where_;
  std::vector<std::string>& problems_;
  std::size_t area_offset_;
  uint32_t nodes_count_;
  std::bitset<256> reached_;
};

// The most units an extent may have. In class 0, eight blocks would make a class-1 unit, so seven
// is the limit; the largest class has none above it and takes 16, the most that a four-bit length
// plus one can say.
uint64_t UnitsLimit(std::size_t size_class) {
  if (size_class < 2) return 7;
  return size_class < testimage::kSizeClasses - 1 ? 15 : 16;
}

}  // namespace

// An empty tree, or one too high to walk, comes back without entries, so callers can go on with
// the rest of the block.
CheckedTree WalkTree(std::span<const uint8_t> block, LeafKind kind, std::size_t header_offset,
                     const std::string& where, std::vector<std::string>& problems, uint64_t low, uint64_t high) {
  CheckedTree tree;
  const uint16_t height = GetBe16(block, header_offset + ph::kHeight);
  const uint16_t items = GetBe16(block, header_offset + ph::kItemCount);
  if (GetBe16(block, header_offset + ph::kUnused) != 0) problems.push_back(where + ": unused header field set");
  if (items == 0) {
    if (height != 0) problems.push_back(where + ": empty tree of height " + Text(height));
    return tree;
  }
  if (height > 4) {
    problems.push_back(where + ": height " + Text(height));
    return tree;
  }
  Walker(block, kind, height, where, problems).Walk(GetBe16(block, header_offset + ph::kRootOffset), 0, low, high, tree);
  if (tree.entries.size() != items)
    problems.push_back(where + ": item count " + Text(items) + ", walk finds " + Text(tree.entries.size()));
  return tree;
}

// Each node of the block's area must be in one tree or in one free run, not in both and not in
// neither. The caller passes the nodes of all trees in the block together, since they share the
// area.
void CheckNodeAllocator(std::span<const uint8_t> block, TreeBlockKind kind, const std::vector<uint32_t>& reached,
                        const std::string& where, std::vector<std::string>& problems) {
  const uint32_t log2 = Log2Of(block.size());
  const std::size_t header = testimage::NodeAllocatorHeaderOffset(log2);
  const uint32_t nodes = testimage::TreeBlockNodeCount(kind, log2);
  const std::size_t area = testimage::TreeBlockNodeAreaOffset(kind);
  if (GetBe16(block, header + tn::kNodeAreaOffset) != area ||
      GetBe16(block, header + tn::kNodeAreaSize) != testimage::TreeBlockNodeAreaSize(kind, log2))
    problems.push_back(where + ": node area header changed");

  std::vector<bool> used(nodes, false);
  for (uint32_t index : reached) {
    if (index < nodes && used[index]) problems.push_back(where + ": node " + Text(index) + " in two trees");
    if (index < nodes) used[index] = true;
  }
  std::size_t free = 0;
  uint64_t previous_end = 0;
  bool first_run = true;
  // The list links runs by node index and ends with an index equal to nodes. The count of runs
  // stops a list that loops.
  for (uint32_t index = GetBe16(block, header + tn::kFirstFreeRun), runs = 0; index != nodes; ++runs) {
    if (index > nodes || runs > nodes) {
      problems.push_back(where + ": free-run list leaves the area");
      return;
    }
    const std::size_t record = area + tn::kNodeSize * index;
    const uint32_t length = GetBe16(block, record + tn::kRunLength);
    const uint32_t next = GetBe32(block, record + tn::kRunNext);
    if (length == 0 || index + length > nodes) {
      problems.push_back(where + ": run at " + Text(index) + " of length " + Text(length));
      return;
    }
    // previous_end is one past the last run, so equality is reported as well: after the run [3, 5)
    // a run at 5 would have to be part of it, and 6 is the lowest start allowed.
    if (!first_run && index <= previous_end)
      problems.push_back(where + ": run at " + Text(index) + " touches or overlaps the one before");
    for (uint32_t i = index; i < index + length; ++i) {
      if (used[i]) problems.push_back(where + ": node " + Text(i) + " both free and in a tree");
    }
    free += length;
    previous_end = index + length;
    first_run = false;
    index = next;
  }
  // A node in neither place makes the sum too small: 124 reached and none free of 125 means one is
  // lost.
  if (free + reached.size() != nodes)
    problems.push_back(where + ": " + Text(free) + " free and " + Text(reached.size()) + " reached of " + Text(nodes));
  if (GetBe16(block, header + tn::kNodesInUse) != reached.size())
    problems.push_back(where + ": nodes in use " + Text(GetBe16(block, header + tn::kNodesInUse)) + ", trees reach " +
                       Text(reached.size()));
}

CheckedAllocator AllocatorChecker::Check(FreeBlocksAllocator& allocator, bool ftrees) {
  CheckedAllocator result;
  auto& problems = result.problems;
  std::map<uint32_t, std::shared_ptr<Block>> held;
  // A block that does not load becomes a problem and a null pointer; the callers then skip it and
  // go on with the rest.
  auto load = [&](uint32_t number) -> std::shared_ptr<Block> {
    // A block held from the last check is the one the block cache gives for its number.
    if (auto kept = held_.find(number); kept != held_.end()) return held[number] = kept->second;
    try {
      auto block = allocator.LoadMetadataBlock(number, false);
      held[number] = block;
      return block;
    } catch (const OrvelException& e) {
      problems.push_back("block " + Text(number) + " does not load: " + e.what());
      return nullptr;
    }
  };

  const auto root = allocator.block()->Data();
  const std::size_t size = root.size();
  const uint32_t log2 = Log2Of(size);
  const std::size_t footer = testimage::EPTreeFooterOffset(log2);
  result.free_blocks_count = GetBe32(root, ah::kFreeBlocks);
  result.cache_first_block = GetBe32(root, ah::kCacheFirstBlock);
  result.cache_blocks_left = GetBe32(root, ah::kCacheBlocksLeft);
  result.levels = root[footer + eb::kLevel];
  if (GetBe32(root, footer + eb::kOwnBlock) != ah::kAllocatorAreaBlock) problems.push_back("root: own number");
  // The level steers the descent below and is the base for the level expected of each child, so a
  // bad one ends the check here.
  if (result.levels < 1 || result.levels > eb::kMaxLevels) {
    problems.push_back("root: level " + Text(result.levels));
    return result;
  }

  // The EPTree, level by level: each block's keys lie in the range its entry above gives it.
  struct Pending {
    uint32_t block;
    uint32_t level;
    uint64_t low;
    uint64_t high;
  };
  // Shared by the EPTree and FTrees passes and started with the allocator block, so a number met
  // again is reported and not walked a second time.
  std::set<uint32_t> seen{ah::kAllocatorAreaBlock};
  auto walk_eptree_block = [&](std::span<const uint8_t> bytes, const std::string& where, uint64_t low,
                               uint64_t high) {
    auto tree = WalkTree(bytes, LeafKind::kRTree, footer + eb::kTreeHeader, where, problems, low, high);
    CheckNodeAllocator(bytes, TreeBlockKind::kEPTree, tree.nodes, where, problems);
    return tree.entries;
  };
  std::vector<Pending> level{};
  {
    auto entries = walk_eptree_block(root, "root", 0, uint64_t{1} << 32);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const uint64_t high = i + 1 < entries.size() ? entries[i + 1].key : uint64_t{1} << 32;
      if (result.levels == 1) {
        result.level1.push_back(entries[i]);
      } else {
        level.push_back({entries[i].value, result.levels - 1, entries[i].key, high});
      }
    }
    if (result.levels > 1 && entries.empty()) problems.push_back("root above level 1 without entries");
  }
  // Each round visits one level from left to right and queues the next, so the level-1 entries are
  // collected in key order across blocks.
  while (!level.empty()) {
    std::vector<Pending> lower;
    for (const Pending& p : level) {
      const std::string where = "EPTree block " + Text(p.block);
      if (!seen.insert(p.block).second) {
        problems.push_back(where + " used twice");
        continue;
      }
      result.tree_blocks.push_back(p.block);
      auto block = load(p.block);
      if (!block) continue;
      const auto bytes = block->Data();
      if (GetBe32(bytes, footer + eb::kOwnBlock) != p.block) problems.push_back(where + ": own number");
      if (bytes[footer + eb::kLevel] != p.level) problems.push_back(where + ": level");
      // The bytes that hold the free-space counters in the allocator block must be zero in the
      // other EPTree blocks.
      for (std::size_t i = ah::kFreeBlocks; i < eb::kHeaderSize; ++i)
        if (bytes[i] != 0) problems.push_back(where + ": header byte " + Text(i) + " set");
      auto entries = walk_eptree_block(bytes, where, p.low, p.high);
      if (entries.empty()) problems.push_back(where + ": no entries");
      if (!entries.empty() && entries.front().key < p.low) problems.push_back(where + ": first key below its range");
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const uint64_t high = i + 1 < entries.size() ? entries[i + 1].key : p.high;
        if (p.level == 1) {
          result.level1.push_back(entries[i]);
        } else {
          lower.push_back({entries[i].value, p.level - 1, entries[i].key, high});
        }
      }
    }
    level = std::move(lower);
  }
  if (result.level1.empty() || result.level1.front() != CheckedEntry{0, ah::kFirstFTreesAreaBlock})
    problems.push_back("the first level-1 entry is not {0 -> 2}");

  // The FTrees blocks: each holds the extents that start in [its key, the next key).
  for (std::size_t i = 0; ftrees && i < result.level1.size(); ++i) {
    const uint32_t number = result.level1[i].value;
    const uint64_t low = result.level1[i].key;
    // The next key comes from the whole list, so a range may end at the first entry of another
    // level-1 block.
    const uint64_t high = i + 1 < result.level1.size() ? result.level1[i + 1].key : uint64_t{1} << 32;
    const std::string where = "FTrees block " + Text(number);
    if (!seen.insert(number).second) {
      problems.push_back(where + " used twice");
      continue;
    }
    result.tree_blocks.push_back(number);
    auto block = load(number);
    if (!block) continue;
    const auto bytes = block->Data();
    std::vector<uint32_t> nodes;
    for (std::size_t c = 0; c < testimage::kSizeClasses; ++c) {
      const std::string tree_where = where + " class " + Text(c);
      auto tree = WalkTree(bytes, LeafKind::kFTree, testimage::FTreeHeaderOffset(log2, c), tree_where, problems, low, high);
      nodes.insert(nodes.end(), tree.nodes.begin(), tree.nodes.end());
      const uint32_t unit = uint32_t{1} << testimage::kSizeClassShifts[c];
      for (const auto& entry : tree.entries) {
        if (entry.key % unit != 0) problems.push_back(tree_where + ": extent " + Text(entry.key) + " not aligned");
        if (entry.value + 1 > UnitsLimit(c)) problems.push_back(tree_where + ": extent " + Text(entry.key) + " too long");
        // Stored lengths are one less than the units: in class 1, with units of 8 blocks, key 8
        // and value 1 make the extent [8, 24).
        result.extents.push_back(FreeExtent{entry.key, (entry.value + 1) * unit, static_cast<uint16_t>(c)});
      }
    }
    CheckNodeAllocator(bytes, TreeBlockKind::kFTrees, nodes, where, problems);
  }

  // The extents were gathered block by block and class by class; once they are in order of start,
  // overlaps between classes show up between neighbours. Extents that merely touch are allowed.
  std::sort(result.extents.begin(), result.extents.end(),
            [](const FreeExtent& a, const FreeExtent& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < result.extents.size(); ++i) {
    if (uint64_t{result.extents[i - 1].start} + result.extents[i - 1].blocks_count > result.extents[i].start)
      problems.push_back("extent " + Text(result.extents[i].start) + " overlaps the one before");
  }
  for (uint32_t number : result.tree_blocks)
    if (number < ah::kFirstFTreesAreaBlock) problems.push_back("tree block " + Text(number));
  // Replaced at the end of a full pass, which drops blocks that left the trees. A check that
  // returned early keeps the old set.
  held_ = std::move(held);
  return result;
}

// The bytes are joined without block numbers or lengths, so two snapshots compare block for block
// when no Check ran between them. Blocks that the last Check did not reach are not covered.
void AllocatorChecker::Snapshot(FreeBlocksAllocator& allocator, std::vector<uint8_t>& bytes) const {
  bytes.clear();
  const auto root = allocator.block()->Data();
  bytes.insert(bytes.end(), root.begin(), root.end());
  for (const auto& [number, block] : held_) bytes.insert(bytes.end(), block->Data().begin(), block->Data().end());
}

}  // namespace orvel::freespace_test
