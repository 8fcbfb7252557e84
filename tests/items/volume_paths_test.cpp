#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "items/directory.h"
#include "items/directory_items_iterator.h"
#include "items/file.h"
#include "storage/block.h"
#include "storage/orvel_device.h"
#include "storage/quota_area.h"
#include "support/image_builder.h"
#include "support/open_image.h"

namespace orvel {
namespace {

using testimage::DirectoryEntry;
using testimage::FileEntry;
using testimage::ImageType;
using testimage::VolumePlan;

// Empty names in the root and in /Dir, a file on the way of a path, a child quota and a
// link. File sizes tell the files apart.
VolumePlan PathsPlan() {
  VolumePlan plan{.type = ImageType::kUsb};
  plan.quotas = {{.parent_area_block = 0x1000, .log2_block_size = 12, .blocks_count = 0x100, .iv_part = 0x9A7B}};
  plan.quotas[0].root_directory.entries = {FileEntry("inner.bin", 6, 6)};
  plan.root_directory.entries = {
      FileEntry("file.txt", 1, 1),
      FileEntry("", 2, 2),
      DirectoryEntry("Dir", {FileEntry("", 3, 3), DirectoryEntry("Sub", {FileEntry("Deep.TXT", 4, 4)})}),
      DirectoryEntry("bare", {FileEntry("y", 5, 5)}),
      testimage::QuotaEntry("Quota", 0),
      testimage::LinkEntry("link"),
  };
  return plan;
}

// One line for what a lookup gave: the item's kind, its name and a file's size, "empty",
// or the code of the OrvelException it threw.
template <typename Lookup>
std::string Outcome(Lookup&& lookup) {
  try {
    std::shared_ptr<OrvelItem> item = lookup();
    if (!item) return "empty";
    if (auto file = std::dynamic_pointer_cast<File>(item))
      return "file '" + file->name() + "' " + std::to_string(file->GetSize());
    if (std::dynamic_pointer_cast<Directory>(item)) return "directory '" + item->name() + "'";
    return "link '" + item->name() + "'";
  } catch (const OrvelException& e) {
    return std::string("throws ") + e.what();
  }
}

TEST(VolumePaths, ResolveComponentByComponent) {
  testimage::TempDir dir;
  auto image = BuildImage(PathsPlan(), dir.path());
  auto volume = *testimage::OpenVolume(image);
  using Get = std::function<std::shared_ptr<OrvelItem>(const std::string&)>;
  const Get item = [&](const std::string& p) { return volume->GetItem(p); };
  const Get directory = [&](const std::string& p) { return volume->GetDirectory(p); };
  const Get file = [&](const std::string& p) { return volume->GetFile(p); };

  struct Case {
    const char* what;
    const Get& get;
    const char* path;
    const char* outcome;
  } cases[] = {
      {"root", item, "/", "directory ''"},
      {"empty path: the empty name in the root", item, "", "file '' 2"},
      {"relative name", item, "file.txt", "file 'file.txt' 1"},
      {"trailing slash: the empty name", item, "/Dir/", "file '' 3"},
      {"trailing slash, as a directory", directory, "/Dir/", "throws Not a directory"},
      {"trailing slash without an empty name", item, "/bare/", "empty"},
      {"trailing slash without an empty name, as a directory", directory, "/bare/", "empty"},
      {"a file on the way", directory, "/file.txt/x", "throws Not a directory"},
      {"a file on the way of an item", item, "/file.txt/x", "throws Not a directory"},
      {"a link on the way", item, "/link/x", "throws Not a directory"},
      {"missing on the way", directory, "/missing/x", "empty"},
      {"missing on the way of an item", item, "/missing/x", "empty"},
      {"missing", item, "/missing", "empty"},
      {"a directory as a file", file, "/Dir", "throws Not a file"},
      {"a quota as a file", file, "/Quota", "throws Not a file"},
      {"a link as a file", file, "/link", "throws Not a file"},
      {"a link", item, "/link", "link 'link'"},
      {"a file", file, "/Dir/Sub/Deep.TXT", "file 'Deep.TXT' 4"},
      {"other letter case keeps the path's spelling", item, "/dIR/SUB/deep.txt", "file 'deep.txt' 4"},
      {"other letter case, a directory", directory, "/DIR/sub", "directory 'sub'"},
      {"through a quota", file, "/quota/INNER.bin", "file 'INNER.bin' 6"},
      {"repeated slashes count as one", item, "/Dir//Sub///Deep.TXT", "file 'Deep.TXT' 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome([&] { return c.get(c.path); }), c.outcome) << c.what;

  auto root = volume->GetItem("/");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->metadata().block, volume->block0());
  EXPECT_EQ(root->metadata().offset, 36u);
  auto quota = volume->GetDirectory("/Quota");
  EXPECT_EQ(quota->GetQuotaArea()->FirstBlock(), image.quotas[1].first_block);
}

// /Dir/Sub's record names /Dir (its own directory) or the root (an ancestor): every path
// through it would resolve, however long. A path that enters a directory twice is refused;
// the directories keep listing their names, and every other path resolves as before.
TEST(VolumePaths, PathEnteringADirectoryTwiceIsACorruptedDirectory) {
  struct Case {
    const char* what;
    const char* target;
    const char* through;  // resolves through the loop without the refusal
  } cases[] = {
      {"record names its own directory", "/Dir", "/Dir/Sub/Sub/"},
      {"record names an ancestor", "/", "/Dir/Sub/file.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testimage::TempDir dir;
    auto image = BuildImage(PathsPlan(), dir.path());
    image.PointRecordAt(image.FindEntry("/Dir/Sub"), image.FindDirectory(c.target));
    auto volume = *testimage::OpenVolume(image);
    const char* const refused = "throws Directory corrupted";
    EXPECT_EQ(Outcome([&] { return volume->GetItem("/Dir/Sub"); }), refused);
    EXPECT_EQ(Outcome([&] { return volume->GetDirectory("/Dir/Sub"); }), refused);
    EXPECT_EQ(Outcome([&] { return volume->GetItem(c.through); }), refused);
    EXPECT_EQ(Outcome([&] { return volume->GetFile(c.through); }), refused);
    EXPECT_EQ(Outcome([&] { return volume->GetDirectory(std::string(c.through) + "/x"); }), refused);

    EXPECT_EQ(Outcome([&] { return volume->GetItem("/Dir/"); }), "file '' 3");
    EXPECT_EQ(Outcome([&] { return volume->GetFile("/file.txt"); }), "file 'file.txt' 1");
    EXPECT_EQ(Outcome([&] { return volume->GetFile("/quota/inner.bin"); }), "file 'inner.bin' 6");
    auto listed = volume->GetDirectory("/Dir");
    ASSERT_NE(listed, nullptr);
    std::vector<std::string> names;
    for (auto it = listed->begin(), end = listed->end(); it != end; ++it) names.push_back((*it).name);
    EXPECT_EQ(names, (std::vector<std::string>{"", "Sub"}));
  }
}

// The root record must say quota directory: a root that claims to be a file, a plain
// directory or a link would make the tools treat it as one.
TEST(VolumePaths, RootRecordOfAnotherKindIsACorruptedDirectory) {
  for (uint32_t flags : {0x20000000u, 0xA0000000u, 0xE4000000u}) {
    testimage::TempDir dir;
    VolumePlan plan{.type = ImageType::kUsb};
    std::vector<uint8_t> bytes{uint8_t(flags >> 24), uint8_t(flags >> 16), uint8_t(flags >> 8), uint8_t(flags)};
    plan.block0_patches.push_back({testimage::layout::device_header::kRootDirectory, bytes});
    auto image = BuildImage(plan, dir.path());
    auto volume = *testimage::OpenVolume(image);
    auto root = volume->GetRootDirectory();
    ASSERT_FALSE(root.has_value()) << std::hex << flags;
    EXPECT_EQ(root.error(), OrvelError::kDirectoryCorrupted) << std::hex << flags;
    EXPECT_THROW(volume->GetItem("/"), OrvelException) << std::hex << flags;
  }
}

}  // namespace
}  // namespace orvel
