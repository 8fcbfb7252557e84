/*
 * Checks directory listing and name lookup against an image that a test builder writes, where the
 * right answers are known from the build. One plan describes directories of many shapes; the suite
 * builds the image once, shares it between the tests, and opens a new volume on it for each test.
 * The main test walks each directory, compares names and record positions with the builder's, then
 * looks each name up again in several spellings. The others check absent names, how iterators
 * compare, and that the fixtures keep the shapes they are for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "items/directory.h"
#include "items/directory_items_iterator.h"
#include "storage/block.h"
#include "storage/quota_area.h"
#include "support/image_builder.h"
#include "support/open_image.h"

namespace orvel {
namespace {

using testimage::DirectoryEntry;
using testimage::DirectoryInfo;
using testimage::DirectoryRole;
using testimage::EntryKind;
using testimage::EntryPlan;
using testimage::FileEntry;
using testimage::ImageType;
using testimage::VolumePlan;

// The cast to unsigned char matters for bytes above 0x7F: as negative char values they would be
// undefined input for toupper.
std::string Upper(std::string name) {
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Names in both letter cases and with bytes above 0x7F, so that byte order and folding
// both matter; none is a prefix of another, so the builder can split them anywhere.
std::vector<EntryPlan> ManyEntries(std::size_t count) {
  const char* stems[] = {"Alpha-", "beta-", "GAMMA-", "d\xC3\xA9lta-", "\xE2\x82\xACuro-", "x-"};
  std::vector<EntryPlan> entries;
  for (std::size_t i = 0; i < count; ++i) {
    // 37 and the prime 1009 share no factor, so the numbers differ for up to 1009 entries and do
    // not keep rising. Adding 10000 and dropping the first digit gives four digits: i = 1 gives
    // 10037 and so "0037", i = 28 gives 1036 % 1009 = 27 and so "0027".
    std::string number = std::to_string(10000 + i * 37 % 1009);
    entries.push_back(FileEntry(stems[i % std::size(stems)] + number.substr(1) + (i % 2 ? "" : ".Dat"),
                                static_cast<uint32_t>(i % 3), static_cast<uint32_t>(i), 0));
  }
  return entries;
}

std::vector<EntryPlan> Files(std::initializer_list<const char*> names) {
  std::vector<EntryPlan> entries;
  uint32_t seed = 0;
  for (const char* name : names) entries.push_back(FileEntry(name, 1, ++seed, 0));
  return entries;
}

// Directories of every shape: small, empty, hundreds of names over leaf blocks under two
// upper levels, explicit splits whose separators have a name of the block before them as a
// proper prefix (at the first and at the second upper level), a leaf-level block without
// names between two others, and child quotas of 4 KiB and 8 KiB blocks, one of them split
// over several blocks too.
VolumePlan ListingPlan() {
  VolumePlan plan{.type = ImageType::kUsb, .device_blocks = 0x8000};
  EntryPlan many = DirectoryEntry("many", ManyEntries(400));
  // At 16 names a block 400 names need at least 25 leaf blocks; at 6 children a block those need
  // at least 5 blocks above them, and these a common top, which makes two upper levels.
  many.directory.max_entries_per_block = 16;
  many.directory.max_children_per_block = 6;
  EntryPlan pre = DirectoryEntry("pre", Files({"abc", "a", "AB"}));
  pre.directory.separators = {"ab"};
  EntryPlan pre2 = DirectoryEntry("pre2", Files({"a", "AB", "abc", "b", "Ba", "bab", ""}));
  // Folded, the names sort as "", a, ab, abc, b, ba, bab. Three separators make four leaf blocks,
  // and two children a block then force a second upper level.
  pre2.directory.separators = {"ab", "b", "ba"};
  pre2.directory.max_children_per_block = 2;
  EntryPlan gap = DirectoryEntry("gap", Files({"a", "z"}));
  gap.directory.separators = {"m", "n"};  // the block between them holds no name

  testimage::QuotaPlan small{.parent_area_block = 0x2000, .log2_block_size = 12, .blocks_count = 0x400,
                             .iv_part = 0x4444};
  small.root_directory.entries = ManyEntries(60);
  small.root_directory.max_entries_per_block = 8;
  small.shadow_directories[0].entries = Files({"Kept"});
  testimage::QuotaPlan large{.parent_area_block = 0x2400, .log2_block_size = 13, .blocks_count = 0x200,
                             .iv_part = 0x5555};
  large.root_directory.entries = {FileEntry("Big", 70000, 5, 2), DirectoryEntry("Sub", Files({"one", "Two"}))};
  // The second argument of QuotaEntry below is an index in this list, so its order decides that
  // Q4k has the 4 KiB blocks and q8K the 8 KiB ones.
  plan.quotas = {small, large};

  plan.root_directory.entries = {
      DirectoryEntry("Small", {FileEntry("Readme.TXT", 10, 1), FileEntry("b", 0, 2), DirectoryEntry("ab"),
                               testimage::LinkEntry("a")}),
      DirectoryEntry("empty"),
      many,
      pre,
      pre2,
      gap,
      testimage::QuotaEntry("Q4k", 0),
      testimage::QuotaEntry("q8K", 1),
  };
  plan.root_shadow_directories[1].entries = Files({"Shadowed", "also"});
  return plan;
}

class DirectoryListing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testimage::TempDir;
    image_ = new testimage::Image(BuildImage(ListingPlan(), dir_->path()));
  }
  static void TearDownTestSuite() {
    // The image goes first, while the directory that its files lie in still exists.
    delete image_;
    delete dir_;
  }

  void SetUp() override { volume_ = *testimage::OpenVolume(*image_); }

  // Shadow directories are reached through the area of their quota, not by path. The quota's own
  // root is found first: quota 0 is the volume's root directory, another one is opened by the path
  // that contents lists at the same index.
  std::shared_ptr<Directory> Open(const DirectoryInfo& info) {
    auto quota_root = info.quota == 0 ? *volume_->GetRootDirectory()
                                      : volume_->GetDirectory(image_->contents[info.quota].path);
    switch (info.role) {
      case DirectoryRole::kShadow1: return *quota_root->GetQuotaArea()->GetShadowDirectory1();
      case DirectoryRole::kShadow2: return *quota_root->GetQuotaArea()->GetShadowDirectory2();
      case DirectoryRole::kRoot: return quota_root;
      case DirectoryRole::kSubdirectory: return volume_->GetDirectory(info.path);
    }
    return nullptr;
  }

  static testimage::TempDir* dir_;
  static testimage::Image* image_;
  std::shared_ptr<OrvelDevice> volume_;
};

testimage::TempDir* DirectoryListing::dir_ = nullptr;
testimage::Image* DirectoryListing::image_ = nullptr;

TEST_F(DirectoryListing, FixturesHaveTheShapesTheyAreFor) {
  const auto& many = image_->FindDirectory("/many");
  uint32_t top = 0;
  for (const auto& block : many.blocks) top = std::max(top, block.level);
  EXPECT_EQ(top, 2u);
  EXPECT_GT(many.blocks.size(), 20u);
  // The builder's literal routing misses these; the library must not.
  for (const char* path : {"/pre/a", "/pre2/a", "/pre2/b"}) EXPECT_FALSE(image_->FindEntry(path).found_by_lookup) << path;
  EXPECT_GT(image_->FindDirectory("/Q4k").blocks.size(), 3u);
  EXPECT_TRUE(image_->FindDirectory("/gap").blocks[2].entries.empty());
}

TEST_F(DirectoryListing, IterationGivesTheStoredNamesInByteOrderAndLookupFindsEachInAnyCase) {
  for (const auto& info : image_->directories) {
    SCOPED_TRACE(info.path);
    auto directory = Open(info);
    ASSERT_NE(directory, nullptr);

    std::vector<std::string> names;
    // Block number and offset together identify a record, so a right name that led to a wrong
    // record would show.
    std::vector<std::pair<uint32_t, uint64_t>> records;
    for (auto it = directory->begin(); it != directory->end(); ++it) {
      auto entry = *it;
      ASSERT_TRUE(entry.item.has_value()) << entry.name;
      EXPECT_EQ((*entry.item)->name(), entry.name);
      names.push_back(entry.name);
      records.emplace_back((*entry.item)->metadata().block->BlockNumber(), (*entry.item)->metadata().offset);
    }
    EXPECT_EQ(names, info.names);
    EXPECT_EQ(directory->size(), info.names.size());

    // The loop below indexes the builder's listing by position, so the counts must agree first.
    ASSERT_EQ(records.size(), info.listing.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& entry = image_->entries[info.listing[i]];
      const std::pair<uint32_t, uint64_t> expected{entry.record.block.location.device_block, entry.record.offset};
      EXPECT_EQ(records[i], expected) << entry.path;
      for (const std::string& spelling : {entry.name, Upper(entry.name), testimage::FoldName(entry.name)}) {
        auto found = directory->FindItemMetadata(directory->root_block(), spelling);
        ASSERT_TRUE(found.has_value()) << spelling << ": " << OrvelErrorMessage(found.error());
        EXPECT_EQ(std::make_pair(found->block->BlockNumber(), found->offset), expected) << spelling;
      }
      // The item takes the name it was asked for, not the stored spelling.
      auto item = directory->GetItem(Upper(entry.name));
      ASSERT_TRUE(item.has_value()) << entry.path;
      EXPECT_EQ((*item)->name(), Upper(entry.name));
    }
  }
}

TEST_F(DirectoryListing, NamesNotStoredAreNotFound) {
  // The absent names sit close to stored ones: "abcd" extends abc, "aa" sorts between a and ab,
  // "ab0" between ab and abc, "c" after all names of its directory. 255 is the largest length one
  // byte can hold and 256 the first it cannot.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"/pre", {"", "ab0", "abcd", "b", "aa"}},
      {"/pre2", {"abd", "bb", "c", "ba\xFF", "\x01"}},
      {"/many", {"alpha-1", "x9999", "\xFF", std::string(255, 'x'), std::string(256, 'x')}},
      {"/Small", {"readme", "readme.txt.", "ab/"}},
      {"/empty", {"", "a"}},
  };
  for (const auto& [path, names] : cases) {
    auto directory = volume_->GetDirectory(path);
    ASSERT_NE(directory, nullptr) << path;
    for (const auto& name : names) {
      auto found = directory->FindItemMetadata(directory->root_block(), name);
      ASSERT_FALSE(found.has_value()) << path << " " << name;
      EXPECT_EQ(found.error(), OrvelError::kItemNotFound) << path << " " << name;
    }
  }
}

TEST_F(DirectoryListing, IteratorsCompareByPosition) {
  auto many = volume_->GetDirectory("/many");
  auto first = many->begin(), second = many->begin();
  // With at most 16 names a block, 100 steps cross at least six block boundaries, so equality is
  // also tested for iterators that reached a later block separately.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(first == second) << i;
    ++first;
    EXPECT_TRUE(first != second) << i;
    ++second;
  }
  EXPECT_TRUE(many->end() == many->end());

  auto empty = volume_->GetDirectory("/empty");
  EXPECT_TRUE(empty->begin() == empty->end());
  try {
    *empty->end();
    ADD_FAILURE() << "the end position was dereferenced";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Out of bounds");
  }
}

}  // namespace
}  // namespace orvel
