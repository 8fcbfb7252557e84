// Formatting a volume and new quotas with the library, and opening the result from disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "items/directory.h"
#include "items/directory_items_iterator.h"
#include "storage/big_endian.h"
#include "storage/quota_area.h"
#include "storage/transactions_area.h"
#include "support/formatted_image.h"
#include "support/orvel_layout.h"
#include "support/temp_dir.h"

namespace orvel {
namespace {

using testimage::ImageType;
namespace layout = testimage::layout;

// 64 bits wide, so that sizes such as 3072 * kMiB are computed without overflow.
constexpr uint64_t kMiB = uint64_t{1} << 20;

uint32_t Word(std::span<const uint8_t> bytes, std::size_t offset) { return LoadBE32(bytes, offset); }

bool IsEmpty(const std::shared_ptr<Directory>& directory) { return directory->begin() == directory->end(); }

// The last chunk may be short: read then fails, but gcount still tells how many bytes came, and
// those are compared as well. An empty file counts as zero, which the refusal test needs for its
// device of 0 bytes.
bool FileIsZero(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> zeros(1 << 20);
  std::vector<char> chunk(zeros.size());
  while (file.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || file.gcount() > 0) {
    if (std::memcmp(chunk.data(), zeros.data(), static_cast<std::size_t>(file.gcount())) != 0) return false;
  }
  return true;
}

struct FormatCase {
  // Also becomes the name of the generated test, so it must be unique and made of letters, digits
  // or underscores.
  const char* what;
  uint64_t bytes;
  uint32_t root_log2;
  ImageType type;
  uint32_t log2_sector_size;
};

class VolumeFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(VolumeFormat, WritesWhatOpeningAndReadingNeed) {
  const FormatCase c = GetParam();
  testimage::TempDir dir;
  const auto image = testimage::MakeBlankImage(dir.path(), "image.bin", c.bytes, c.type, c.log2_sector_size);
  ASSERT_TRUE(testimage::FormatImage(image, c.root_log2).has_value());

  auto volume = ValueOrThrow(testimage::ReopenImage(image));
  // The device size in whole 8 KiB units; a remainder is dropped. For 32 MiB this is 4096, which
  // makes a root of 2048 blocks of 8 KiB (shift 1) or 4096 blocks of 4 KiB (shift 0), 16 MiB
  // either way.
  const uint32_t size_8k = static_cast<uint32_t>(c.bytes >> 13);
  const uint32_t shift = c.root_log2 - 12;
  const uint32_t root_blocks = size_8k >> shift;  // the first half of the device, whole blocks
  EXPECT_EQ(volume->block0()->Log2Size(), c.root_log2);

  const auto block0 = volume->block0()->Data();
  EXPECT_EQ(Word(block0, layout::device_header::kVersion), 0x01010800u);
  EXPECT_EQ(LoadBE16(block0, layout::device_header::kFormatTag), 0x16A2);
  // The two expected values differ in the single bit 0x20000000, which is set for a root with 8
  // KiB blocks.
  EXPECT_EQ(Word(block0, layout::device_header::kRootDirectory), c.root_log2 == 13 ? 0xE0000000u : 0xC0000000u);
  // The size field of the root record holds the whole device in 8 KiB units, whatever the root's
  // own block size is.
  EXPECT_EQ(Word(block0, layout::device_header::kRootDirectory + layout::item_metadata::kSize), size_8k);
  EXPECT_EQ(Word(block0, layout::device_header::kTransactionsBlock), 12u);
  // 12 + 4084 = 4096, so the transactions area ends exactly 16 MiB into the device.
  EXPECT_EQ(Word(block0, layout::device_header::kTransactionsBlocks), 4084u);

  auto root = volume->GetRootArea();
  const AreaHeader& header = root->header();
  EXPECT_EQ(header.blocks_count.get(), root_blocks);
  EXPECT_EQ(header.log2_block_size, c.root_log2);
  EXPECT_EQ(header.depth, 0);
  EXPECT_EQ(header.is_quota, 1);
  EXPECT_EQ(header.root_directory_block.get(), 3u);
  EXPECT_EQ(header.shadow_directory_block_1.get(), 4u);
  EXPECT_EQ(header.shadow_directory_block_2.get(), 5u);
  // The fragment covers exactly the root's blocks, so nothing is left uncovered.
  EXPECT_EQ(header.fragments[0].start.get(), 0u);
  // Fragments are counted in the parent's 4 KiB blocks: a root of 2048 blocks of 8 KiB gives 2048
  // << 1 = 4096.
  EXPECT_EQ(header.fragments[0].count.get(), root_blocks << shift);
  EXPECT_EQ(header.remainder_in_parent_blocks.get(), 0);
  EXPECT_EQ(header.parent_log2_block_size.get(), 12u);
  EXPECT_EQ(Word(block0, 192), 0x01E0000Cu);  // fragment table: capacity 480, parent log2 12

