// Random frees and removals against a model of the free space: after every step one checker
// reads the bytes of every tree block and compares them, the cache and the free blocks count
// with the model, and the library's own walk over the extents around the step's range (over
// all of them every 100 steps) with what the checker read. A step that returns false must
// leave every tree block as it was. ORVEL_MODEL_SEED replays one seed for every case.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "block_set.h"
#include "freespace/free_blocks_allocator.h"
#include "freespace/free_extents_iterator.h"
#include "freespace_fixture.h"
#include "support/freespace_builder.h"
#include "tree_checker.h"

namespace orvel {
namespace {

using freespace_test::AllocatorChecker;
using freespace_test::AllocatorImage;
using freespace_test::BlockSet;
using freespace_test::CheckedAllocator;
using freespace_test::Quota;

enum class Start {
  kEmpty,          // the first FTrees block, empty
  kSpread,         // short runs over several FTrees blocks under a two-level EPTree
  kFullBlock,      // the first FTrees block without a free node, full of single blocks
  kCrowdedEPTree,  // that, and an EPTree root without a free node
};

struct ModelCase {
  std::string name;
  Quota quota;
  uint32_t quota_blocks;
  Start start;
  uint32_t cache_blocks;
  uint32_t region_start;
  uint32_t region_end;
  uint32_t max_length;  // of a range
  double short_share;   // of ranges of at most 8 blocks
  int steps;
  uint32_t seed;
  bool may_run_out_of_cache;  // a step that needs a new tree block may then fail
};

constexpr uint32_t kCacheStart = 100;
// The library's walk over all extents runs this often; every step walks it around its range.
constexpr int kFullWalkEvery = 100;

// Leaves of seven under inner nodes of six that take all of a block's nodes but at most one.
uint32_t ExtentsFillingABlock(const ModelCase& c) { return c.quota == Quota::kChild8K ? 210 * 7 : 103 * 7; }

testimage::AllocatorPlan PlanFor(const ModelCase& c) {
  testimage::AllocatorPlan plan;
  plan.cache_first_block = kCacheStart;
  plan.cache_blocks_left = c.cache_blocks;
  if (c.start == Start::kSpread) {
    const uint32_t span = c.region_end - c.region_start;
    for (uint32_t i = 0; i < 60; ++i) {
      const uint32_t start = c.region_start + span / 60 * i + (i % 5);
      plan.free_ranges.push_back({start, 1 + (i * 7) % std::max<uint32_t>(span / 120, 1)});
    }
    plan.max_extents_per_ftrees_block = 12;
    plan.eptree_depth = 2;
    plan.level1_entries_per_block = 3;
  }
  if (c.start == Start::kFullBlock || c.start == Start::kCrowdedEPTree) {
    for (uint32_t i = 0; i < ExtentsFillingABlock(c); ++i)
      plan.extents.push_back({.start = c.region_start + 1 + 2 * i, .blocks = 1, .size_class = 0});
    plan.ftree_shape = {.leaf_fill = 7, .inner_fill = 6};
  }
  if (c.start == Start::kCrowdedEPTree) {
    // 412 level-1 entries take all 125 nodes of a 4 KiB root.
    plan.ftrees_blocks.push_back({.key = 0});
    for (uint32_t i = 1; i < 412; ++i) plan.ftrees_blocks.push_back({.key = c.region_end + 16 * i});
    plan.rtree_shape = {.leaf_fill = 4, .inner_fill = 6};
  }
  return plan;
}

std::string Describe(const BlockRange& range) {
  return "[" + std::to_string(range.start) + ", +" + std::to_string(range.count) + ")";
}

// Runs [start, end) in ascending order.
using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

// The free extents merged where they touch.
Runs FreeRuns(const std::vector<FreeExtent>& extents) {
  Runs runs;
  for (const auto& extent : extents) {
    const uint64_t end = uint64_t{extent.start} + extent.blocks_count;
    if (!runs.empty() && runs.back().second == extent.start) {
      runs.back().second = end;
    } else {
      runs.emplace_back(extent.start, end);
    }
  }
  return runs;
}

bool RunsContain(const Runs& runs, uint64_t start, uint64_t end) {
  auto it = std::upper_bound(runs.begin(), runs.end(), std::pair<uint64_t, uint64_t>{start, UINT64_MAX});
  if (it == runs.begin()) return false;
  --it;
  return it->first <= start && it->second >= end;
}

bool RunsOverlap(const Runs& runs, uint64_t start, uint64_t end) {
  auto it = std::lower_bound(runs.begin(), runs.end(), std::pair<uint64_t, uint64_t>{end, 0});
  return it != runs.begin() && std::prev(it)->second > start;
}

Runs TreeBlockRuns(const CheckedAllocator& state) {
  Runs runs;
  for (uint32_t block : state.tree_blocks) runs.emplace_back(block, uint64_t{block} + 1);
  std::sort(runs.begin(), runs.end());
  return runs;
}

class Model {
 public:
  Model(const ModelCase& model_case, uint32_t seed) : c_(model_case), random_(seed) {}

