/*
 * Writes the free-space trees of one quota into an image. Free ranges are split into extents by
 * size class, the extents are shared out over FTrees blocks, and the key and number of each FTrees
 * block become the entries of an EPTree whose root sits in the allocator block. WriteAllocator
 * runs these steps in order: extents, FTrees block numbers, lower EPTree levels, root, then the
 * FTrees blocks. The Encode functions only build plaintext in memory, while Store and
 * RewriteTreeBlock touch the image. Broken plan rules throw std::invalid_argument, some after
 * earlier blocks have been written.
 */
#include "support/freespace_builder.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/big_endian_bytes.h"

namespace testimage {
namespace {

namespace tn = layout::tree_nodes;
namespace ph = layout::ptree_header;
namespace in = layout::inner_node;
namespace fl = layout::ftree_leaf;
namespace rl = layout::rtree_leaf;
namespace fb = layout::ftrees_block;
namespace eb = layout::eptree_block;
namespace alh = layout::allocator_header;

constexpr uint32_t kDeviceBlockShift = 12;
// The height limit of every tree inside a tree block.
constexpr uint16_t kMaxTreeHeight = 4;
// Class 6 extents are cut at multiples of 16 of its units.
constexpr uint64_t kLargestExtent = uint64_t{1} << 26;

void Require(bool condition, const std::string& what) {
  if (!condition) {
    throw std::invalid_argument("testimage: " + what);
  }
}

void CheckLog2Size(uint32_t log2_size) {
  Require(log2_size == 12 || log2_size == 13, "tree blocks are 4 KiB or 8 KiB");
}

uint64_t Unit(size_t size_class) { return uint64_t{1} << kSizeClassShifts[size_class]; }

// An extent of class c that reaches this length by a merge belongs a class up;
// it is also the alignment at which a merge needs that test.
uint64_t ClassLimit(size_t size_class) {
  // Class 2, with units of 64 blocks, ends at class 3's unit of 1024 blocks, which is 16 units.
  // The last class has no unit above it and takes the constant instead.
  return size_class + 1 < kSizeClasses ? Unit(size_class + 1) : kLargestExtent;
}

// ---------------------------------------------------------------------------
// Splitting ranges into extents.

using ClassTree = std::map<uint64_t, uint64_t>;  // start -> blocks
using ClassTrees = std::array<ClassTree, kSizeClasses>;

// The extent with the greatest start not above key, else the lowest one.
ClassTree::iterator FloorOrFirst(ClassTree& tree, uint64_t key) {
  // In an empty tree begin() is end(), so callers have to test the result before reading it.
  auto it = tree.upper_bound(key);
  return it == tree.begin() ? it : std::prev(it);
}

// Looks in the tree of each class, because one freed range may have been spread over several.
// Extents within a tree do not overlap, so the nearest neighbour on either side decides. Ranges
// are half-open: one that merely touches an extent does not overlap it.
bool Overlaps(const ClassTrees& trees, uint64_t start, uint64_t count) {
  for (const ClassTree& tree : trees) {
    auto it = tree.upper_bound(start);
    if (it != tree.begin() && std::prev(it)->first + std::prev(it)->second > start) return true;
    if (it != tree.end() && it->first < start + count) return true;
  }
  return false;
}

// A range freed into class c or below: the aligned middle goes to the highest
// class whose unit fits, joined with a touching extent of that class when the
// joint allows it, and what is left at either end goes down a class.
void AddFreeRange(ClassTrees& trees, uint64_t s, uint64_t n, size_t c) {
  while (n < Unit(c)) --c;
  // The loop above stops at class 0 at the latest: its unit is one block, and n is at least 1 in
  // each call made here. A call with n of 0 would run c below zero.
  const uint64_t e = s + n;
  const uint64_t unit = Unit(c);
  // a rounds the start up and b rounds the end down to whole units. Freeing 20 blocks from 5 picks
  // class 1 with units of 8: a is 8 and b is 24, so 8..24 stays in this class while 5..8 and
  // 24..25 go down to class 0.
  const uint64_t a = (s + unit - 1) / unit * unit;
  const uint64_t b = e / unit * unit;
  // The range is long enough for a unit but holds no aligned one. Freeing 10 blocks from 5 gives a
  // = b = 8, and the parts 5..8 and 8..15 both go down. Class 0 cannot get here, as its a is s and
  // its b is e, so c - 1 stays valid.
  if (a >= b) {
    if (s < a) AddFreeRange(trees, s, a - s, c - 1);
    if (b < e) AddFreeRange(trees, b, e - b, c - 1);
    return;
  }
  ClassTree& tree = trees[c];
  const uint64_t limit = ClassLimit(c);
  uint64_t start = a;
  uint64_t m = b - a;
  std::optional<uint64_t> previous;
  // Finds the neighbour before the middle, if there is one, and leaves the iterator on the extent
  // after it for the second join below.
  auto it = FloorOrFirst(tree, a);
  if (it != tree.end()) {
    const auto [p_start, p_count] = *it;
    if (p_start + p_count == a) {
      // A joint on a multiple of the limit is refused once the sum reaches the limit. With 5..8
      // stored in class 0, adding 8..15 would make 10 blocks, not under 8, so the two stay apart.
      // Joining them would send the run up a class, which would cut it at 8 again and repeat
      // without end.
      if (a % limit != 0 || p_count + m < limit) {
        previous = p_start;
        start = p_start;
        m += p_count;
      }
      ++it;
    } else if (p_start <= a) {
      ++it;
    }
  }
  bool merged_next = false;
  // start + m is still the end of the middle here, whether or not a previous extent was joined,
  // and m already counts that extent in the limit test below.
  if (it != tree.end() && it->first == start + m) {
    if (it->first % limit != 0 || it->second + m < limit) {
      m += it->second;
      // The joined extent's entry goes at once, since its blocks are now part of m and are stored
      // again under start.
      tree.erase(it);
      merged_next = true;
    }
  }
  // No class lies above the last one, so a long run is cut here instead of being passed up.
  if (c + 1 == kSizeClasses) {
    for (uint64_t g = start; g < start + m;) {
      const uint64_t rem = start + m - g;
      // Cuts at the next multiple of 1 << 26 unless less than that remains. A run of 1 << 26
      // blocks from 4194304 becomes a piece of 62914560 blocks, 15 units, and a piece of 4194304
      // blocks from 1 << 26. No piece exceeds 16 units, which is what a length code can hold.
      const uint64_t piece = rem < kLargestExtent ? rem : (g / kLargestExtent + 1) * kLargestExtent - g;
      // The previous extent's key is already in the tree, and emplace would leave its old length
      // in place, so it needs an assignment.
      if (g == start && previous) {
        tree[*previous] = piece;
      } else {
        tree.emplace(g, piece);
      }
      g += piece;
    }
  } else if ((previous || merged_next) && m >= limit) {
    // The grown run moves up a class, so its old entry must go first. With 2..5 stored, freeing
    // 5..12 joins to 2..12, 10 blocks; class 1 finds no aligned unit in it and sends 2..8 and
    // 8..12 back to class 0, where the joint at 8 is refused.
    if (previous) tree.erase(*previous);
    AddFreeRange(trees, start, m, c + 1);
  } else if (previous) {
    tree[*previous] = m;
  } else {
    tree.emplace(start, m);
  }
  // What the middle did not cover. A stored neighbour can touch the middle only at an end with
  // nothing left over, because the freed range overlaps no stored extent; so a join on one side
  // does not disturb the leftover on the other.
  if (s < start) AddFreeRange(trees, s, start - s, c - 1);
  if (start + m < e) AddFreeRange(trees, start + m, e - (start + m), c - 1);
}

// ---------------------------------------------------------------------------
// Tree blocks.

struct BlockGeometry {
  TreeBlockKind kind;
  uint32_t log2_size;
  size_t size;
  uint32_t node_count;
};

// Checks the size once, so code holding a BlockGeometry can rely on a 4 KiB or 8 KiB block.
BlockGeometry Geometry(TreeBlockKind kind, uint32_t log2_size) {
  CheckLog2Size(log2_size);
  return {kind, log2_size, size_t{1} << log2_size, TreeBlockNodeCount(kind, log2_size)};
}

// Hands out node indexes in the shape's order and keeps track of the ones in use.
class NodePicker {
 public:
  // Indexes outside the node area are refused here, before anything is written; an index named
  // twice shows up only when Take reaches it.
  NodePicker(const BlockGeometry& geometry, const std::vector<uint16_t>& order)
      : geometry_(geometry), order_(order), used_(geometry.node_count, false) {
    for (uint16_t index : order_) {
      Require(index < geometry_.node_count, "node order names a node outside the node area");
    }
  }

