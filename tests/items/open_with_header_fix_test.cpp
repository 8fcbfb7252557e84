/*
 * Opens volumes whose first 4096 device blocks are gone and checks that OpenWithHeaderFix rebuilds
 * the header from what is left. Each test takes a VolumePlan, builds an image from it, applies its
 * damage, zeroes the low blocks and then opens the result; the plan and image kept in memory
 * supply the expected values. Failures come in two forms that the tests keep apart: an error value
 * for blocks that do not verify, and a std::logic_error when the directory or quota to start from
 * is absent.
 */
#include "items/open_with_header_fix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/iostreams/stream.hpp>
#include <fstream>
#include <functional>
#include <span>

#include "items/directory.h"
#include "items/file.h"
#include "storage/block.h"
#include "storage/blocks_device.h"
#include "storage/quota_area.h"
#include "support/image_builder.h"
#include "support/open_image.h"

namespace orvel {
namespace {

using testimage::DirectoryEntry;
using testimage::EntryPlan;
using testimage::FileEntry;
using testimage::ImageType;
using testimage::QuotaEntry;
using testimage::VolumePlan;

// Counted in 4 KiB device blocks: 4096 * 4096 bytes is 16 MiB, the same point as block 2048 of a
// root area with 8 KiB blocks.
constexpr uint32_t kLostBlocks = 4096;

// /save/system in the root quota holds files, a link and plain directories (one of them
// unreadable), then the quotas q1 and q2 of 8 KiB blocks. The root directory lies at root
// area block 2048, right after the blocks that will be lost.
VolumePlan LostHeaderPlan(ImageType type = ImageType::kUsb, uint32_t log2_sector_size = 9) {
  // Of the three directory blocks only 2048 lies outside the lost range. Blocks 4 and 5 are wiped,
  // and the first test relies on block 5 being unreadable.
  VolumePlan plan{.type = type, .log2_sector_size = log2_sector_size, .root_directory_blocks = {2048, 4, 5}};
  // Both quotas must lie beyond the lost blocks and apart from each other: the first covers root
  // blocks 3000 to 3063, the second starts at 3200. Their IV parts differ, so a value that merely
  // suits q1 does not also suit q2.
  plan.quotas = {{.parent_area_block = 3000, .log2_block_size = 13, .blocks_count = 64, .iv_part = 0x51A0001},
                 {.parent_area_block = 3200, .log2_block_size = 13, .blocks_count = 64, .iv_part = 0x51A0002}};
  plan.quotas[0].root_directory.entries = {FileEntry("data.bin", 20000, 11), FileEntry("small", 300, 12, 0)};
  plan.quotas[1].root_directory.entries = {FileEntry("other", 9000, 13)};
  // The numbers given to QuotaEntry index plan.quotas. q1 has to come before q2, because the first
  // quota entry decides the outcome, and both must stay last in system, because a later test cuts
  // off the last two entries.
  plan.root_directory.entries = {DirectoryEntry(
      "save", {DirectoryEntry("system", {FileEntry("a_file", 5000, 1), DirectoryEntry("b_dir", {FileEntry("x", 10, 2)}),
                                         testimage::LinkEntry("c_link"), DirectoryEntry("d_broken"),
                                         QuotaEntry("q1", 0), QuotaEntry("q2", 1)})})};
  return plan;
}

void ZeroLostBlocks(const testimage::Image& image) {
  // Opening for both reading and writing keeps the existing contents; with std::ios::out alone the
  // file would be truncated and the blocks after the lost ones would vanish too.
  std::fstream file(image.path, std::ios::in | std::ios::out | std::ios::binary);
  const std::vector<char> zeros(std::size_t{kLostBlocks} * 4096);
  file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  ASSERT_TRUE(file.good());
}

bool LostBlocksAreZero(const testimage::Image& image) {
  std::ifstream file(image.path, std::ios::binary);
  // Filled with ones, so bytes that were never read cannot pass for zeros.
  std::vector<char> bytes(std::size_t{kLostBlocks} * 4096, 1);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file.good() && std::all_of(bytes.begin(), bytes.end(), [](char byte) { return byte == 0; });
}

// The image as built, with d_broken unreadable and the first 16 MiB lost.
testimage::Image BuildLostHeaderImage(const VolumePlan& plan, const testimage::TempDir& dir,
                                      const std::function<void(testimage::Image&)>& damage = {}) {
  auto image = testimage::BuildImage(plan, dir.path());
  for (const auto& directory : image.directories) {
    if (directory.path == "/save/system/d_broken")
      image.FlipStoredByte(directory.blocks[0].block.location.device_block, 100);
  }
  // Damage comes before the zeroing, so the low blocks end up as zeros even if the damage touched
  // them.
  if (damage) damage(image);
  ZeroLostBlocks(image);
  return image;
}

std::vector<uint8_t> ReadAll(const std::shared_ptr<File>& file) {
  boost::iostreams::stream<File::file_device> stream(file);
  // Asks for one byte more than the file's size, so a stream that runs past the end yields a
  // longer result and fails the comparison; gcount then trims the buffer to what really arrived.
  std::vector<char> bytes(file->GetSize() + 1);
  stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(stream.gcount()));
  return {bytes.begin(), bytes.end()};
}

// Gives the message of a std::logic_error. A call that returns normally, even with an error value
// inside its result, gives "no exception"; other exception types pass through to the test.
std::string LogicErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "no exception";
}

