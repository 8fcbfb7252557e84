/*
 * Opens complete images and checks the areas found in them: root, nested quotas and the two
 * transactions areas. The usual path is to build an image from a VolumePlan, open its file, let
 * DetectDeviceParameters set the geometry, open the volume, and load areas through their parents.
 * Block numbers come in two kinds: area blocks count in the area's own block size, device blocks
 * in 4 KiB units. The later tests damage headers or ask for blocks out of range and check which
 * error comes back.
 */
#include <gtest/gtest.h>

#include <functional>

#include "storage/quota_area.h"
#include "storage/transactions_area.h"
#include "support/image_builder.h"
#include "support/open_image.h"

namespace orvel {
namespace {

using testimage::BuildImage;
using testimage::ImageType;
using testimage::VolumePlan;
namespace layout = testimage::layout;

// A root quota with a 4 KiB and an 8 KiB child quota, the second with a child of its own.
VolumePlan PlanWithQuotas(ImageType type, uint32_t log2_sector_size, uint32_t root_log2) {
  VolumePlan plan{.type = type, .log2_sector_size = log2_sector_size, .root_log2_block_size = root_log2};
  const uint32_t unit = root_log2 == 13 ? 2 : 1;  // device blocks per root block
  // Dividing by unit keeps the first two children at device blocks 4096 and 8192 for either root
  // block size. The nested child's 100 counts the 8 KiB blocks of its parent, not device blocks.
  plan.quotas = {
      {.parent_area_block = 4096 / unit, .log2_block_size = 12, .blocks_count = 256, .iv_part = 0x11110000},
      {.parent_area_block = 8192 / unit, .log2_block_size = 13, .blocks_count = 512, .iv_part = 0x22220000,
       .children = {{.parent_area_block = 100, .log2_block_size = 12, .blocks_count = 64, .iv_part = 0x3333}}},
  };
  return plan;
}

std::vector<uint8_t> Pattern(std::size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  // The header bytes stay zero; the pattern starts right after them, because the header holds the
  // hash that is filled in when the block is written.
  for (std::size_t i = layout::metadata_block::kHeaderSize; i < size; ++i) bytes[i] = static_cast<uint8_t>(i + seed);
  return bytes;
}

struct Geometry {
  ImageType type;
  uint32_t log2_sector_size;
  uint32_t root_log2;
};

// Holds no state; it only gives the test its Geometry parameter.
class VolumeOpen : public ::testing::TestWithParam<Geometry> {};

TEST_P(VolumeOpen, OpensWithTheRightGeometryRootQuotaAndTransactionsAreas) {
  const auto [type, log2_sector_size, root_log2] = GetParam();
  testimage::TempDir dir;
  auto image = BuildImage(PlanWithQuotas(type, log2_sector_size, root_log2), dir.path());

  auto file = testimage::OpenFile(image);
  auto key = testimage::LibraryKey(image);
  // The probe must run before Open: it sets the sector size and count that go into the IV of the
  // blocks read afterwards. No value here means success.
  ASSERT_EQ(DetectDeviceParameters(file, key), std::nullopt);
  if (type == ImageType::kPlain) {
    // Even a plan with 4 KiB sectors gives 9 here, as an unencrypted image has no IV that would
    // reveal its sector size.
    EXPECT_EQ(file->Log2SectorSize(), 9u);
    EXPECT_EQ(file->SectorsCount(), image.plan.device_blocks * 8);
  } else {
    EXPECT_EQ(file->Log2SectorSize(), log2_sector_size);
    EXPECT_EQ(file->SectorsCount(), image.sectors_count);
  }

  auto volume = OrvelDevice::Open(file, key);
  ASSERT_TRUE(volume.has_value()) << OrvelErrorMessage(volume.error());
  EXPECT_EQ((*volume)->block0()->Log2Size(), root_log2);
  auto root = (*volume)->GetRootArea();
  EXPECT_EQ(root->FirstBlock(), 0u);
  EXPECT_EQ(root->Log2BlockSize(), root_log2);
  // Turns 4 KiB device blocks into root blocks: a shift by 1 halves the count for 8 KiB blocks, a
  // shift by 0 keeps it.
  EXPECT_EQ(root->BlocksCount(), image.plan.device_blocks >> (root_log2 - 12));
  // A new object is made on each call, so callers must not compare areas by pointer.
  EXPECT_NE((*volume)->GetRootArea(), root);

  for (bool second : {false, true}) {
    auto transactions = (*volume)->GetTransactionsArea(second);
    ASSERT_TRUE(transactions.has_value()) << second;
    // The second area starts one block after the first.
    EXPECT_EQ((*transactions)->FirstBlock(), image.plan.transactions_block + (second ? 1 : 0));
    EXPECT_EQ((*transactions)->header().iv.get(), image.plan.transactions[second].iv_part);
  }

  // Child quotas, loaded through their parents, in the order the builder lists them.
  auto small = root->LoadChildQuota(image.plan.quotas[0].parent_area_block, 12);
  ASSERT_TRUE(small.has_value());
  // Index 0 of image.quotas is the root, so the plan's first child is at 1, the second at 2 and
  // the nested one at 3.
  EXPECT_EQ((*small)->FirstBlock(), image.quotas[1].first_block);
  EXPECT_EQ((*small)->header().depth, 1);
  auto large = root->LoadChildQuota(image.plan.quotas[1].parent_area_block, 13);
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ((*large)->Log2BlockSize(), 13u);
  // A child is found only through its own parent, since 100 is a block number within the 8 KiB
  // quota.
  auto nested = (*large)->LoadChildQuota(100, 12);
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ((*nested)->FirstBlock(), image.quotas[3].first_block);
  EXPECT_EQ((*nested)->header().depth, 2);

  // A block inside each area reads with that area's IV values.
  for (auto [area, info] : {std::pair{root.get(), image.quotas[0]}, std::pair{large->get(), image.quotas[2]},
                            std::pair{nested->get(), image.quotas[3]}}) {
    const uint32_t area_block = 7;
    // In an area with 8 KiB blocks, area block 7 lies 14 device blocks after the area's first
    // block; with 4 KiB blocks it lies 7 after.
    const uint32_t device_block = info.DeviceBlock(area_block);
    // Written to the image after the volume was opened; the load below has to fetch it from the
    // file.
    auto plain = image.Writer().WriteMetadataBlock(device_block, info.log2_block_size,
                                                   image.IvValue(info, device_block), Pattern(4096, 3));
    // A plain image's sector size is never recovered, and its IV values serve nothing.
    if (type != ImageType::kPlain) {
      EXPECT_EQ((*volume)->CalculateBlockIV(*area, device_block), image.IvValue(info, device_block));
    }
    auto block = area->LoadMetadataBlock(area_block, false);
    ASSERT_TRUE(block.has_value()) << info.first_block;
    // The loaded block carries its device number, not the area number it was asked for by.
    EXPECT_EQ((*block)->BlockNumber(), device_block);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), (*block)->Data().begin()));
  }
}