  uint16_t Take() {
    uint32_t index = 0;
    // next_ counts nodes when no order is given and positions in the order otherwise. The order
    // may be longer than needed, but running out of it throws even if the block still has free
    // nodes.
    if (order_.empty()) {
      index = next_++;
      Require(index < geometry_.node_count, "the tree block has no node left");
    } else {
      Require(next_ < order_.size(), "the node order has no node left");
      index = order_[next_++];
    }
    Require(!used_[index], "the node order names a node twice");
    used_[index] = true;
    ++in_use_;
    // Trees refer to their nodes by byte offset within the block, so callers get an offset and not
    // the index.
    return TreeBlockNodeOffset(geometry_.kind, index);
  }

  uint16_t in_use() const { return in_use_; }

  // The nodes left over as ascending runs, each record naming the next run.
  NodeAllocatorHeader WriteFreeRuns(std::span<uint8_t> block) const {
    // Call this after the last Take, since whatever is unused now is recorded as free. With 10
    // nodes of which 0, 1 and 4 are used, the runs are 2..3 and 5..9: the record in node 2 names 5
    // as the next run, and the record in node 5 names 10.
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // first index, length
    for (uint32_t i = 0; i < geometry_.node_count; ++i) {
      if (used_[i]) continue;
      if (!runs.empty() && runs.back().first + runs.back().second == i) {
        ++runs.back().second;
      } else {
        runs.emplace_back(i, 1);
      }
    }
    for (size_t r = 0; r < runs.size(); ++r) {
      // The node count, one past the last index, ends the chain. The header uses the same value
      // for the first run when no node is free.
      const uint32_t next = r + 1 < runs.size() ? runs[r + 1].first : geometry_.node_count;
      PutFreeRun(block, TreeBlockNodeOffset(geometry_.kind, runs[r].first), next,
                 static_cast<uint16_t>(runs[r].second));
    }
    return NodeAllocatorHeader{
        .first_free_run = static_cast<uint16_t>(runs.empty() ? geometry_.node_count : runs[0].first),
        .nodes_in_use = in_use_,
        .node_area_offset = static_cast<uint16_t>(TreeBlockNodeAreaOffset(geometry_.kind)),
        .node_area_size =
            static_cast<uint16_t>(TreeBlockNodeAreaSize(geometry_.kind, geometry_.log2_size))};
  }