  // Loading the three directories proves more than the header fields do: their blocks must have
  // been written and must verify when read back from the reopened image.
  auto root_directory = ValueOrThrow(volume->GetRootDirectory());
  EXPECT_TRUE(IsEmpty(root_directory));
  EXPECT_TRUE(IsEmpty(ValueOrThrow(root->GetShadowDirectory1())));
  EXPECT_TRUE(IsEmpty(ValueOrThrow(root->GetShadowDirectory2())));

  // The second area sits inside the first, one block further in and one block shorter: 13 + 4083
  // and 12 + 4084 both end at block 4096.
  for (bool second : {false, true}) {
    auto transactions = ValueOrThrow(volume->GetTransactionsArea(second));
    EXPECT_EQ(transactions->FirstBlock(), second ? 13u : 12u);
    EXPECT_EQ(transactions->BlocksCount(), second ? 4083u : 4084u);
    EXPECT_EQ(transactions->header().is_quota, 0);
    EXPECT_EQ(transactions->header().depth, 1);
    EXPECT_EQ(transactions->Log2BlockSize(), 12u);
  }
  EXPECT_TRUE(root->GetFreeBlocksAllocator().has_value());
}

// 32 MiB is the smallest size accepted for either block size. The sizes with an odd tail check the
// rounding: 64 MiB + 8192 bytes is 8193 units of 8 KiB, which gives a root of 4096 whole blocks,
// and the extra 4096 bytes of sectors4k do not count at all.
INSTANTIATE_TEST_SUITE_P(
    SizesAndBlockSizes, VolumeFormat,
    ::testing::Values(FormatCase{"smallest8k", 32 * kMiB, 13, ImageType::kUsb, 9},
                      FormatCase{"odd8kcount", 64 * kMiB + 8192, 13, ImageType::kMlc, 9},
                      FormatCase{"large8k", 3072 * kMiB, 13, ImageType::kPlain, 9},
                      FormatCase{"sectors4k", 100 * kMiB + 4096, 13, ImageType::kUsb, 12},
                      FormatCase{"smallest4k", 32 * kMiB, 12, ImageType::kMlc, 9},
                      FormatCase{"large4k", 2048 * kMiB + 12288, 12, ImageType::kUsb, 9}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(VolumeFormatRefusal, TooSmallDevicesAndOddBlockSizesWriteNothing) {
  struct Case {
    const char* what;
    uint64_t bytes;
    uint32_t root_log2;
    OrvelError error;
  } cases[] = {
      {"8 KiB root, one block short", 32 * kMiB - 8192, 13, OrvelError::kNotEnoughFreeSpace},
      {"8 KiB root, 1 MiB", kMiB, 13, OrvelError::kNotEnoughFreeSpace},
      {"4 KiB root, one block short", 32 * kMiB - 8192, 12, OrvelError::kNotEnoughFreeSpace},
      {"empty file", 0, 13, OrvelError::kNotEnoughFreeSpace},
      {"16 KiB blocks", 32 * kMiB, 14, OrvelError::kAreaHeaderCorrupted},
  };
  for (const auto& c : cases) {
    testimage::TempDir dir;
    const auto image = testimage::MakeBlankImage(dir.path(), "image.bin", c.bytes, ImageType::kUsb);
    {
      // The inner scope releases the result before the file is examined, so a write made only on
      // release would be noticed too.
      auto volume = testimage::FormatImage(image, c.root_log2);
      ASSERT_FALSE(volume.has_value()) << c.what;
      EXPECT_EQ(volume.error(), c.error) << c.what;
    }
    EXPECT_TRUE(FileIsZero(image.path)) << c.what;
  }
}

// A formatted 8 KiB-root volume with blocks handed out for a new quota.
struct ChildQuotaVolume {
  // The order of the members matters: each initialiser uses the ones above it, and destruction
  // runs in reverse, so root and volume are released while the directory object still exists.
  testimage::TempDir dir;
  testimage::BlankImage image = testimage::MakeBlankImage(dir.path(), "image.bin", 256 * kMiB, ImageType::kUsb);
  std::shared_ptr<OrvelDevice> volume = ValueOrThrow(testimage::FormatImage(image, 13));
  std::shared_ptr<QuotaArea> root = volume->GetRootArea();
  // 1024 blocks of the root: room for a 4 KiB quota of 2048 blocks.
  std::vector<std::pair<uint32_t, uint32_t>> space = ValueOrThrow(root->AllocDataBlocks(1024));
};

TEST(QuotaFormat, KeepsEightFragmentsInTheHeaderAndAllInTheTable) {
  ChildQuotaVolume v;
  // The fragments below are cut from a single run, so the allocation must be contiguous.
  ASSERT_EQ(v.space.size(), 1u);
  const uint32_t first = v.space[0].first;
  QuotaArea::Fragments fragments;
  // Nine fragments of 100 blocks and one of 124 make 1024 parent blocks, which is 2048 blocks of 4
  // KiB. They adjoin, yet must be kept as ten separate entries.
  for (uint32_t i = 0; i < 10; ++i) fragments.emplace_back(first + i * 100, i < 9 ? 100 : 124);
  auto quota = ValueOrThrow(QuotaArea::Create(v.volume, v.root, 2048, 12, fragments));
  const AreaHeader& header = quota->header();
  EXPECT_EQ(header.depth, 1);
  EXPECT_EQ(header.parent_log2_block_size.get(), 13u);
  // Index 7 is the last of the eight fragments in the header; the ninth and tenth can be found
  // only in the table.
  EXPECT_EQ(header.fragments[7].start.get(), first + 700);
  const auto data = quota->header_block()->Data();
  const std::size_t table = 24 + 96;
  EXPECT_EQ(Word(data, table), 0x01E0000Du);
  // After the table's first 8 bytes come entries of 8 bytes, start and then count. The tenth is
  // therefore at 120 + 8 + 72 = 200, and a zero start follows it at 208.
  EXPECT_EQ(Word(data, table + 8 + 9 * 8), first + 900);
  EXPECT_EQ(Word(data, table + 8 + 9 * 8 + 4), 124u);
  EXPECT_EQ(Word(data, table + 8 + 10 * 8), 0u);
  // Dropping the quota, its parent and the volume makes sure that the reopened volume reads from
  // disk and not from blocks still held here.
  quota.reset();
  v.root.reset();
  v.volume.reset();

  // The header is read back with the parent's IV value and the quota's own block size.
  auto volume = ValueOrThrow(testimage::ReopenImage(v.image));
  auto reopened = ValueOrThrow(volume->GetRootArea()->LoadChildQuota(first, 12));
  EXPECT_EQ(reopened->BlocksCount(), 2048u);
  EXPECT_TRUE(IsEmpty(ValueOrThrow(reopened->GetRootDirectory("q", {}))));
  EXPECT_TRUE(reopened->GetFreeBlocksAllocator().has_value());
}

TEST(QuotaFormat, RefusesFragmentsThatDoNotMakeTheQuota) {
  ChildQuotaVolume v;
  const uint32_t first = v.space[0].first;
  struct Case {
    const char* what;
    uint32_t blocks;
    uint32_t log2;
    // Counts are in the parent's 8 KiB blocks, while `blocks` is in the quota's own. 1024 parent
    // blocks hold 2048 blocks of 4 KiB, one too many for a quota of 2047. The quota of 4 blocks
    // matches its 2 parent blocks exactly, so only its smallness can refuse it.
    QuotaArea::Fragments fragments;
    OrvelError error;
  } cases[] = {
      {"no fragment", 2048, 12, {}, OrvelError::kNotEnoughFreeSpace},
      {"more parent blocks than the quota holds", 2047, 12, {{first, 1024}}, OrvelError::kNotEnoughFreeSpace},
      {"an odd 8 KiB count under its fragment", 1023, 13, {{first, 1024}}, OrvelError::kNotEnoughFreeSpace},
      {"fewer blocks than the fixed ones", 4, 12, {{first, 2}}, OrvelError::kNotEnoughFreeSpace},
      {"a shortfall beyond the last run", 2048, 12, {{first, 10}}, OrvelError::kNotEnoughFreeSpace},
      {"a fragment before the header", 2048, 12, {{first + 10, 1000}, {first, 10}}, OrvelError::kNotEnoughFreeSpace},
      {"16 KiB blocks", 512, 14, {{first, 1024}}, OrvelError::kAreaHeaderCorrupted},
  };
  for (const auto& c : cases) {
    auto quota = QuotaArea::Create(v.volume, v.root, c.blocks, c.log2, c.fragments);
    ASSERT_FALSE(quota.has_value()) << c.what;
    EXPECT_EQ(quota.error(), c.error) << c.what;
  }
  v.root.reset();
  v.volume.reset();
  // Nothing was written where the quota would have begun.
  auto volume = ValueOrThrow(testimage::ReopenImage(v.image));
  EXPECT_EQ(volume->GetRootArea()->LoadChildQuota(first, 12).error(), OrvelError::kAreaHeaderCorrupted);
  // One of the cases has its first fragment at first + 10, so a header could have landed there as
  // well.
  EXPECT_EQ(volume->GetRootArea()->LoadChildQuota(first + 10, 12).error(), OrvelError::kAreaHeaderCorrupted);
}

}  // namespace
}  // namespace orvel
