/*
 * Checks the size arithmetic of directory nodes and records on worked numbers, then builds a
 * volume and reads it back. Reader walks a directory's blocks as a tree of name prefixes and
 * collects the records it meets; ReadFile follows such a record to the file's bytes. Both work
 * from literal offsets and masks instead of the builder's size functions, so a mistake in those
 * functions shows up as a mismatch. TreesPlan feeds both DirectoryTrees tests, the first comparing
 * what was read with what the Image reports, the second checking the shapes the plan asks for, so
 * a change to the plan has to be carried into their expected values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/big_endian_bytes.h"
#include "support/image_builder.h"

namespace testimage {
namespace {

// The arguments are the prefix length and the slot count. A slot takes a key byte and a two-byte
// value, and the sum is rounded up to a power of two, so 11 becomes 16 while 8 stays 8. With true
// as its last argument the upper-level form counts two bytes more, for a four-byte first value.
TEST(DirectoryLayoutSizes, NodeChunksOfTheWorkedExamples) {
  EXPECT_EQ(NodeChunkSize(3, 2), 16u);  // 2 + 3 + 6 = 11
  EXPECT_EQ(NodeChunkSize(0, 2), 8u);   // exactly 8
  EXPECT_EQ(UpperNodeChunkSize(0, 2, true), 16u);  // 4 + 0 + 6 = 10
  EXPECT_EQ(UpperNodeChunkSize(0, 2, false), 8u);
}

TEST(DirectoryLayoutSizes, CaseBitmapOfReadmeTxt) {
  EXPECT_EQ(FoldName("Readme.txT"), "readme.txt");
  // Bit j % 8 of byte j / 8 stands for character j, lowest bit first: R at 0 sets 0x01 in the
  // first byte, T at 9 sets 0x02 in the second.
  EXPECT_EQ(CaseBitmap("Readme.txT"), (std::vector<uint8_t>{0x01, 0x02}));
  const std::vector<uint8_t> bitmap{0x01, 0x02};
  EXPECT_EQ(RestoreCase("readme.txt", bitmap), "Readme.txT");
}

// The chunk is 43 fixed bytes, one bitmap byte per eight name characters begun and the data part,
// rounded up to a power of two. For the second case that is 43 + 1 + 48 = 92, hence 128.
struct DataPartCase {
  uint32_t category;
  uint32_t log2_block_size;
  uint32_t size_on_disk;
  size_t name_length;
  uint64_t data_part;
  uint64_t chunk;
};

TEST(DirectoryLayoutSizes, DataPartsOfTheWorkedExamples) {
  const DataPartCase cases[] = {
      {0, 12, 100, 9, 100, 256},              // 43 + 2 + 100 = 145
      {1, 12, 8192, 8, 48, 128},              // two 24-byte unit entries
      {3, 12, 300000, 8, 2 * 164, 512},       // groups of 256 KiB
      {4, 12, 1u << 24, 8, 12, 64},           // 64 groups over three indirect blocks of 24
      {4, 13, 48u << 19, 8, 4, 64},           // 48 groups of 512 KiB fill one 8 KiB indirect block
      {4, 13, (48u << 19) + 1, 8, 8, 64},
  };
  for (const DataPartCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "category " << c.category << ", D " << c.size_on_disk);
    EXPECT_EQ(DataPartLength(c.category, c.size_on_disk, c.log2_block_size), c.data_part);
    EXPECT_EQ(RecordChunkLength(c.name_length, c.data_part), c.chunk);
  }
  // A block gives up 24 bytes to its header and holds entries of 164 bytes: (4096 - 24) / 164 is
  // 24. For 8 KiB the division gives 49, but the count is capped at 48.
  EXPECT_EQ(IndirectEntriesPerBlock(12), 24u);
  EXPECT_EQ(IndirectEntriesPerBlock(13), 48u);
}

// --- An independent reader of what the builder wrote, from the format alone. ---

uint64_t PowerOfTwoAtLeast(uint64_t n) {
  // A value that is a power of two already comes back unchanged, and 0 gives 1.
  uint64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

struct FoundEntry {
  std::string name;          // restored case
  uint32_t area_block = 0;   // of its leaf-level block
  size_t offset = 0;         // of its record
  std::vector<uint8_t> record;
};

// Block and Node call each other: Block checks a block and enters its root node, Node descends
// within the block and calls Block for a child block. An ASSERT in either leaves just that one
// call, so the test has to ask HasFatalFailure afterwards.
struct Reader {
  const Image& image;
  const AreaInfo& area;
  std::vector<FoundEntry> entries{};
  std::vector<uint32_t> blocks{};  // every directory block visited

  void Block(uint32_t area_block) {
    // Bounds the walk, so that a child pointer leading back to an earlier block ends in a failure
    // instead of endless recursion.
    ASSERT_LT(blocks.size(), 1000u);
    blocks.push_back(area_block);
    const std::vector<uint8_t> block = image.ReadAreaBlock(area, area_block, area.log2_block_size);
    ASSERT_TRUE(MetadataHashValid(block)) << area_block;
    const bool leaf = (GetBe32(block, 0) & 0x20000000) != 0;
    // The root node's offset is stored at byte 56; node and record offsets count from the start of
    // the block.
    Node(block, area_block, leaf, GetBe16(block, 56), "");
  }

  // A node is a prefix length, a slot count, the prefix, one key byte per slot, and then the
  // values, stored backwards from the end of its power-of-two chunk. The path is taken by value
  // because sibling slots must each extend the same prefix.
  void Node(const std::vector<uint8_t>& block, uint32_t area_block, bool leaf, size_t at, std::string path) {
    const size_t prefix = block.at(at), slots = block.at(at + 1);
    path.append(block.begin() + static_cast<std::ptrdiff_t>(at + 2),
                block.begin() + static_cast<std::ptrdiff_t>(at + 2 + prefix));
    const uint8_t* keys = &block.at(at + 2 + prefix);
    // In an upper-level block a zero first key carries a four-byte block number in place of a
    // two-byte offset. That moves the values after it: slot 1 is then at end - 6 rather than end -
    // 4.
    const bool wide = !leaf && slots > 0 && keys[0] == 0;
    const size_t end = at + PowerOfTwoAtLeast((wide ? 4 : 2) + prefix + 3 * slots);
    for (size_t i = 0; i < slots; ++i) {
      if (wide && i == 0) {
        Block(GetBe32(block, end - 4));
        continue;
      }
      const size_t value = GetBe16(block, end - (wide ? 4 : 2) - 2 * i);
      // A nonzero key is the name's next character and its value the offset of a further node in
      // the same block. A zero key ends the name, so in a leaf its value is the offset of the
      // record.
      if (keys[i] != 0) {
        Node(block, area_block, leaf, value, path + static_cast<char>(keys[i]));
        continue;
      }
      ASSERT_TRUE(leaf);
      ASSERT_EQ(block.at(value + 42), path.size());
      std::string name = path;
      for (size_t j = 0; j < name.size(); ++j) {
        if ((block.at(value + 43 + j / 8) >> (j % 8)) & 1) name[j] = static_cast<char>(std::toupper(name[j]));
      }
      // The record's own length is not worked out here, so the copy runs to the end of the block;
      // ReadFile finds the end of the chunk itself.
      entries.push_back({name, area_block, value, std::vector<uint8_t>(block.begin() + static_cast<std::ptrdiff_t>(value), block.end())});
    }
  }
};

// Reads a file through its record's block list and checks every unit's hash.
std::vector<uint8_t> ReadFile(const Image& image, const AreaInfo& area, const std::vector<uint8_t>& record,
                              const std::vector<ByteRange>& only = {}) {
  // With ranges in `only`, units that touch none of them are skipped, and their bytes stay zero in
  // the result.
  const uint32_t flags = GetBe32(record, 0), on_disk = GetBe32(record, 4), size = GetBe32(record, 20);
  const uint32_t category = record.at(41), name_length = record.at(42);
  const size_t head = 43 + (name_length + 7) / 8;
  const uint32_t log2_block = area.log2_block_size;
  if (category == 0) return {record.begin() + static_cast<std::ptrdiff_t>(head),
                             record.begin() + static_cast<std::ptrdiff_t>(head + size)};
  // A unit is one block in category 1 and eight blocks in the categories above it, which makes 64
  // KiB with 8 KiB blocks.
  const uint32_t unit_log2 = log2_block + (category == 1 ? 0 : 3);
  // Rounds up without adding to on_disk first; zero is set apart because on_disk - 1 would wrap
  // around.
  const uint64_t units = on_disk == 0 ? 0 : ((on_disk - 1ull) >> unit_log2) + 1;
  const uint64_t groups = (units + 7) / 8;
  const uint64_t per_indirect = std::min<uint64_t>(((1u << log2_block) - 24) / 164, 48);
  // A unit entry is a block number and a 20-byte hash, 24 bytes. A group entry is one block number
  // and eight hashes, 4 + 8 * 20 = 164. Category 4 keeps just the four-byte numbers of its
  // indirect blocks in the record.
  const uint64_t data_part = category <= 2 ? units * 24 : category == 3 ? groups * 164
                                                       : (groups + per_indirect - 1) / per_indirect * 4;
  const size_t chunk_end = PowerOfTwoAtLeast(head + data_part);

  std::vector<uint8_t> contents(size);
  for (uint64_t j = 0; j < units && (j << unit_log2) < size; ++j) {
    const uint64_t offset = j << unit_log2;
    // The last unit may be short, and its hash covers just these bytes: with 8 KiB blocks, 3 *
    // 8192 + 5 bytes end in a unit of 5.
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(size - offset, 1ull << unit_log2));
    if (!only.empty() && std::none_of(only.begin(), only.end(), [&](const ByteRange& r) {
          return r.offset < offset + length && offset < r.offset + r.length;
        })) {
      continue;
    }
    std::vector<uint8_t> list = record;  // the bytes the entry lies in
    size_t entry = 0;
    uint32_t block = 0;
    if (category <= 2) {
      // Entries in the record are stored backwards, unit 0 ending where the chunk ends.
      entry = chunk_end - 24 * (j + 1);
      block = GetBe32(list, entry);
      entry += 4;
    } else {
      size_t group = chunk_end - 164 * (j / 8 + 1);
      if (category == 4) {
        // Block numbers run backwards from the chunk's end, but groups inside an indirect block
        // run forwards from byte 24. With 24 groups to a block, unit 192 is in group 24, so it is
        // found through the second number, as the first group there.
        const uint32_t indirect = GetBe32(record, chunk_end - 4 * (j / 8 / per_indirect + 1));
        list = image.ReadAreaBlock(area, indirect, log2_block);
        EXPECT_TRUE(MetadataHashValid(list));
        group = 24 + 164 * (j / 8 % per_indirect);
      }
      // The eight units of a group lie one after another, so the group's single block number gives
      // them all.
      block = GetBe32(list, group) + static_cast<uint32_t>(8 * (j % 8));
      entry = group + 4 + 20 * (j % 8);
    }
    const uint32_t device_block = area.DeviceBlock(block);
    const std::vector<uint8_t> data = image.ReadBlock(device_block, length, image.IvValue(area, device_block),
                                                      (flags & 0x02000000) == 0);
    const Sha1Digest hash = Sha1(data);
    EXPECT_TRUE(std::equal(hash.begin(), hash.end(), list.begin() + static_cast<std::ptrdiff_t>(entry))) << j;
    std::copy_n(data.begin(), length, contents.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  return contents;
}

// Multiplying by 7 shuffles the names without repeating one as long as count is not a multiple of
// 7. For 120 they begin 1000, 1007, 1014 and reach 1006 at i = 18. The numbers keep four digits,
// so text order is number order.
std::vector<EntryPlan> ManyNames(size_t count) {
  std::vector<EntryPlan> entries;
  for (size_t i = 0; i < count; ++i) {
    entries.push_back(FileEntry("Entry-" + std::to_string(1000 + i * 7 % count), static_cast<uint32_t>(i % 5), 50 + i, 0));
  }
  return entries;
}

VolumePlan TreesPlan() {
  VolumePlan plan{.type = ImageType::kUsb, .root_log2_block_size = 13};
  plan.root_directory.entries = {
      FileEntry("Empty", 0, 1),
      FileEntry("inline.TXT", 700, 2, 0),
      FileEntry("units", 3 * 8192 + 5, 3, 1),
      FileEntry("Big8", 3 * 65536, 4, 2),
      {.name = "groups", .size = 9 * 65536 + 17, .content_seed = 5, .category = 3, .unencrypted_data = true,
       .scattered = true},
      LinkEntry("link"),
      DirectoryEntry("many", ManyNames(120)),
      {.name = "chains", .kind = EntryKind::kDirectory,
       .directory = {.entries = {FileEntry("a", 1, 12), FileEntry("ab", 1, 13), FileEntry("abc", 1, 14),
                                 FileEntry("abd", 1, 15), FileEntry("b", 1, 16), FileEntry("ba", 1, 17),
                                 FileEntry("bab", 1, 18), FileEntry("c", 1, 19), FileEntry("", 1, 20)},
                     .max_entries_per_block = 2}},
      QuotaEntry("Save", 0),
      {.name = "pre", .kind = EntryKind::kDirectory,
       .directory = {.entries = {FileEntry("abc", 1, 6), FileEntry("a", 2, 7), FileEntry("AB", 3, 8)},
                     .separators = {"ab"}}},
  };
  // Index 6 is "many"; an entry inserted above it in the list shifts this.
  plan.root_directory.entries[6].directory.max_entries_per_block = 8;
  plan.root_directory.entries[6].directory.max_children_per_block = 4;
  // 0x1000 blocks of 4 KiB are 16 MiB, or 2048 of the parent's 8 KiB blocks, so the quota covers
  // parent blocks 2048 to 4095.
  QuotaPlan save{.parent_area_block = 2048, .log2_block_size = 12, .blocks_count = 0x1000, .iv_part = 0x5A5A};
  const uint32_t six_indirect_mib = 24 * 256 * 1024;  // one 4 KiB indirect block's reach
  save.root_directory.entries = {
      {.name = "far", .size = six_indirect_mib + 70000, .content_seed = 9, .category = 4,
       .written_only = {{0, 100}, {six_indirect_mib, 70000}}},
      FileEntry("small4", 40000, 10, 4),
  };
  save.shadow_directories[1].entries = {FileEntry("shadowed", 10, 11)};
  plan.quotas = {save};
  return plan;
}

TEST(DirectoryTrees, WhatTheBuilderWroteReadsBackAsItReports) {
  TempDir dir;
  const Image image = BuildImage(TreesPlan(), dir.path());

  for (const DirectoryInfo& directory : image.directories) {
    SCOPED_TRACE(directory.path);
    const AreaInfo& area = image.quotas[static_cast<size_t>(directory.quota)];
    Reader reader{image, area};
    reader.Block(directory.blocks[0].block.area_block);
    // The ASSERTs inside Reader do not leave this function, and after one of them the collected
    // lists may be incomplete.
    if (HasFatalFailure()) return;

    std::vector<std::string> names;
    for (const FoundEntry& found : reader.entries) names.push_back(found.name);
    EXPECT_EQ(names, directory.names);
    std::vector<uint32_t> reported;
    for (const DirectoryBlockInfo& block : directory.blocks) reported.push_back(block.block.area_block);
    // The walk may meet the blocks in another order than the builder reports them, so both lists
    // are sorted before they are compared.
    std::sort(reported.begin(), reported.end());
    std::sort(reader.blocks.begin(), reader.blocks.end());
    EXPECT_EQ(reader.blocks, reported);

    // Must stop the test on a mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(reader.entries.size(), directory.listing.size());
    for (size_t i = 0; i < reader.entries.size(); ++i) {
      const EntryInfo& entry = image.entries[directory.listing[i]];
      const FoundEntry& found = reader.entries[i];
      SCOPED_TRACE(entry.path);
      EXPECT_EQ(found.area_block, entry.record.block.area_block);
      EXPECT_EQ(found.offset, entry.record.offset);
      EXPECT_EQ(GetBe32(found.record, 0), entry.flags);
      // The builder's own splits keep every name where a lookup routes it.
      if (directory.path != "/pre") {
        EXPECT_TRUE(entry.found_by_lookup);
      }
      if (entry.kind == EntryKind::kFile) {
        std::vector<ByteRange> only;
        // Repeats the plan's written_only ranges for this file; the two have to change together.
        if (entry.name == "far") only = {{0, 100}, {24 * 256 * 1024, 70000}};
        const std::vector<uint8_t> contents = ReadFile(image, area, found.record, only);
        if (only.empty()) {
          EXPECT_EQ(contents, entry.Contents());
        } else {
          for (const ByteRange& range : only) {
            EXPECT_TRUE(std::equal(contents.begin() + static_cast<std::ptrdiff_t>(range.offset),
                                   contents.begin() + static_cast<std::ptrdiff_t>(range.offset + range.length),
                                   FileContentsAt(entry.content_seed, range.offset, range.length).begin()));
          }
        }
      }
    }
  }

  // Every block reported lies in the quota's used blocks, which are sorted and apart.
  for (size_t q = 0; q < image.contents.size(); ++q) {
    const std::vector<BlockRange>& used = image.contents[q].used_blocks;
    // The strict comparison also refuses ranges that merely touch: {4, 2} followed by {6, 1}
    // fails, as they should have been one range.
    for (size_t i = 1; i < used.size(); ++i) EXPECT_LT(used[i - 1].start + used[i - 1].count, used[i].start);
    auto is_used = [&](uint32_t block) {
      // The start is compared first because the subtraction is unsigned and would wrap for a block
      // below the range.
      return std::any_of(used.begin(), used.end(),
                         [&](const BlockRange& r) { return block >= r.start && block - r.start < r.count; });
    };
    for (const DirectoryInfo& directory : image.directories) {
      if (directory.quota != static_cast<int>(q)) continue;
      for (const DirectoryBlockInfo& block : directory.blocks) EXPECT_TRUE(is_used(block.block.area_block));
    }
    for (const EntryInfo& entry : image.entries) {
      if (entry.quota != static_cast<int>(q)) continue;
      for (const DataUnitInfo& unit : entry.units) EXPECT_TRUE(is_used(unit.area_block)) << entry.path;
      for (const AreaBlockInfo& block : entry.indirect_blocks) EXPECT_TRUE(is_used(block.area_block));
    }
  }
}

TEST(DirectoryTrees, ShapesFollowTheLayoutControls) {
  TempDir dir;
  const Image image = BuildImage(TreesPlan(), dir.path());

  // 120 names, 8 to a leaf-level block, 4 children to an upper-level block:
  // 15 leaves under 4 upper-level blocks under the root.
  const DirectoryInfo& many = image.FindDirectory("/many");
  std::map<uint32_t, size_t> per_level;
  for (const DirectoryBlockInfo& block : many.blocks) ++per_level[block.level];
  EXPECT_EQ(per_level, (std::map<uint32_t, size_t>{{0, 15}, {1, 4}, {2, 1}}));
  EXPECT_TRUE(std::is_sorted(many.names.begin(), many.names.end()));

  // The explicit separator ab leaves a in the first block, where no lookup routes it.
  const DirectoryInfo& pre = image.FindDirectory("/pre");
  ASSERT_EQ(pre.blocks.size(), 3u);
  EXPECT_EQ(pre.blocks[2].separator, "ab");
  // The order ignores case: AB sorts as ab, between a and abc.
  EXPECT_EQ(pre.names, (std::vector<std::string>{"a", "AB", "abc"}));
  EXPECT_EQ(image.FindEntry("/pre/a").leaf_block, 1u);
  EXPECT_FALSE(image.FindEntry("/pre/a").found_by_lookup);
  EXPECT_TRUE(image.FindEntry("/pre/AB").found_by_lookup);

  // Names that prefix the next block's first name move along with it, or
  // take it in when their block would be left empty.
  std::vector<std::vector<std::string>> chains;
  const DirectoryInfo& chain = image.FindDirectory("/chains");
  for (const DirectoryBlockInfo& block : chain.blocks) {
    if (block.level != 0) continue;
    chains.emplace_back();
    for (size_t entry : block.entries) chains.back().push_back(image.entries[entry].name);
  }
  // Two to a block: "" and a would leave a prefixing ab, so a moves on; a and
  // ab cannot stay apart from abc, so that block takes all that a prefixes.
  EXPECT_EQ(chains, (std::vector<std::vector<std::string>>{{""}, {"a", "ab", "abc", "abd"}, {"b", "ba", "bab"}, {"c"}}));

  EXPECT_EQ(image.FindEntry("/Empty").category, 0u);
  // Image::quotas counts the root as 0, so the plan's first quota is 1 here.
  EXPECT_EQ(image.FindEntry("/Save").child_quota, 1);
  EXPECT_EQ(image.FindEntry("/Save").flags, 0xC0000000u);
  // The file has 24 full groups of 256 KiB and a part of one more, and a 4 KiB indirect block
  // holds 24.
  EXPECT_EQ(image.FindEntry("/Save/far").indirect_blocks.size(), 2u);
  EXPECT_FALSE(image.FindEntry("/Save/.shadow_dir_2/shadowed").resolvable);
  const EntryInfo& groups = image.FindEntry("/groups");
  // Nine full 64 KiB units and one of 17 bytes. Units 0 and 8 are the first of their groups, so
  // comparing them compares where the two groups were placed.
  ASSERT_EQ(groups.units.size(), 10u);
  EXPECT_GT(groups.units[0].area_block, groups.units[8].area_block);  // scattered
}

}  // namespace
}  // namespace testimage