 private:
  BlockGeometry geometry_;
  // Only a reference is kept, so the shape's vector must outlive the picker.
  const std::vector<uint16_t>& order_;
  std::vector<bool> used_;
  uint32_t next_ = 0;
  uint16_t in_use_ = 0;
};

// Lays out one tree of count entries the way a bulk build does: leaves of
// leaf_fill entries, then levels of inner nodes of inner_fill children, each
// inner key being the first key below that child. write_leaf stores entries
// [first, first + n) in the leaf at an offset.
template <typename WriteLeaf, typename KeyOf>
TreeNodes BuildTree(std::span<uint8_t> block, NodePicker& nodes, size_t count, uint32_t leaf_fill,
                    uint32_t inner_fill, WriteLeaf write_leaf, KeyOf key_of) {
  TreeNodes tree;
  // An empty tree takes no node and keeps the default header values; the fill check below does not
  // run for it.
  if (count == 0) return tree;
  Require(inner_fill >= 2 && inner_fill <= in::kMaxChildren, "inner nodes hold 2 to 6 children");
  tree.item_count = static_cast<uint16_t>(count);
  std::vector<std::pair<uint32_t, uint16_t>> pairs;  // first key below, node offset
  tree.levels.emplace_back();
  // leaf_fill must be at least 1 or this loop would not advance; both encoders replace 0 by their
  // default. Leaves take their nodes before the inner levels, so a given node order lists leaves
  // first and the root last. Twelve entries with a fill of 5 make leaves of 5, 5 and 2.
  for (size_t first = 0; first < count; first += leaf_fill) {
    const uint16_t offset = nodes.Take();
    write_leaf(offset, first, std::min<size_t>(leaf_fill, count - first));
    pairs.emplace_back(key_of(first), offset);
    tree.levels.back().push_back(offset);
  }
  // Each round packs one level into the next until a single node is left. Three leaves with a fill
  // of 6 give one inner node and add one to the height; a tree of one leaf skips the loop and has
  // that leaf as its root.
  while (pairs.size() > 1) {
    ++tree.height;
    tree.levels.emplace_back();
    std::vector<std::pair<uint32_t, uint16_t>> upper;
    for (size_t first = 0; first < pairs.size(); first += inner_fill) {
      const size_t n = std::min<size_t>(inner_fill, pairs.size() - first);
      std::vector<uint32_t> keys;
      std::vector<uint16_t> children;
      for (size_t j = 0; j < n; ++j) {
        // The first child gets no key in this node; its first key travels upwards in upper
        // instead. A node of n children thus has n - 1 keys, and a last node with a single child,
        // as with 7 leaves and a fill of 6, has none.
        if (j > 0) keys.push_back(pairs[first + j].first);
        children.push_back(pairs[first + j].second);
      }
      const uint16_t offset = nodes.Take();
      PutInnerNode(block, offset, keys, children);
      upper.emplace_back(pairs[first].first, offset);
      tree.levels.back().push_back(offset);
    }
    pairs = std::move(upper);
  }
  tree.root_offset = pairs[0].second;
  return tree;
}

void PutTreeNodesHeader(std::span<uint8_t> block, size_t offset, const TreeNodes& tree) {
  PutTreeHeader(block, offset, PTreeHeader{tree.height, tree.root_offset, tree.item_count});
}

// ---------------------------------------------------------------------------
// Allocator plans.

struct TreeBlockSlot {
  TreeBlockKind kind;
  uint32_t level;
  uint32_t area_block;
};

std::vector<std::vector<RTreeEntry>> Chunk(const std::vector<RTreeEntry>& entries, uint32_t per) {
  // A count of 0 would keep the loop below from advancing.
  Require(per >= 1, "EPTree blocks hold at least one entry");
  std::vector<std::vector<RTreeEntry>> chunks;
  for (size_t first = 0; first < entries.size(); first += per) {
    const auto begin = entries.begin() + static_cast<std::ptrdiff_t>(first);
    chunks.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(
                                           std::min<size_t>(per, entries.size() - first)));
  }
  return chunks;
}

std::vector<Extent> PlannedExtents(const AllocatorPlan& plan, uint64_t quota_blocks) {
  // Ranges are checked and then split by size class, while extents are taken exactly as the plan
  // gives them, provided each one can be encoded. With both lists empty the result is empty, which
  // stands for a quota without free space.
  if (!plan.free_ranges.empty()) {
    Require(plan.extents.empty(), "a plan gives free ranges or extents, not both");
    uint64_t end_of_previous = 0;
    for (const FreeRange& range : plan.free_ranges) {
      Require(range.count > 0, "a free range holds at least one block");
      // Ranges have to be listed in ascending order, unlike extents, which are sorted below.
      // Touching ranges pass, since the start may equal the previous end.
      Require(range.start >= end_of_previous, "free ranges ascend without overlapping");
      Require(range.start > alh::kAllocatorAreaBlock, "free ranges keep clear of blocks 0 and 1");
      // Widened before adding, so that a range near the top of the 32-bit numbers cannot wrap past
      // the quota check.
      end_of_previous = uint64_t{range.start} + range.count;
      Require(end_of_previous <= quota_blocks, "a free range reaches beyond the quota");
    }
    return SplitIntoExtents(plan.free_ranges);
  }
  std::vector<Extent> extents = plan.extents;
  std::sort(extents.begin(), extents.end(),
            [](const Extent& x, const Extent& y) { return x.start < y.start; });
  uint64_t end_of_previous = 0;
  for (const Extent& extent : extents) {
    Require(extent.size_class < kSizeClasses, "size classes are 0 to 6");
    // Called only for its checks: it throws when the class is out of range or the length is not 1
    // to 16 whole units.
    extent.LengthCode();
    Require(extent.start % extent.Unit() == 0, "an extent starts on a multiple of its unit");
    Require(extent.start >= end_of_previous, "extents do not overlap");
    Require(extent.start > alh::kAllocatorAreaBlock, "extents keep clear of blocks 0 and 1");
    end_of_previous = uint64_t{extent.start} + extent.blocks;
    Require(end_of_previous <= quota_blocks, "an extent reaches beyond the quota");
  }
  return extents;
}

// The FTrees blocks with their keys and extents, in key order.
std::vector<FTreesBlockInfo> DistributeExtents(const AllocatorPlan& plan,
                                               const std::vector<Extent>& extents) {
  std::vector<FTreesBlockInfo> blocks;
  if (plan.ftrees_blocks.empty()) {
    // At least 1 even without extents, so that the loop runs once and yields one empty FTrees
    // block. The EPTree therefore has at least one entry to hold.
    const size_t per = plan.max_extents_per_ftrees_block == 0
                           ? std::max<size_t>(extents.size(), 1)
                           : plan.max_extents_per_ftrees_block;
    for (size_t first = 0; first < std::max<size_t>(extents.size(), 1); first += per) {
      FTreesBlockInfo block;
      // The first key is 0 rather than the first extent's start, so the first block also covers
      // the blocks below that extent. With 3 extents per block, 7 extents make blocks of 3, 3 and
      // 1, the later ones keyed by their first start.
      block.key = first == 0 ? 0 : extents[first].start;
      const size_t n = std::min(per, extents.size() - std::min(first, extents.size()));
      block.extents.assign(extents.begin() + static_cast<std::ptrdiff_t>(first),
                           extents.begin() + static_cast<std::ptrdiff_t>(first + n));
      blocks.push_back(std::move(block));
    }
    return blocks;
  }
  for (size_t i = 0; i < plan.ftrees_blocks.size(); ++i) {
    // Strictly ascending keys are what the binary search below depends on.
    Require(i == 0 || plan.ftrees_blocks[i].key > plan.ftrees_blocks[i - 1].key,
            "FTrees block keys ascend");
    blocks.push_back(FTreesBlockInfo{.key = plan.ftrees_blocks[i].key});
  }
  for (const Extent& extent : extents) {
    // Finds the first block keyed above the extent; the one before it takes the extent. With keys
    // 0 and 5000, an extent at 4999 goes to the first block and one at 5000 to the second. The
    // extents arrive sorted, so each block's list stays sorted too.
    auto it = std::upper_bound(blocks.begin(), blocks.end(), extent.start,
                               [](uint32_t start, const FTreesBlockInfo& b) { return start < b.key; });
    Require(it != blocks.begin(), "an extent starts below the first FTrees block's key");
    std::prev(it)->extents.push_back(extent);
  }
  return blocks;
}

// The area blocks the image builder has taken in the quota (fixed blocks,
// directories, files, child quotas, the transactions region), when it reports them.
std::vector<std::pair<uint64_t, uint64_t>> ImageUsedBlocks(const Image& image, const AreaInfo& quota,
                                                           uint32_t& next_free_block) {
  std::vector<std::pair<uint64_t, uint64_t>> used;
  for (size_t q = 0; q < image.quotas.size() && q < image.contents.size(); ++q) {
    // Quotas are matched by their first device block. The loop bound allows for an image that
    // reports contents for fewer quotas than it has; for the others the result stays empty.
    if (image.quotas[q].first_block != quota.first_block) continue;
    for (const BlockRange& range : image.contents[q].used_blocks) {
      used.emplace_back(range.start, uint64_t{range.start} + range.count);
    }
    // The caller's starting number is only ever raised here.
    next_free_block = std::max(next_free_block, image.contents[q].next_free_block);
  }
  return used;
}

// Decides where a tree block may lie: not on blocks 0 and 1, inside the quota,
// clear of free space, the metadata-block cache, the other tree blocks and
// everything else the quota and the volume keep on their blocks.
class BlockClaims {
 public:
  // Image, quota, extents and plan are held by reference and must outlive this object. The extents
  // must be sorted by start, because Conflict searches them by halves.
  BlockClaims(const Image& image, const AreaInfo& quota, uint64_t quota_blocks,
              const std::vector<Extent>& extents, const AllocatorPlan& plan,
              std::vector<std::pair<uint64_t, uint64_t>> image_used)
      : image_(image),
        quota_(quota),
        quota_blocks_(quota_blocks),
        extents_(extents),
        plan_(plan),
        image_used_(std::move(image_used)) {}

