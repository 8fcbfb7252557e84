/*
 * Builds images from a plan in a temporary directory, opens them, and checks what kind of item the
 * library hands back for records with chosen flags. The first two tests share one plan and reach
 * its entries by iteration, by name and through the typed getters. The last test uses its own plan
 * and reaches two directories through the root area instead of through a parent entry. Expected
 * block numbers, offsets and names come from the built image, so they follow the layout the
 * builder chose.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "items/directory.h"
#include "items/directory_items_iterator.h"
#include "items/file.h"
#include "storage/quota_area.h"
#include "support/image_builder.h"
#include "support/open_image.h"

namespace orvel {
namespace {

using testimage::DirectoryEntry;
using testimage::EntryKind;
using testimage::EntryPlan;
using testimage::FileEntry;
using testimage::ImageType;
using testimage::VolumePlan;

enum class Kind { kLink, kFile, kDirectory };

// Casts are tried in turn, and an item that is none of the three fails the expectation but is
// still reported as a directory, so the test carries on.
Kind KindOf(const std::shared_ptr<OrvelItem>& item) {
  if (std::dynamic_pointer_cast<Link>(item)) return Kind::kLink;
  if (std::dynamic_pointer_cast<File>(item)) return Kind::kFile;
  EXPECT_NE(std::dynamic_pointer_cast<Directory>(item), nullptr);
  return Kind::kDirectory;
}

// Three child quotas, each holding one file; the records that open them carry the flags
// under test rather than the builder's own.
VolumePlan KindsPlan() {
  VolumePlan plan{.type = ImageType::kUsb};
  plan.quotas = {
      {.parent_area_block = 0x1000, .log2_block_size = 12, .blocks_count = 0x100, .iv_part = 0x1111},
      {.parent_area_block = 0x1100, .log2_block_size = 13, .blocks_count = 0x100, .iv_part = 0x2222},
      {.parent_area_block = 0x1200, .log2_block_size = 12, .blocks_count = 0x100, .iv_part = 0x3333},
  };
  for (auto& quota : plan.quotas) quota.root_directory.entries = {FileEntry("inside", 10, 9)};
  // Apart from the patch this is an ordinary file: byte 41 of its record becomes 7, which must not
  // stop it from being listed or looked up as a file.
  EntryPlan odd_category = FileEntry("odd-category", 10, 2, 0);
  odd_category.record_patches = {{41, {7}}};
  // Flags overlap on purpose. 0x84000000 shares its top bit with the quota records, yet must give
  // a link, so 0x04000000 has to win. 0xF0000000 contains all the bits of 0xE0000000 but expects
  // block size 12 rather than 13, so 0x10000000 has to override 0x20000000.
  plan.root_directory.entries = {
      {.name = "link+dir", .kind = EntryKind::kLink, .flags = 0x84000000},
      {.name = "plain", .size = 10, .content_seed = 1, .category = 0, .flags = 0x00000000},
      odd_category,
      DirectoryEntry("dir", {FileEntry("x", 1, 3)}),
      {.name = "quota-c0", .kind = EntryKind::kQuota, .quota = 0, .flags = 0xC0000000},
      {.name = "quota-e0", .kind = EntryKind::kQuota, .quota = 1, .flags = 0xE0000000},
      {.name = "quota-f0", .kind = EntryKind::kQuota, .quota = 2, .flags = 0xF0000000},
  };
  return plan;
}

TEST(ItemKinds, FlagsChooseTheKindAndTheQuotaBlockSize) {
  // Declared first, so it is destroyed last and outlives the volume opened from its path.
  testimage::TempDir dir;
  auto image = BuildImage(KindsPlan(), dir.path());
  auto volume = *testimage::OpenVolume(image);
  auto root = *volume->GetRootDirectory();

  std::map<std::string, Kind> listed;
  for (auto it = root->begin(); it != root->end(); ++it) {
    auto entry = *it;
    // Must stop the test here, because the next line dereferences the item.
    ASSERT_TRUE(entry.item.has_value()) << entry.name;
    listed[entry.name] = KindOf(*entry.item);
  }

  struct Case {
    const char* name;
    Kind kind;
    uint32_t log2_block_size;  // quotas only
    int quota;                 // index in image.quotas, or -1
  } cases[] = {
      {"link+dir", Kind::kLink, 0, -1},          {"plain", Kind::kFile, 0, -1},
      {"odd-category", Kind::kFile, 0, -1},      {"dir", Kind::kDirectory, 0, -1},
      {"quota-c0", Kind::kDirectory, 12, 1},     {"quota-e0", Kind::kDirectory, 13, 2},
      {"quota-f0", Kind::kDirectory, 12, 3},
  };
  // Lookup by name and iteration have to agree on the kind; at() throws if iteration missed the
  // entry.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = root->GetItem(c.name);
    ASSERT_TRUE(item.has_value()) << OrvelErrorMessage(item.error());
    EXPECT_EQ(KindOf(*item), c.kind);
    EXPECT_EQ(listed.at(c.name), c.kind);
    if (c.quota < 0) continue;
    auto quota_root = std::dynamic_pointer_cast<Directory>(*item);
    const auto& area = quota_root->GetQuotaArea();
    EXPECT_EQ(area->Log2BlockSize(), c.log2_block_size);
    // Indexes into image.quotas are one above those in the plan: quota-c0 is plan quota 0 but is
    // compared with image.quotas[1].
    EXPECT_EQ(area->FirstBlock(), image.quotas[c.quota].first_block);
    // The record stays the parent's: the quota's root appears under its entry.
    EXPECT_EQ(quota_root->metadata().offset, image.FindEntry(std::string("/") + c.name).record.offset);
    EXPECT_TRUE(quota_root->GetFile("inside").has_value());
  }
  // Catches extra entries, which the loop over the expected names would not notice.
  EXPECT_EQ(listed.size(), std::size(cases));

  // The factory leaves the category alone; the reader refuses it.
  auto odd = *root->GetFile("odd-category");
  // Construction itself has to throw; reaching ADD_FAILURE means the bad category was accepted.
  try {
    File::file_device device(odd);
    ADD_FAILURE() << "a category byte of 7 was read";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unexpected file category");
  }
}

TEST(ItemKinds, LinksAreNeitherDirectoriesNorFiles) {
  testimage::TempDir dir;
  auto image = BuildImage(KindsPlan(), dir.path());
  auto volume = *testimage::OpenVolume(image);
  auto root = *volume->GetRootDirectory();
  // Both names exist in the root, so the error must report the wrong kind and not a missing entry.
  const std::pair<const char*, OrvelError> as_directory[] = {
      {"link+dir", OrvelError::kNotADirectory}, {"plain", OrvelError::kNotADirectory}};
  for (auto [name, error] : as_directory) {
    auto result = root->GetDirectory(name);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), error) << name;
  }
  // A quota's root counts as a directory here too, so asking for it as a file is refused like
  // "dir".
  for (const char* name : {"link+dir", "dir", "quota-c0"}) {
    auto result = root->GetFile(name);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), OrvelError::kNotAFile) << name;
  }
}

TEST(ShadowDirectories, HaveTheirNamesNoRecordAndTheHeadersBlocks) {
  testimage::TempDir dir;
  VolumePlan plan{.type = ImageType::kMlc};
  plan.root_shadow_directories[0].entries = {FileEntry("First", 5, 1)};
  plan.root_shadow_directories[1].entries = {FileEntry("second", 5, 2), FileEntry("Third", 5, 3)};
  auto image = BuildImage(plan, dir.path());
  auto volume = *testimage::OpenVolume(image);
  auto area = volume->GetRootArea();

  // Element 0 describes the root area, and its shadow_directories values are indexes into
  // image.directories.
  const auto& contents = image.contents[0];
  for (int k = 0; k < 2; ++k) {
    auto shadow = k == 0 ? area->GetShadowDirectory1() : area->GetShadowDirectory2();
    ASSERT_TRUE(shadow.has_value());
    const auto& info = image.directories[contents.shadow_directories[k]];
    EXPECT_EQ((*shadow)->name(), k == 0 ? ".shadow_dir_1" : ".shadow_dir_2");
    EXPECT_FALSE((*shadow)->HasMetadata());
    // Callers have to ask HasMetadata first, since GetMetadata throws for a directory that no
    // record describes.
    EXPECT_THROW((*shadow)->GetMetadata(), std::logic_error);
    EXPECT_EQ((*shadow)->root_block()->BlockNumber(), info.blocks[0].block.location.device_block);
    std::vector<std::string> names;
    for (auto it = (*shadow)->begin(); it != (*shadow)->end(); ++it) names.push_back((*it).name);
    // Comparing vectors checks order and count as well as spelling, including the capitals in
    // "First" and "Third".
    EXPECT_EQ(names, info.names);
  }
}

}  // namespace
}  // namespace orvel