  // Blocks that the user does not hold: free extents, the cache and the trees' own blocks.
  BlockSet not_held;

  uint32_t Number(uint64_t low, uint64_t high) {  // in [low, high]
    return static_cast<uint32_t>(std::uniform_int_distribution<uint64_t>(low, high)(random_));
  }
  bool Chance(double p) { return std::bernoulli_distribution(p)(random_); }

  uint32_t Length(uint64_t room) {
    const uint64_t longest = std::min<uint64_t>(room, c_.max_length);
    if (longest <= 1) return 1;
    if (Chance(c_.short_share)) return Number(1, std::min<uint64_t>(longest, 8));
    // Spread evenly over the powers of two up to the longest.
    const double exponent = std::uniform_real_distribution<double>(0, std::log2(static_cast<double>(longest)))(random_);
    return static_cast<uint32_t>(std::clamp<uint64_t>(static_cast<uint64_t>(std::exp2(exponent)), 1, longest));
  }

  // A range of held blocks of the region: in a gap between the runs of not_held.
  std::optional<BlockRange> Held() {
    const auto& runs = not_held.runs();
    auto after = runs.begin();
    std::advance(after, Number(0, runs.size()));
    uint64_t gap_start = after == runs.begin() ? c_.region_start : std::prev(after)->second;
    uint64_t gap_end = after == runs.end() ? c_.region_end : after->first;
    gap_start = std::max<uint64_t>(gap_start, c_.region_start);
    gap_end = std::min<uint64_t>(gap_end, c_.region_end);
    if (gap_start >= gap_end) return std::nullopt;
    const uint32_t start = Number(gap_start, gap_end - 1);
    return BlockRange{start, Length(gap_end - start)};
  }
  // A range of free blocks: inside one run of touching extents.
  std::optional<BlockRange> Free(const Runs& free) {
    if (free.empty()) return std::nullopt;
    const auto& run = free[Number(0, free.size() - 1)];
    const uint32_t start = Number(run.first, run.second - 1);
    return BlockRange{start, Length(run.second - start)};
  }
  BlockRange Anywhere() {
    const uint32_t start = Number(c_.region_start, c_.region_end - 1);
    return BlockRange{start, Length(c_.region_end - start)};
  }