  void Claim(uint32_t area_block, const std::string& what) {
    const std::optional<std::string> conflict = Conflict(area_block);
    // The message is put together even when there is no conflict, which is why an empty optional
    // needs a substitute text.
    Require(!conflict, what + " at area block " + std::to_string(area_block) + " " +
                           conflict.value_or(""));
    claimed_.insert(area_block);
  }

  // The first block from `from` on where a tree block may lie.
  uint32_t NextFree(uint64_t from) const {
    // Only searches and reserves nothing; the caller must pass the result to Claim, or the next
    // search may return the same block.
    for (; from < quota_blocks_; ++from) {
      if (!Conflict(static_cast<uint32_t>(from))) return static_cast<uint32_t>(from);
    }
    // Require throws here, so the return after it is not reached.
    Require(false, "the quota has no block left for its tree blocks");
    return 0;
  }

 private:
  std::optional<std::string> Conflict(uint32_t area_block) const {
    if (area_block <= alh::kAllocatorAreaBlock) return "lies on block 0 or 1";
    if (area_block >= quota_blocks_) return "lies beyond the quota";
    if (claimed_.count(area_block) != 0) return "is taken by another tree block";
    // Only the last extent starting at or below the block can contain it, because extents do not
    // overlap.
    auto it = std::upper_bound(extents_.begin(), extents_.end(), area_block,
                               [](uint32_t b, const Extent& x) { return b < x.start; });
    if (it != extents_.begin() &&
        uint64_t{std::prev(it)->start} + std::prev(it)->blocks > area_block) {
      return "lies in free space";
    }
    // A cache of 0 blocks counts as no cache. The subtraction comes after the comparison with the
    // first block, so it cannot wrap around.
    if (plan_.cache_blocks_left != 0 && area_block >= plan_.cache_first_block &&
        area_block - plan_.cache_first_block < plan_.cache_blocks_left) {
      return "lies in the metadata-block cache";
    }
    // Block 2 is the first FTrees block's own place among the fixed blocks.
    if (area_block != layout::allocator_header::kFirstFTreesAreaBlock) {
      for (const auto& [used_start, used_end] : image_used_) {
        if (area_block >= used_start && area_block < used_end) return "lies on a block the image uses";
      }
    }
    // From here on the comparison is in 4 KiB device blocks, because quotas may differ in block
    // size. A block of an 8 KiB quota covers 1 << (13 - 12) = 2 of them.
    const uint64_t first = quota_.DeviceBlock(area_block);
    const uint64_t end = first + (uint64_t{1} << (quota_.log2_block_size - kDeviceBlockShift));
    auto overlaps = [&](uint64_t other_first, uint64_t other_count) {
      // Both sides are half-open, so neighbours that merely touch do not count as overlapping.
      return first < other_first + other_count && other_first < end;
    };
    for (const AreaInfo& other : image_.quotas) {
      if (other.first_block != quota_.first_block &&
          overlaps(other.first_block, uint64_t{1} << (other.header_log2_size - kDeviceBlockShift))) {
        return "lies on another quota's header block";
      }
    }
    // A negative parent marks the root quota; only there is the transactions region compared.
    if (quota_.parent < 0 &&
        overlaps(image_.plan.transactions_block, image_.plan.transactions_blocks)) {
      return "lies in the transactions region";
    }
    return std::nullopt;
  }

  const Image& image_;
  const AreaInfo& quota_;
  uint64_t quota_blocks_;
  const std::vector<Extent>& extents_;
  const AllocatorPlan& plan_;
  std::vector<std::pair<uint64_t, uint64_t>> image_used_;
  std::set<uint32_t> claimed_;
};

// Runs on the encoded block before Store, so a tree that is too high is not written.
void CheckHeights(const EncodedTreeBlock& block, const std::string& what) {
  for (const TreeNodes& tree : block.trees) {
    Require(tree.height <= kMaxTreeHeight, what + " holds a tree higher than 4 inner levels");
  }
}

TreeBlockInfo Store(Image& image, const AreaInfo& quota, TreeBlockKind kind, uint32_t level,
                    uint32_t area_block, EncodedTreeBlock encoded) {
  TreeBlockInfo info{.kind = kind,
                     .level = level,
                     .area_block = area_block,
                     .device_block = quota.DeviceBlock(area_block),
                     .log2_size = quota.log2_block_size,
                     .iv_value = 0,
                     .encoded = {}};
  // The IV value depends on where the block lies, so the device block has to be filled in first.
  info.iv_value = image.IvValue(quota, info.device_block);
  // The writer hands back the plaintext with its hash filled in. Keeping that version means the
  // reported bytes match what is stored, and tests can patch them and pass them to
  // RewriteTreeBlock.
  encoded.bytes = image.Writer().WriteMetadataBlock(info.device_block, info.log2_size,
                                                    info.iv_value, std::move(encoded.bytes));
  info.encoded = std::move(encoded);
  return info;
}

}  // namespace