// Each image type runs with both sector sizes and both root block sizes, in two pairings rather
// than all four.
INSTANTIATE_TEST_SUITE_P(AllTypes, VolumeOpen,
                         ::testing::Values(Geometry{ImageType::kUsb, 9, 13}, Geometry{ImageType::kUsb, 12, 12},
                                           Geometry{ImageType::kMlc, 9, 12}, Geometry{ImageType::kMlc, 12, 13},
                                           Geometry{ImageType::kPlain, 9, 13}, Geometry{ImageType::kPlain, 12, 12}));

TEST(Area, IVValueOfTheWorkedExample) {
  // An 8 KiB area at device block 4096: area block 5 is device block 4106, 80 sectors in.
  testimage::TempDir dir;
  VolumePlan plan{.type = ImageType::kMlc};
  // Block 2048 counts the root's 8 KiB blocks, which puts the quota at device block 4096. The two
  // IV parts are combined by XOR, so equal parts cancel and just the sector offset remains: 10
  // device blocks of 8 sectors.
  plan.quotas = {{.parent_area_block = 2048, .log2_block_size = 13, .blocks_count = 64, .iv_part = plan.device_iv_part}};
  auto image = BuildImage(plan, dir.path());
  auto volume = *testimage::OpenVolume(image);
  auto quota = *volume->GetRootArea()->LoadChildQuota(2048, 13);
  ASSERT_EQ(quota->FirstBlock(), 4096u);
  // The device's IV part equals the area's: their combination is 0.
  EXPECT_EQ(volume->CalculateBlockIV(*quota, 4106), 80u);
}