 private:
  const ModelCase& c_;
  std::mt19937_64 random_;
};

uint32_t SeedFor(const ModelCase& c) {
  if (const char* text = std::getenv("ORVEL_MODEL_SEED")) return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
  return c.seed;
}

// The library's walk from the extent at or before start on, two extents back and on to two
// past end (at most kWindow on), against the checker's extents.
void ExpectWalkMatches(FreeBlocksAllocator& allocator, const std::vector<FreeExtent>& extents, uint64_t start,
                       uint64_t end) {
  const auto last = FreeExtentsIterator::End(&allocator);
  auto it = FreeExtentsIterator::Find(&allocator, static_cast<uint32_t>(start), false);
  if (extents.empty()) {
    ASSERT_TRUE(it == last);
    return;
  }
  auto above = std::upper_bound(extents.begin(), extents.end(), start,
                                [](uint64_t key, const FreeExtent& extent) { return key < extent.start; });
  std::size_t i = above == extents.begin() ? 0 : static_cast<std::size_t>(above - extents.begin()) - 1;
  ASSERT_TRUE(it.IsOnExtent());
  ASSERT_EQ(*it, extents[i]);
  auto back = it;
  for (std::size_t k = 1; k <= 2 && k <= i; ++k) {
    --back;
    ASSERT_EQ(*back, extents[i - k]) << "stepping back";
  }
  constexpr int kWindow = 12;
  for (int beyond = 0, steps = 0; beyond < 2 && steps < kWindow; ++steps) {
    ++it;
    if (++i == extents.size()) {
      ASSERT_TRUE(it == last);
      return;
    }
    ASSERT_EQ(*it, extents[i]) << "stepping on";
    if (extents[i].start >= end) ++beyond;
  }
}

// Every rule of the checker, and the trees, the cache and the count against the model.
void ExpectMatchesModel(FreeBlocksAllocator& allocator, const CheckedAllocator& state, const BlockSet& not_held,
                        uint64_t start, uint64_t end, bool full_walk) {
  for (std::size_t i = 0; i < state.problems.size() && i < 5; ++i) ADD_FAILURE() << state.problems[i];
  ASSERT_TRUE(state.problems.empty());

  // Extents, tree blocks and the cache: disjoint, and together what the user does not hold.
  Runs others = TreeBlockRuns(state);
  if (state.cache_blocks_left != 0)
    others.emplace_back(state.cache_first_block, uint64_t{state.cache_first_block} + state.cache_blocks_left);
  std::sort(others.begin(), others.end());
  Runs extents;
  uint64_t free_blocks = 0;
  for (const auto& extent : state.extents) {
    extents.emplace_back(extent.start, uint64_t{extent.start} + extent.blocks_count);
    free_blocks += extent.blocks_count;
  }
  Runs all;
  std::merge(extents.begin(), extents.end(), others.begin(), others.end(), std::back_inserter(all));
  Runs merged;
  for (const auto& run : all) {
    ASSERT_TRUE(merged.empty() || merged.back().second <= run.first) << "blocks in two uses at " << run.first;
    if (!merged.empty() && merged.back().second == run.first) {
      merged.back().second = run.second;
    } else {
      merged.push_back(run);
    }
  }
  const Runs model(not_held.runs().begin(), not_held.runs().end());
  ASSERT_TRUE(merged == model) << "the trees do not hold what the model says is free";
  EXPECT_EQ(state.free_blocks_count, free_blocks + state.cache_blocks_left);
  EXPECT_TRUE(allocator.TreeBlockReservations().empty());

  // The library's own walk yields the same extents.
  if (!full_walk) {
    ASSERT_NO_FATAL_FAILURE(ExpectWalkMatches(allocator, state.extents, start, end));
    return;
  }
  std::size_t walked = 0;
  const auto last = FreeExtentsIterator::End(&allocator);
  for (auto it = FreeExtentsIterator::Begin(&allocator); it != last && walked < state.extents.size(); ++it, ++walked)
    ASSERT_EQ(*it, state.extents[walked]) << "extent " << walked << " of the walk";
  ASSERT_EQ(walked, state.extents.size());
}

class FreeSpaceModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(FreeSpaceModel, FreesAndRemovalsKeepTheTreesEqualToTheModel) {
  const ModelCase& c = GetParam();
  const uint32_t seed = SeedFor(c);
  SCOPED_TRACE("replay with ORVEL_MODEL_SEED=" + std::to_string(seed));
  AllocatorImage fixture(c.quota, PlanFor(c), c.quota_blocks);
  FreeBlocksAllocator* allocator = fixture.Open(true);

  Model model(c, seed);
  for (const auto& extent : fixture.written.extents) model.not_held.Add(extent.start, uint64_t{extent.start} + extent.blocks);
  model.not_held.Add(kCacheStart, uint64_t{kCacheStart} + c.cache_blocks);
  for (const auto& block : fixture.written.eptree_blocks) model.not_held.Add(block.area_block, block.area_block + 1);
  for (const auto& block : fixture.written.ftrees_blocks)
    model.not_held.Add(block.block.area_block, block.block.area_block + 1);

  AllocatorChecker checker;
  CheckedAllocator state = checker.Check(*allocator);
  ASSERT_NO_FATAL_FAILURE(ExpectMatchesModel(*allocator, state, model.not_held, 0, 0, true));