// ---------------------------------------------------------------------------

size_t TreeBlockNodeAreaOffset(TreeBlockKind kind) {
  // An EPTree block has its own header size, whether or not it carries the allocator header, so
  // nodes start at the same offset in the root and in lower blocks.
  return kind == TreeBlockKind::kFTrees ? fb::kHeaderSize : eb::kHeaderSize;
}

size_t TreeBlockNodeAreaSize(TreeBlockKind kind, uint32_t log2_size) {
  CheckLog2Size(log2_size);
  const size_t footer = kind == TreeBlockKind::kFTrees ? fb::kFooterSize : eb::kFooterSize;
  return (size_t{1} << log2_size) - TreeBlockNodeAreaOffset(kind) - footer;
}

uint32_t TreeBlockNodeCount(TreeBlockKind kind, uint32_t log2_size) {
  // The division drops a remainder too small for a whole node.
  return static_cast<uint32_t>(TreeBlockNodeAreaSize(kind, log2_size) / tn::kNodeSize);
}

uint16_t TreeBlockNodeOffset(TreeBlockKind kind, uint32_t node_index) {
  return static_cast<uint16_t>(TreeBlockNodeAreaOffset(kind) + tn::kNodeSize * node_index);
}

size_t FTreeHeaderOffset(uint32_t log2_size, size_t size_class) {
  CheckLog2Size(log2_size);
  // The footer begins with the headers of the FTrees, one after another in class order.
  return (size_t{1} << log2_size) - fb::kFooterSize + ph::kSize * size_class;
}

size_t EPTreeFooterOffset(uint32_t log2_size) {
  CheckLog2Size(log2_size);
  return (size_t{1} << log2_size) - eb::kFooterSize;
}

size_t NodeAllocatorHeaderOffset(uint32_t log2_size) {
  CheckLog2Size(log2_size);
  // Both kinds of tree block end with this header, so no kind is needed to find it.
  return (size_t{1} << log2_size) - tn::kAllocatorHeaderSize;
}

uint8_t Extent::LengthCode() const {
  Require(size_class < kSizeClasses, "size classes are 0 to 6");
  const uint64_t unit = Unit();
  Require(blocks % unit == 0 && blocks / unit >= 1 && blocks / unit <= 16,
          "an extent holds 1 to 16 whole units of its class");
  // Stores units minus one, so that 1 to 16 units fit in 4 bits: 24 blocks of class 1 are 3 units
  // and get code 2.
  return static_cast<uint8_t>(blocks / unit - 1);
}

std::vector<Extent> SplitIntoExtents(const std::vector<FreeRange>& ranges) {
  ClassTrees trees;
  for (const FreeRange& range : ranges) {
    Require(uint64_t{range.start} + range.count <= uint64_t{1} << 32,
            "a free range ends within 32-bit block numbers");
    // A range that overlaps an earlier one is dropped whole, not trimmed. WriteAllocator rejects
    // overlapping ranges before it gets here, so this matters to direct callers.
    if (range.count == 0 || Overlaps(trees, range.start, range.count)) continue;
    // Starts at the highest class; AddFreeRange steps down to the one that fits.
    AddFreeRange(trees, range.start, range.count, kSizeClasses - 1);
  }
  std::vector<Extent> extents;
  for (size_t c = 0; c < kSizeClasses; ++c) {
    for (const auto& [start, blocks] : trees[c]) {
      extents.push_back(Extent{static_cast<uint32_t>(start), static_cast<uint32_t>(blocks),
                               static_cast<uint8_t>(c)});
    }
  }
  // The trees were read class by class, while the later steps search and merge by start.
  std::sort(extents.begin(), extents.end(),
            [](const Extent& x, const Extent& y) { return x.start < y.start; });
  return extents;
}

std::vector<FreeRange> MergeExtents(const std::vector<Extent>& extents) {
  std::vector<FreeRange> ranges;
  for (const Extent& extent : extents) {
    // Compares with the last range only, so the extents must come sorted by start. Extents 5..8
    // and 8..15 give back the single range of 10 blocks from 5; ranges that touched in the plan
    // come back joined as well.
    if (!ranges.empty() && ranges.back().start + ranges.back().count == extent.start) {
      ranges.back().count += extent.blocks;
    } else {
      ranges.push_back(FreeRange{extent.start, extent.blocks});
    }
  }
  return ranges;
}

std::vector<DeviceRange> ToDeviceRanges(const AreaInfo& quota, const std::vector<FreeRange>& ranges) {
  const uint32_t shift = quota.log2_block_size - kDeviceBlockShift;
  std::vector<DeviceRange> device_ranges;
  for (const FreeRange& range : ranges) {
    // The end is exclusive. In an 8 KiB quota starting at device block 100, the range of 4 blocks
    // from 10 becomes 120..128.
    device_ranges.push_back(DeviceRange{quota.first_block + (range.start << shift),
                                        quota.first_block + ((range.start + range.count) << shift)});
  }
  return device_ranges;
}

void PutFTreeLeaf(std::span<uint8_t> block, size_t node_offset, std::span<const uint32_t> keys,
                  std::span<const uint8_t> length_codes) {
  Require(keys.size() <= fl::kCapacity && length_codes.size() <= fl::kCapacity,
          "an FTree leaf holds 7 entries");
  uint32_t length_word = 0;
  for (size_t i = 0; i < fl::kCapacity; ++i) {
    // Slots without an entry are written as 0, so a reused buffer keeps nothing from an earlier
    // leaf.
    PutBe32(block, node_offset + fl::kKeys + 4 * i, i < keys.size() ? keys[i] : 0);
    if (i < length_codes.size()) {
      Require(length_codes[i] <= 15, "length codes have 4 bits");
      // Entry i has bits 4i to 4i + 3: codes 2, 0 and 5 give 0x502. Seven entries fill 28 bits of
      // the word. A code above 15 would spill into the next entry, hence the check.
      length_word |= uint32_t{length_codes[i]} << (4 * i);
    }
  }
  PutBe32(block, node_offset + fl::kLengthWord, length_word);
}

