/*
 * Checks how the sector size and sectors count of an image are recovered from its encrypted blocks
 * and set on the file device. The tests build an image in a temporary directory, in some cases
 * damage it, and then run the probe directly or through OpenVolume. A probe that fails must leave
 * the device's geometry as it was, while a read error passes through as an exception.
 */
#include "storage/device_probe.h"

#include <gtest/gtest.h>

#include "storage/blocks_device.h"
#include "storage/quota_area.h"
#include "support/image_builder.h"
#include "support/open_image.h"

namespace orvel {
namespace {

using testimage::BuildImage;
using testimage::ImageType;
using testimage::VolumePlan;
namespace layout = testimage::layout;

TEST(DetectDeviceParameters, BlockSizeComesFromTheRootDirectoryFlags) {
  // The probe must know the size of block 0 before it can check its hash. Of these four values
  // only 0xE0000000, with bit 29 set and bit 28 clear, means 8 KiB; the others mean 4 KiB.
  struct Case {
    uint32_t root_log2, flags;
  } cases[] = {{13, 0xE0000000}, {12, 0xC0000000}, {12, 0xD0000000}, {12, 0xF0000000}};
  for (auto c : cases) {
    testimage::TempDir dir;
    auto image = BuildImage({.type = ImageType::kUsb, .root_log2_block_size = c.root_log2,
                             .root_directory_flags = c.flags},
                            dir.path());
    auto volume = testimage::OpenVolume(image);
    ASSERT_TRUE(volume.has_value()) << std::hex << c.flags;
    EXPECT_EQ((*volume)->block0()->Log2Size(), c.root_log2);
  }
}

// Block 0 stored encrypted under an IV of the given geometry words.
void StoreBlock0WithIV(testimage::Image& image, uint32_t sectors_count, uint32_t sector_size) {
  auto plain = image.ReadBlock0();
  std::array<uint8_t, 16> iv{};
  for (int i = 0; i < 4; ++i) {
    // Same word order as the block IV, with an IV value of 0. The sector size is in bytes, not as
    // a power, so sizes the device would not accept can be written too.
    const uint32_t words[] = {static_cast<uint32_t>(plain.size()), 0, sectors_count, sector_size};
    // Big-endian: 512 becomes 00 00 02 00.
    for (int b = 0; b < 4; ++b) iv[i * 4 + b] = static_cast<uint8_t>(words[i] >> (24 - 8 * b));
  }
  testimage::EncryptCbc(*image.keys.image_key, iv, plain);
  // The contents keep their right hash, so only the geometry words can make the probe refuse the
  // block.
  image.Writer().WriteRaw(0, plain);
}

TEST(DetectDeviceParameters, FailedDerivationsKeepTheDevicesGeometry) {
  struct Case {
    const char* what;
    std::function<void(testimage::Image&)> damage;
  } cases[] = {
      {"contents damaged", [](testimage::Image& i) { i.FlipStoredByte(0, 3000); }},
      {"last hash bytes damaged",
       [](testimage::Image& i) {
         auto plain = i.ReadBlock0();
         // Byte 20 is in the hash field but past the first 16 bytes, which are the only ones an IV
         // can alter. No geometry can therefore account for the change.
         plain[20] ^= 1;
         i.RewriteMetadataBlock(0, i.plan.root_log2_block_size, 0, plain, false);
       }},
      {"sector size 8192", [](testimage::Image& i) { StoreBlock0WithIV(i, i.sectors_count, 8192); }},
      {"sector size 256", [](testimage::Image& i) { StoreBlock0WithIV(i, i.sectors_count, 256); }},
      {"sectors count short of block 0", [](testimage::Image& i) { StoreBlock0WithIV(i, 15, 512); }},
  };
  for (auto& c : cases) {
    testimage::TempDir dir;
    auto image = BuildImage({.type = ImageType::kMlc}, dir.path());
    // In the last case 15 sectors of 512 bytes are 7680 bytes, too few for the 8 KiB block 0.
    c.damage(image);
    auto file = testimage::OpenFile(image);
    EXPECT_EQ(DetectDeviceParameters(file, testimage::LibraryKey(image)), OrvelError::kAreaHeaderCorrupted) << c.what;
    // These are the values from before the probe; a half-applied result would make later reads use
    // a wrong IV.
    EXPECT_EQ(file->Log2SectorSize(), 9u) << c.what;
    EXPECT_EQ(file->SectorsCount(), 16u) << c.what;
  }
}

TEST(DetectDeviceParameters, TruncatedImageReportsTheFileDevice) {
  testimage::TempDir dir;
  auto image = BuildImage({.type = ImageType::kUsb, .root_log2_block_size = 13}, dir.path());
  // The device still counts 16 sectors, or 8192 bytes, so the range check passes and the failure
  // comes from the file itself.
  std::filesystem::resize_file(image.path, 6000);  // block 0 is 8 KiB
  try {
    DetectDeviceParameters(testimage::OpenFile(image), testimage::LibraryKey(image));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "FileDevice: Failed to read from file.");
  }
}

TEST(RecoverBlockIVParameters, YieldsTheCombinedIVPartOfTheParentArea) {
  // A child quota header lies in the root area and is read with the root's IV values.
  for (uint32_t log2_sector_size : {9u, 12u}) {
    testimage::TempDir dir;
    VolumePlan plan{.type = ImageType::kUsb, .log2_sector_size = log2_sector_size};
    plan.quotas = {{.parent_area_block = 2048, .log2_block_size = 13, .blocks_count = 64, .iv_part = 0x1234}};
    auto image = BuildImage(plan, dir.path());
    auto file = testimage::OpenFile(image);
    auto blocks = std::make_shared<BlocksDevice>(file, testimage::LibraryKey(image));
    uint32_t mix = 0;
    // Device block 4096 is the child's header: area block 2048 counted in the root's 8 KiB blocks.
    // Its own IV value there is not 0x1234, which belongs to the child's contents.
    ASSERT_TRUE(RecoverBlockIVParameters(file, blocks, 4096, 0, 13, mix));
    EXPECT_EQ(mix, image.plan.device_iv_part ^ image.plan.root_iv_part);
    EXPECT_EQ(file->Log2SectorSize(), log2_sector_size);
    EXPECT_EQ(file->SectorsCount(), image.sectors_count);
  }
}

TEST(DetectDeviceParameters, PlainImageReadsBeyondBlock0) {
  testimage::TempDir dir;
  auto image = BuildImage({.type = ImageType::kPlain, .device_blocks = 0x3001}, dir.path());
  auto volume = testimage::OpenVolume(image);
  ASSERT_TRUE(volume.has_value());
  // A plain image has no IV to take a count from; 0x3001 blocks of eight 512-byte sectors give
  // 0x18008.
  EXPECT_EQ((*volume)->blocks_device()->device()->SectorsCount(), 0x3001u * 8);
  EXPECT_TRUE((*volume)->GetTransactionsArea(true).has_value());
}

}  // namespace
}  // namespace orvel