TEST(OpenWithHeaderFix, RecoversGeometryAndIVPartsSoThatEveryQuotaReads) {
  struct Case {
    ImageType type;
    uint32_t log2_sector_size;
  } cases[] = {{ImageType::kUsb, 9}, {ImageType::kUsb, 12}, {ImageType::kMlc, 9}, {ImageType::kMlc, 12},
               {ImageType::kPlain, 9}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << testimage::TypeName(c.type) << " sectors 2^" << c.log2_sector_size);
    testimage::TempDir dir;
    auto image = BuildLostHeaderImage(LostHeaderPlan(c.type, c.log2_sector_size), dir);
    auto file = testimage::OpenFile(image);
    auto volume = OpenWithHeaderFix(file, testimage::LibraryKey(image));
    ASSERT_TRUE(volume.has_value()) << OrvelErrorMessage(volume.error());

    // The handle is kept in its own variable because the recovered sector size and count are read
    // from it, not from the volume.
    EXPECT_EQ(file->Log2SectorSize(), c.log2_sector_size);
    EXPECT_EQ(file->SectorsCount(), image.sectors_count);
    const DeviceHeader& header = (*volume)->header();
    // Without a key no block depends on the IV parts, and nothing tells them.
    if (c.type != ImageType::kPlain) {
      EXPECT_EQ(header.iv.get(), image.plan.device_iv_part);
      EXPECT_EQ((*volume)->GetRootArea()->header().iv.get(), image.plan.root_iv_part);
    }
    EXPECT_EQ(header.transactions_area_block.get(), 0u);
    EXPECT_EQ(header.transactions_area_blocks_count.get(), 0u);

    // Files of the root quota and of both quotas: the second quota reads only with the true
    // device IV part, not just with the first quota's combination.
    for (const char* path : {"/save/system/a_file", "/save/system/q1/data.bin", "/save/system/q1/small",
                             "/save/system/q2/other"}) {
      auto found = (*volume)->GetFile(path);
      ASSERT_NE(found, nullptr) << path;
      EXPECT_EQ(ReadAll(found), image.FindEntry(path).Contents()) << path;
    }

    EXPECT_TRUE((*volume)->GetRootDirectory().has_value());
    // Root block 5 lies in the zeroed range. It has to be reported as a bad hash instead of being
    // handed out as an empty block.
    auto lost = (*volume)->LoadMetadataBlock(*(*volume)->GetRootArea(), 5, 12, false);
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error(), OrvelError::kBlockBadHash);
  }
}

TEST(OpenWithHeaderFix, FlagsOfBlock4096MustStartWithE00) {
  struct Case {
    uint32_t flags;
    bool opens;
  } cases[] = {{0xE0000000, true}, {0xE00FF000, true}, {0xE0100000, false}, {0xA0000000, false}};
  for (auto c : cases) {
    testimage::TempDir dir;
    auto plan = LostHeaderPlan();
    // Sets the flags word at the start of block 4096, where the root directory begins. The top
    // twelve bits decide: 0xE00FF000 still starts with E00 and opens, while 0xE0100000 starts with
    // E01 and is refused.
    plan.root_directory.leaf_block_flags = c.flags;
    auto image = BuildLostHeaderImage(plan, dir);
    auto volume = OpenWithHeaderFix(testimage::OpenFile(image), testimage::LibraryKey(image));
    if (c.opens) {
      EXPECT_TRUE(volume.has_value()) << std::hex << c.flags;
    } else {
      ASSERT_FALSE(volume.has_value()) << std::hex << c.flags;
      EXPECT_EQ(volume.error(), OrvelError::kInvalidVersion) << std::hex << c.flags;
    }
  }
}