void PutRTreeLeaf(std::span<uint8_t> block, size_t node_offset,
                  std::span<const RTreeEntry> entries) {
  Require(entries.size() <= rl::kCapacity, "an RTree leaf holds 4 entries");
  for (size_t i = 0; i < rl::kCapacity; ++i) {
    // Keys and values are two separate arrays in the node, not pairs side by side; unused slots
    // become 0 in both.
    PutBe32(block, node_offset + rl::kKeys + 4 * i, i < entries.size() ? entries[i].key : 0);
    PutBe32(block, node_offset + rl::kValues + 4 * i, i < entries.size() ? entries[i].value : 0);
  }
}

void PutInnerNode(std::span<uint8_t> block, size_t node_offset, std::span<const uint32_t> keys,
                  std::span<const uint16_t> children) {
  // Only the capacities are checked here; BuildTree is what supplies one more child than keys.
  Require(keys.size() <= in::kMaxKeys && children.size() <= in::kMaxChildren,
          "an inner node holds 5 keys and 6 children");
  for (size_t i = 0; i < in::kMaxKeys; ++i) {
    PutBe32(block, node_offset + in::kKeys + 4 * i, i < keys.size() ? keys[i] : 0);
  }
  for (size_t i = 0; i < in::kMaxChildren; ++i) {
    PutBe16(block, node_offset + in::kChildren + 2 * i, i < children.size() ? children[i] : 0);
  }
}

void PutFreeRun(std::span<uint8_t> block, size_t node_offset, uint32_t next_run, uint16_t length) {
  PutBe32(block, node_offset + tn::kRunZero, 0);
  // The next run and the length count nodes, while node_offset is a byte position in the block.
  PutBe32(block, node_offset + tn::kRunNext, next_run);
  PutBe16(block, node_offset + tn::kRunLength, length);
}

void PutTreeHeader(std::span<uint8_t> block, size_t header_offset, const PTreeHeader& header) {
  PutBe16(block, header_offset + ph::kHeight, header.height);
  PutBe16(block, header_offset + ph::kUnused, 0);
  PutBe16(block, header_offset + ph::kRootOffset, header.root_offset);
  PutBe16(block, header_offset + ph::kItemCount, header.item_count);
}

void PutNodeAllocatorHeader(std::span<uint8_t> block, const NodeAllocatorHeader& header) {
  Require(block.size() >= tn::kAllocatorHeaderSize, "block too small for its node allocator");
  // Found from the end of the span, so the span must be the whole block and not a part of it.
  const size_t offset = block.size() - tn::kAllocatorHeaderSize;
  PutBe16(block, offset + tn::kFirstFreeRun, header.first_free_run);
  PutBe16(block, offset + tn::kNodesInUse, header.nodes_in_use);
  PutBe16(block, offset + tn::kNodeAreaOffset, header.node_area_offset);
  PutBe16(block, offset + tn::kNodeAreaSize, header.node_area_size);
}

void PutEPTreeLevel(std::span<uint8_t> block, uint8_t level) {
  Require(block.size() >= eb::kFooterSize, "block too small for an EPTree footer");
  block[block.size() - eb::kFooterSize + eb::kLevel] = level;
}

// Can be used on a finished plaintext as well, for example to give a block a wrong number before
// RewriteTreeBlock stores it.
void PutEPTreeOwnBlock(std::span<uint8_t> block, uint32_t own_block) {
  Require(block.size() >= eb::kFooterSize, "block too small for an EPTree footer");
  PutBe32(block, block.size() - eb::kFooterSize + eb::kOwnBlock, own_block);
}

EncodedTreeBlock EncodeFTreesBlock(uint32_t log2_size, const std::vector<Extent>& extents,
                                   const TreeShape& shape) {
  const BlockGeometry geometry = Geometry(TreeBlockKind::kFTrees, log2_size);
  // The default fills 5 of the 7 slots of a leaf, except the last leaf of a tree, which may hold
  // fewer.
  const uint32_t leaf_fill = shape.leaf_fill == 0 ? 5 : shape.leaf_fill;
  Require(leaf_fill <= fl::kCapacity, "FTree leaves hold 1 to 7 entries");
  EncodedTreeBlock encoded;
  encoded.bytes.assign(geometry.size, 0);
  std::span<uint8_t> block(encoded.bytes);
  // One picker serves the trees of all classes, so they cannot share a node. The class loop runs
  // upwards, which gives the lowest class the first nodes.
  NodePicker nodes(geometry, shape.node_order);
  for (size_t c = 0; c < kSizeClasses; ++c) {
    std::vector<uint32_t> keys;
    std::vector<uint8_t> codes;
    // Extents are taken in the order given, so they must be sorted by start for the keys of each
    // tree to ascend.
    for (const Extent& extent : extents) {
      if (extent.size_class != c) continue;
      keys.push_back(extent.start);
      codes.push_back(extent.LengthCode());
    }
    auto write_leaf = [&](uint16_t offset, size_t first, size_t n) {
      PutFTreeLeaf(block, offset, std::span(keys).subspan(first, n),
                   std::span(codes).subspan(first, n));
    };
    auto key_of = [&](size_t i) { return keys[i]; };
    encoded.trees.push_back(
        BuildTree(block, nodes, keys.size(), leaf_fill, shape.inner_fill, write_leaf, key_of));
    // Written for a class without extents too, since each class has its fixed place in the footer.
    PutTreeNodesHeader(block, FTreeHeaderOffset(log2_size, c), encoded.trees.back());
  }
  // Has to follow the loop: until the last class has taken its nodes, the free runs are not known.
  PutNodeAllocatorHeader(block, nodes.WriteFreeRuns(block));
  encoded.nodes_in_use = nodes.in_use();
  return encoded;
}