TEST(Area, RootBlockOfAnotherSizeTranslatesWithTheAreaBlockSize) {
  testimage::TempDir dir;
  auto image = BuildImage({.type = ImageType::kUsb, .root_log2_block_size = 13}, dir.path());
  auto plain = image.Writer().WriteMetadataBlock(14, 12, image.IvValue(image.quotas[0], 14), Pattern(4096, 9));
  auto volume = *testimage::OpenVolume(image);
  // The size 12 sets how much is read, not where: area block 7 is still translated with the root's
  // 8 KiB blocks to device block 14. Translating with the requested size would give 7.
  auto block = volume->GetRootArea()->LoadMetadataBlock(7, 12, false);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ((*block)->BlockNumber(), 14u);
  EXPECT_EQ((*block)->Data().size(), 4096u);
}

TEST(Area, BlocksBeyondTheAreaAreRefusedWithoutARead) {
  testimage::TempDir dir;
  VolumePlan plan{.type = ImageType::kUsb};
  plan.quotas = {{.parent_area_block = 2048, .log2_block_size = 13, .blocks_count = 64, .iv_part = 5}};
  auto image = BuildImage(plan, dir.path());
  auto volume = *testimage::OpenVolume(image);
  auto quota = *volume->GetRootArea()->LoadChildQuota(2048, 13);
  // Block 63 is the last 8 KiB block: a 64 KiB unit starting there runs past the end.
  const std::pair<uint32_t, uint32_t> cases[] = {{64, 13}, {63, 16}, {0x80000000u, 13}, {0xFFFFFFFFu, 13}};
  // The large numbers guard against 32-bit wrapping. Doubled to device blocks, 0x80000000 becomes
  // 0 and would land on the quota's own header; 0xFFFFFFFF becomes 0xFFFFFFFE, and adding 4096
  // gives 4094, just before the quota. The bounds must therefore be checked before the
  // translation.
  for (auto [area_block, log2] : cases) {
    EXPECT_FALSE(quota->LoadMetadataBlock(area_block, log2, false).has_value()) << area_block;
    EXPECT_FALSE(quota->LoadDataBlock(area_block, log2, 100, {}, true, false).has_value()) << area_block;
  }
}

TEST(OrvelDevice, RefusesDamagedHeaders) {
  struct Case {
    const char* what;
    std::function<void(VolumePlan&)> damage;
    OrvelError open_error;
  } cases[] = {
      {"version 01 01 08 01", [](VolumePlan& p) { p.version = {1, 1, 8, 1}; }, OrvelError::kInvalidVersion},
      {"root block-size byte 14",
       [](VolumePlan& p) {
         p.block0_patches.push_back({layout::area_header::kRootOffset + layout::area_header::kLog2BlockSize, {14}});
       },
       OrvelError::kAreaHeaderCorrupted},
      {"root block-size byte 0",
       [](VolumePlan& p) {
         p.block0_patches.push_back({layout::area_header::kRootOffset + layout::area_header::kLog2BlockSize, {0}});
       },
       OrvelError::kAreaHeaderCorrupted},
  };
  for (auto& c : cases) {
    testimage::TempDir dir;
    VolumePlan plan{.type = ImageType::kMlc};
    // The plan is changed before the image is built, so the bad value is part of the block as
    // written rather than a later change to the stored bytes.
    c.damage(plan);
    auto image = BuildImage(plan, dir.path());
    auto file = testimage::OpenFile(image);
    auto key = testimage::LibraryKey(image);
    // The probe refuses the version already; give the device its true geometry to reach the open.
    file->SetSectorsCount(image.sectors_count);
    auto volume = OrvelDevice::Open(file, key);
    ASSERT_FALSE(volume.has_value()) << c.what;
    EXPECT_EQ(volume.error(), c.open_error) << c.what;
  }
}