  int refused = 0;
  int out_of_cache = 0;
  std::vector<uint8_t> before;
  std::vector<uint8_t> after;
  // Every step makes one operation; a step finds a range to try within a few attempts.
  int step = 0;
  for (int tries = 0; step < c.steps && tries < 4 * c.steps; ++tries) {
    const Runs free = FreeRuns(state.extents);
    const Runs trees = TreeBlockRuns(state);
    const uint64_t region_size = c.region_end - c.region_start;
    uint64_t free_in_region = 0;
    for (const auto& [start, end] : model.not_held.runs())
      if (end > c.region_start && start < c.region_end)
        free_in_region += std::min<uint64_t>(end, c.region_end) - std::max<uint64_t>(start, c.region_start);

    // A release of held blocks, or of any range, which must be refused when it meets free space
    // or the cache; a removal of free blocks, or of any range, which must fail unless all of
    // it is free. Ranges on the trees' own blocks are the caller's fault and are not tried.
    // Frees outweigh removals until about half the region is free: many short runs then.
    const bool release = model.Chance(free_in_region * 100 < region_size * 45 ? 0.75 : 0.45);
    std::optional<BlockRange> range;
    for (int attempt = 0; attempt < 10 && !range; ++attempt) {
      range = model.Chance(0.75) ? (release ? model.Held() : model.Free(free)) : model.Anywhere();
      if (range && range->end() > c.region_end) range->count = c.region_end - range->start;
      if (range && release && RunsOverlap(trees, range->start, range->end())) range.reset();
    }
    if (!range) continue;
    ++step;
    const bool expected = release ? !model.not_held.Overlaps(range->start, range->end())
                                  : RunsContain(free, range->start, range->end());
    std::ostringstream what;
    what << "step " << step << ": " << (release ? "release " : "remove ") << Describe(*range);
    SCOPED_TRACE(what.str());

    checker.Snapshot(*allocator, before);
    const bool done = release ? allocator->ReleaseBlocks(*range)
                              : allocator->RemoveFreeRange(*range, model.Number(0, kSizeClassesCount - 1));
    if (done != expected) {
      // A step that needs a block for a new tree block fails when the cache is used up.
      const bool cache_ran_out = expected && state.cache_blocks_left == 0 && c.may_run_out_of_cache;
      ASSERT_TRUE(cache_ran_out) << "returned " << done;
      ++out_of_cache;
    }
    if (done) {
      if (release) {
        model.not_held.Add(*range);
      } else {
        model.not_held.Remove(*range);
      }
    } else {
      ++refused;
      checker.Snapshot(*allocator, after);
      ASSERT_TRUE(after == before) << "a failed step changed tree blocks";
    }
    state = checker.Check(*allocator);
    ASSERT_NO_FATAL_FAILURE(ExpectMatchesModel(*allocator, state, model.not_held, range->start, range->end(),
                                               step % kFullWalkEvery == 0 || step == c.steps));
  }
  EXPECT_EQ(step, c.steps);
  EXPECT_GT(refused, 0);
  if (!c.may_run_out_of_cache) {
    EXPECT_EQ(out_of_cache, 0);
  }
  // A full FTrees block must have divided, and a full EPTree root split.
  if (c.start == Start::kFullBlock || c.start == Start::kCrowdedEPTree) {
    EXPECT_GT(state.level1.size(), fixture.written.level1_entries.size());
  }
  if (c.start == Start::kCrowdedEPTree) {
    EXPECT_EQ(state.levels, 2u);
  }

  // What the blocks hold on disk reads back the same.
  fixture.volume->Flush();
  checker = AllocatorChecker();
  fixture.allocator.reset();
  fixture.quota.reset();
  fixture.volume.reset();
  auto reopened = ValueOrThrow(fixture.OpenAllocator(false));
  AllocatorChecker reread;
  const CheckedAllocator read_back = reread.Check(*reopened);
  ASSERT_NO_FATAL_FAILURE(ExpectMatchesModel(*reopened, read_back, model.not_held, 0, 0, true));
  EXPECT_EQ(read_back.extents, state.extents);
  EXPECT_EQ(read_back.level1, state.level1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FreeSpaceModel,
    ::testing::Values(
        // Single blocks and short runs crowded into FTrees blocks that start full and divide
        // again and again.
        ModelCase{"Narrow4K", Quota::kChild4K, 1u << 16, Start::kFullBlock, 64, 1000, 7000, 4, 0.6, 4000, 11, false},
        ModelCase{"Narrow8K", Quota::kChild8K, 1u << 16, Start::kFullBlock, 64, 1000, 9000, 4, 0.6, 2500, 12, false},
        // Long runs over many size classes and FTrees blocks.
        ModelCase{"Wide4K", Quota::kChild4K, 1u << 16, Start::kSpread, 16, 1000, 65536, 40000, 0.15, 1500, 13, false},
        ModelCase{"Wide8K", Quota::kChild8K, 1u << 23, Start::kEmpty, 16, 1000, 1u << 23, 1u << 23, 0.15, 1850, 14,
                  false},
        // The first division of an FTrees block splits the full EPTree root, with a block
        // reserved from the free space once the cache is gone.
        ModelCase{"CrowdedEPTree4K", Quota::kChild4K, 1u << 16, Start::kCrowdedEPTree, 2, 1000, 7000, 4, 0.6, 150, 15,
                  true}),
    [](const ::testing::TestParamInfo<ModelCase>& param) { return param.param.name; });

}  // namespace
}  // namespace orvel