EncodedTreeBlock EncodeEPTreeBlock(uint32_t log2_size, uint8_t level, uint32_t own_block,
                                   const std::vector<RTreeEntry>& entries, const TreeShape& shape,
                                   const std::optional<AllocatorHeader>& header) {
  const BlockGeometry geometry = Geometry(TreeBlockKind::kEPTree, log2_size);
  const uint32_t leaf_fill = shape.leaf_fill == 0 ? 4 : shape.leaf_fill;
  Require(leaf_fill <= rl::kCapacity, "RTree leaves hold 1 to 4 entries");
  EncodedTreeBlock encoded;
  encoded.bytes.assign(geometry.size, 0);
  std::span<uint8_t> block(encoded.bytes);
  // Only the allocator block passes a header; in other EPTree blocks these bytes stay 0.
  if (header) {
    PutBe32(block, alh::kFreeBlocks, header->free_blocks);
    PutBe32(block, alh::kInitialised, header->initialised);
    PutBe32(block, alh::kCacheFirstBlock, header->cache_first_block);
    PutBe32(block, alh::kCacheBlocksLeft, header->cache_blocks_left);
  }
  NodePicker nodes(geometry, shape.node_order);
  auto write_leaf = [&](uint16_t offset, size_t first, size_t n) {
    PutRTreeLeaf(block, offset, std::span(entries).subspan(first, n));
  };
  auto key_of = [&](size_t i) { return entries[i].key; };
  encoded.trees.push_back(
      BuildTree(block, nodes, entries.size(), leaf_fill, shape.inner_fill, write_leaf, key_of));
  // The footer's fields are written one by one over zeros, so their order does not matter, except
  // that the free runs need the finished tree.
  const size_t footer = EPTreeFooterOffset(log2_size);
  PutTreeNodesHeader(block, footer + eb::kTreeHeader, encoded.trees.back());
  PutEPTreeOwnBlock(block, own_block);
  PutEPTreeLevel(block, level);
  PutNodeAllocatorHeader(block, nodes.WriteFreeRuns(block));
  encoded.nodes_in_use = nodes.in_use();
  return encoded;
}

EncodedTreeBlock EncodeAllocatorBlock(uint32_t log2_size, const AllocatorHeader& header,
                                      uint8_t level, const std::vector<RTreeEntry>& root_entries,
                                      const TreeShape& shape) {
  // The allocator block is the root EPTree block with the header added, and its own block number
  // is fixed.
  return EncodeEPTreeBlock(log2_size, level, alh::kAllocatorAreaBlock, root_entries, shape, header);
}

WrittenAllocator WriteAllocator(Image& image, const AreaInfo& quota, const AllocatorPlan& plan) {
  CheckLog2Size(quota.log2_block_size);
  Require(plan.eptree_depth >= 1 && plan.eptree_depth <= eb::kMaxLevels,
          "an EPTree has 1 to 3 levels");
  // The block count comes from the header stored in the image, not from a plan, so the limits
  // follow what the image says.
  const std::vector<uint8_t> header_block = image.ReadHeaderBlock(quota);
  const uint64_t quota_blocks =
      GetBe32(header_block, quota.header_offset + layout::area_header::kBlocksCount);

  WrittenAllocator written;
  written.extents = PlannedExtents(plan, quota_blocks);
  written.free_ranges = MergeExtents(written.extents);
  written.ftrees_blocks = DistributeExtents(plan, written.extents);
  if (plan.cache_blocks_left != 0) {
    // The cache must lie apart from the extents, because its blocks are added to the free count
    // separately below.
    const uint64_t cache_end = uint64_t{plan.cache_first_block} + plan.cache_blocks_left;
    Require(plan.cache_first_block > alh::kAllocatorAreaBlock && cache_end <= quota_blocks,
            "the metadata-block cache lies inside the quota, clear of blocks 0 and 1");
    for (const Extent& extent : written.extents) {
      Require(uint64_t{extent.start} + extent.blocks <= plan.cache_first_block ||
                  extent.start >= cache_end,
              "the metadata-block cache overlaps free space");
    }
  }

  // Tree block numbers, in the documented order.
  uint32_t next_bump = 6;
  // The 6 above is only a lower bound: if the image reports a later first free block for this
  // quota, numbering starts there.
  std::vector<std::pair<uint64_t, uint64_t>> image_used = ImageUsedBlocks(image, quota, next_bump);
  for (const Extent& extent : written.extents) {
    for (const auto& [used_start, used_end] : image_used) {
      // Reports the first block the two have in common, which is the greater of the two starts.
      Require(uint64_t{extent.start} + extent.blocks <= used_start || extent.start >= used_end,
              "free space overlaps a block the image uses, at area block " +
                  std::to_string(std::max<uint64_t>(extent.start, used_start)));
    }
  }
  // Made only after the check above, because it takes over the list of used blocks.
  BlockClaims claims(image, quota, quota_blocks, written.extents, plan, std::move(image_used));
  // Replaces the starting number even when it is lower; NextFree still steps over blocks that are
  // taken.
  if (plan.first_tree_block) next_bump = *plan.first_tree_block;
  size_t next_listed = 0;
  auto next_block = [&]() {
    // Numbers listed in the plan are handed out unchanged, so a bad one makes Claim throw. Once
    // the list is used up, the search skips conflicts by itself.
    if (next_listed < plan.tree_blocks.size()) return plan.tree_blocks[next_listed++];
    const uint32_t block = claims.NextFree(next_bump);
    next_bump = block + 1;
    return block;
  };
  std::vector<uint32_t> ftrees_numbers;
  for (size_t i = 0; i < written.ftrees_blocks.size(); ++i) {
    const std::optional<uint32_t> chosen =
        plan.ftrees_blocks.empty() ? std::nullopt : plan.ftrees_blocks[i].area_block;
    // A number chosen for this FTrees block wins. Otherwise the first one goes to block 2 and the
    // rest take the next number.
    ftrees_numbers.push_back(chosen ? *chosen
                                    : (i == 0 ? alh::kFirstFTreesAreaBlock : next_block()));
    // Claimed inside the loop so that the following searches see the block as taken. All FTrees
    // blocks get their numbers before any EPTree block does.
    claims.Claim(ftrees_numbers.back(), "FTrees block " + std::to_string(i));
  }
  for (size_t i = 0; i < written.ftrees_blocks.size(); ++i) {
    written.level1_entries.push_back(RTreeEntry{written.ftrees_blocks[i].key, ftrees_numbers[i]});
  }

  // The EPTree's blocks below the root, level by level, each upper entry
  // keyed by the first key of the block it names.
  const uint32_t log2 = quota.log2_block_size;
  std::vector<RTreeEntry> level_entries = written.level1_entries;
  // Indexed by level - 1. With at most 3 levels the loop reaches level 2, so two values are
  // enough.
  const uint32_t per_level[] = {plan.level1_entries_per_block, plan.level2_entries_per_block};
  // With a depth of 1 nothing happens here and the root lists the FTrees blocks directly. With a
  // depth of 3 and 2 entries per block, 7 FTrees blocks need 4 blocks on level 1 and 2 on level 2,
  // leaving 2 entries for the root.
  for (uint32_t level = 1; level < plan.eptree_depth; ++level) {
    std::vector<RTreeEntry> upper;
    for (const std::vector<RTreeEntry>& chunk : Chunk(level_entries, per_level[level - 1])) {
      const uint32_t number = next_block();
      claims.Claim(number, "EPTree block of level " + std::to_string(level));
      EncodedTreeBlock encoded =
          EncodeEPTreeBlock(log2, static_cast<uint8_t>(level), number, chunk, plan.rtree_shape);
      CheckHeights(encoded, "an EPTree block");
      written.eptree_blocks.push_back(
          Store(image, quota, TreeBlockKind::kEPTree, level, number, std::move(encoded)));
      // The first entry of each level is keyed 0, like the first FTrees block chosen by default,
      // so a low block number still finds a child.
      upper.push_back(RTreeEntry{upper.empty() ? 0 : chunk.front().key, number});
    }
    level_entries = std::move(upper);
  }

  const uint64_t extent_blocks = [&] {
    uint64_t sum = 0;
    for (const Extent& extent : written.extents) sum += extent.blocks;
    return sum;
  }();
  // Cache blocks count as free although no extent covers them. A count given in the plan replaces
  // the sum without being compared with it, which allows an image whose count is wrong on purpose.
  written.header = AllocatorHeader{
      .free_blocks = plan.free_blocks_count.value_or(
          static_cast<uint32_t>(extent_blocks + plan.cache_blocks_left)),
      .initialised = plan.initialised_word,
      .cache_first_block = plan.cache_first_block,
      .cache_blocks_left = plan.cache_blocks_left};
  EncodedTreeBlock root = EncodeAllocatorBlock(log2, written.header,
                                               static_cast<uint8_t>(plan.eptree_depth),
                                               level_entries, plan.rtree_shape);
  CheckHeights(root, "the allocator block");
  written.allocator_block = Store(image, quota, TreeBlockKind::kEPTree, plan.eptree_depth,
                                  alh::kAllocatorAreaBlock, std::move(root));

  // Written last, though their numbers were fixed before the EPTree was built. Each result is kept
  // in its FTreesBlockInfo beside the key and the extents.
  for (size_t i = 0; i < written.ftrees_blocks.size(); ++i) {
    FTreesBlockInfo& block = written.ftrees_blocks[i];
    EncodedTreeBlock encoded = EncodeFTreesBlock(log2, block.extents, plan.ftree_shape);
    CheckHeights(encoded, "an FTrees block");
    block.block = Store(image, quota, TreeBlockKind::kFTrees, 0, ftrees_numbers[i], std::move(encoded));
  }
  return written;
}