TEST(OrvelDevice, WrongKeyFailsTheProbeAndTheOpen) {
  testimage::TempDir dir;
  auto image = BuildImage({.type = ImageType::kUsb}, dir.path());
  // The prefix keeps these key files apart from the image's own in the same directory, and another
  // seed gives them other contents.
  auto other = testimage::WriteKeyFiles(dir.path(), ImageType::kUsb, 99, "other_");
  auto key = LoadKey("usb", other.otp.string(), other.seeprom.string());
  auto file = testimage::OpenFile(image);
  // One wrong key yields two different codes: the probe stops at the version, while Open reports
  // the area header.
  EXPECT_EQ(DetectDeviceParameters(file, key), OrvelError::kInvalidVersion);
  auto volume = OrvelDevice::Open(file, key);
  ASSERT_FALSE(volume.has_value());
  EXPECT_EQ(volume.error(), OrvelError::kAreaHeaderCorrupted);
}

TEST(QuotaArea, DamagedChildHeadersAreAreaHeaderCorrupted) {
  for (int damage = 0; damage < 2; ++damage) {
    testimage::TempDir dir;
    VolumePlan plan{.type = ImageType::kUsb, .root_log2_block_size = 12};
    plan.quotas = {{.parent_area_block = 4096, .log2_block_size = 13, .blocks_count = 64, .iv_part = 5}};
    // 11 is just below the smallest block size used by the quotas here, 12.
    if (damage == 1)
      plan.quotas[0].header_patches.push_back({layout::area_header::kChildOffset + layout::area_header::kLog2BlockSize, {11}});
    auto image = BuildImage(plan, dir.path());
    // The header is an 8 KiB block, so the flipped byte is in its second device block. A check
    // that read or hashed only the first 4 KiB would miss it.
    if (damage == 0) image.FlipStoredByte(image.quotas[1].first_block + 1, 100);  // in its second 4 KiB
    // Damage in a child does not stop the volume from opening; it shows when the child is loaded.
    auto volume = *testimage::OpenVolume(image);
    auto quota = volume->GetRootArea()->LoadChildQuota(4096, 13);
    ASSERT_FALSE(quota.has_value()) << damage;
    EXPECT_EQ(quota.error(), OrvelError::kAreaHeaderCorrupted);
    // The generic child lookup must refuse the same header as LoadChildQuota does.
    EXPECT_FALSE(volume->GetRootArea()->GetChildArea(4096, 13).has_value());
  }
}

TEST(OrvelDevice, DamagedTransactionsHeadersAreTransactionsAreaCorrupted) {
  testimage::TempDir dir;
  VolumePlan plan{.type = ImageType::kMlc};
  plan.transactions[1].header_patches.push_back(
      {layout::area_header::kChildOffset + layout::area_header::kLog2BlockSize, {7}});
  auto image = BuildImage(plan, dir.path());
  // The two areas are damaged in different ways: the first by a changed stored byte, the second by
  // a block-size byte of 7 in its header.
  image.FlipStoredByte(image.plan.transactions_block, 3000);
  auto volume = *testimage::OpenVolume(image);
  for (bool second : {false, true}) {
    auto area = volume->GetTransactionsArea(second);
    ASSERT_FALSE(area.has_value()) << second;
    // Both kinds of damage give the transactions code, not the area header code that a damaged
    // quota gives.
    EXPECT_EQ(area.error(), OrvelError::kTransactionsAreaCorrupted);
  }
}

}  // namespace
}  // namespace orvel