TEST(OpenWithHeaderFix, NoSystemDirectoryOrNoQuotaInItIsALogicError) {
  auto system_without_quotas = LostHeaderPlan();
  auto& save = system_without_quotas.root_directory.entries[0].directory.entries;
  auto& system = save[0].directory.entries;
  // The quotas moved up to /save, where they are not looked for.
  const std::vector<EntryPlan> quotas(system.end() - 2, system.end());
  // The entries are copied and cut off before the insert below. Inserting into save may move its
  // elements, which would leave the reference system dangling.
  system.resize(system.size() - 2);
  save.insert(save.end(), quotas.begin(), quotas.end());

  auto save_without_system = LostHeaderPlan();
  // The new name only extends the old one, so a lookup that compared just the beginning would
  // wrongly succeed.
  save_without_system.root_directory.entries[0].directory.entries[0].name = "systems";
  auto no_save = LostHeaderPlan();
  no_save.root_directory.entries[0].name = "usr";

  struct Case {
    const char* what;
    VolumePlan plan;
    const char* message;
  } cases[] = {
      {"no /save", no_save, "Failed to find /usr/save/system"},
      {"no /save/system", save_without_system, "Failed to find /usr/save/system"},
      {"no quota in /save/system", system_without_quotas, "Failed to find sub-quota under /usr/save/system"},
  };
  for (auto& c : cases) {
    testimage::TempDir dir;
    auto image = BuildLostHeaderImage(c.plan, dir);
    // The returned value is dropped on purpose: these cases must throw, and an error value would
    // show up as "no exception".
    EXPECT_EQ(LogicErrorOf([&] { OpenWithHeaderFix(testimage::OpenFile(image), testimage::LibraryKey(image)); }),
              c.message)
        << c.what;
  }
}

TEST(OpenWithHeaderFix, FirstQuotaEntryDecidesEvenWhenItDoesNotVerify) {
  // quotas[1] is q1, quotas[2] is q2.
  struct Case {
    const char* what;
    std::function<void(testimage::Image&)> damage;
    bool opens;
  } cases[] = {
      {"q1 header damaged", [](testimage::Image& i) { i.FlipStoredByte(i.quotas[1].first_block, 300); }, false},
      {"q1 root directory damaged",
       [](testimage::Image& i) {
         // The image's quota list is one ahead of the plan's, so q1 is quotas[1] in the one and
         // quotas[0] in the other. DeviceBlock turns the quota's own block number into a device
         // block.
         i.FlipStoredByte(i.quotas[1].DeviceBlock(i.plan.quotas[0].directory_blocks[0]), 300);
       },
       false},
      {"q2 header damaged", [](testimage::Image& i) { i.FlipStoredByte(i.quotas[2].first_block, 300); }, true},
      // A quota record naming block 0 names the root area itself.
      {"q1 record names block 0",
       [](testimage::Image& i) { i.PatchRecord(i.FindEntry("/save/system/q1"), {{24, {0, 0, 0, 0}}}); }, false},
  };
  // Without a key the quotas load as items, so the first one decides there as well.
  for (ImageType type : {ImageType::kUsb, ImageType::kPlain}) {
    for (auto& c : cases) {
      SCOPED_TRACE(testimage::TypeName(type));
      testimage::TempDir dir;
      auto image = BuildLostHeaderImage(LostHeaderPlan(type), dir, c.damage);
      auto volume = OpenWithHeaderFix(testimage::OpenFile(image), testimage::LibraryKey(image));
      if (c.opens) {
        ASSERT_TRUE(volume.has_value()) << c.what;
        EXPECT_NE((*volume)->GetFile("/save/system/q1/small"), nullptr) << c.what;
      } else {
        ASSERT_FALSE(volume.has_value()) << c.what;
        // A damaged root directory block in q1 gives the same error as a damaged q1 header, and
        // the intact q2 is not tried instead.
        EXPECT_EQ(volume.error(), OrvelError::kAreaHeaderCorrupted) << c.what;
      }
    }
  }
}

TEST(OpenWithHeaderFix, WritesBelowBlock4096AreRefusedAndTheLostBlocksStayAsTheyWere) {
  testimage::TempDir dir;
  auto image = BuildLostHeaderImage(LostHeaderPlan(), dir);
  auto volume = OpenWithHeaderFix(testimage::OpenFile(image, false), testimage::LibraryKey(image));
  ASSERT_TRUE(volume.has_value());
  const auto& blocks = (*volume)->blocks_device();

  std::vector<uint8_t> data(4096, 0x5C);
  // The hash is a view into data itself, so whatever a write stores there is also part of the
  // bytes compared at the end.
  auto hash = std::span(data).subspan(4, 20);
  for (uint32_t block : {0u, 1u, 12u, kLostBlocks - 1}) {
    try {
      blocks->WriteBlock(block, 1, data, hash, 0, true, true);
      ADD_FAILURE() << "block " << block << " written";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "FakeOrvelDeviceHeaderBlocksDevice: Refusing to write a block below 4096.");
    }
  }
  // The rebuilt block 0, changed and flushed, is not written back over the image either.
  (*volume)->block0()->MutableData()[200] ^= 1;
  // Flushing must reach the refusal and throw. The block is still dirty then, so it is detached
  // next, which keeps its release from attempting the write again.
  EXPECT_THROW((*volume)->Flush(), std::runtime_error);
  (*volume)->block0()->Detach();
  EXPECT_TRUE(LostBlocksAreZero(image));

  // Blocks from 4096 on are written as by any block device.
  const uint32_t free_block = image.plan.device_blocks - 1;
  blocks->WriteBlock(free_block, 1, data, hash, 77, true, true);
  EXPECT_EQ(image.ReadBlock(free_block, 4096, 77), data);
}

}  // namespace
}  // namespace orvel