void RewriteTreeBlock(Image& image, const TreeBlockInfo& block, std::vector<uint8_t> plaintext,
                      bool fix_hash) {
  // Uses the place, size and IV value recorded when the block was stored, so only the contents
  // change.
  image.RewriteMetadataBlock(block.device_block, block.log2_size, block.iv_value,
                             std::move(plaintext), fix_hash);
}

// The last range ends at block 8388608, so PlannedExtents accepts the whole list only for a quota
// with at least that many blocks.
std::vector<FreeRange> AllSizeClassesRanges() {
  // Each range is whole units of one class, aligned and apart from the others,
  // and starts above the tree blocks the root quota takes by default.
  return {
      {2401, 3},                 // class 0, 3 units
      {2408, 24},                // class 1, 3 units
      {2496, 192},               // class 2, 3 units
      {3072, 2048},              // class 3, 2 units
      {16384, 49152},            // class 4, 3 units
      {262144, 524288},          // class 5, 2 units
      {4194304, 4194304},        // class 6, 1 unit
  };
}

VolumePlan FreespaceVolumePlan(uint32_t quota_blocks) {
  // An even count makes the halves below exact, and the upper limit keeps the doubled root size
  // within 32 bits: 5 << 28 is 1342177280.
  Require(quota_blocks >= 4096 && quota_blocks % 2 == 0 && quota_blocks <= (1u << 28),
          "quota_blocks from 4096 to 1 << 28, even");
  VolumePlan plan;
  // Root blocks: its own quota_blocks, then the 4 KiB child (half as many root
  // blocks) and the 8 KiB child.
  const uint64_t root_blocks = uint64_t{quota_blocks} * 5 / 2;
  plan.root_log2_block_size = 13;
  // Root blocks are 8 KiB, two device blocks each. For a quota_blocks of 4096 the root has 10240
  // blocks and the device 20480; the first child covers root blocks 4096..6144 and the second
  // 6144..10240.
  plan.device_blocks = static_cast<uint32_t>(root_blocks * 2);
  plan.quotas = {
      QuotaPlan{.parent_area_block = quota_blocks,
                .log2_block_size = 12,
                .blocks_count = quota_blocks,
                .iv_part = 0x41C0FFEE},
      QuotaPlan{.parent_area_block = quota_blocks + quota_blocks / 2,
                .log2_block_size = 13,
                .blocks_count = quota_blocks,
                .iv_part = 0x81C0FFEE},
  };
  return plan;
}

AllocatorPlan SpreadAllocatorPlan(uint32_t depth, uint32_t ranges_count, uint32_t extents_per_block) {
  AllocatorPlan plan;
  // Short ranges of varying length and alignment from block 4096 on, so
  // that they split into extents of classes 0 to 2.
  for (uint32_t i = 0; i < ranges_count; ++i) {
    // Starts lie 256 apart with an offset of at most 2, and the longest range has 154 blocks, so
    // ranges never touch. For i = 3 the range is 96 blocks from 4864: one class 2 unit of 64
    // blocks, then 32 blocks of class 1 from 4928.
    plan.free_ranges.push_back(FreeRange{4096 + 256 * i + (i % 3), 9 + 29 * (i % 6)});
  }
  plan.max_extents_per_ftrees_block = extents_per_block;
  plan.eptree_depth = depth;
  // Small counts per block make the levels hold several blocks even with few FTrees blocks.
  plan.level1_entries_per_block = depth == 3 ? 2 : 3;
  plan.level2_entries_per_block = 2;
  return plan;
}

}  // namespace testimage
