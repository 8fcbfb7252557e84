// orvel-info on volumes the library formatted: the report shows exactly the free space that
// formatting leaves, in the root quota and in new quotas below it, also after orvel-reencryptor
// has converted the volume to another type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "items/directory.h"
#include "items/directory_items_iterator.h"
#include "storage/quota_area.h"
#include "support/formatted_image.h"
#include "support/item_record.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/trie_block.h"

namespace orvel {
namespace {

using testimage::ImageType;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The key options follow the image type: a plain image gets none, MLC gets the OTP file, and USB
// gets both the OTP and SEEPROM files.
std::vector<std::string> InfoCommand(const testimage::BlankImage& image) {
  std::vector<std::string> argv{ORVEL_INFO, "--input", image.path.string(), "--type", testimage::TypeName(image.type)};
  if (image.type != ImageType::kPlain) argv.insert(argv.end(), {"--otp", image.keys.otp.string()});
  if (image.type == ImageType::kUsb) argv.insert(argv.end(), {"--seeprom", image.keys.seeprom.string()});
  return argv;
}

std::string Hex(uint64_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<uint32_t>(value));
  return text;
}

// A quota as formatting leaves it, in its own area blocks.
struct QuotaModel {
  std::string path;
  int depth = 0;
  // In 4 KiB device blocks, unlike the block counts and ranges below, which are in the quota's own
  // block size.
  uint64_t first_block = 0;
  uint32_t log2 = 12;
  uint64_t blocks = 0;
  // Includes the blocks held by the metadata cache, while the ranges in free leave them out.
  uint64_t free_blocks = 0;
  uint64_t cache_first = 0;
  uint64_t cache_left = 0;
  std::vector<std::pair<uint64_t, uint64_t>> free;  // [start, end)

  // Scales to device blocks: with log2 13, block 2048 of a quota starting at 0 is device block
  // 4096.
  uint64_t Device(uint64_t block) const { return first_block + (block << (log2 - 12)); }

  // Cuts [start, end) out of the free ranges, keeping what is left on either side: [100, 200) less
  // [120, 150) becomes [100, 120) and [150, 200). The blocks must all be free, as the count drops
  // by the full length.
  void Take(uint64_t start, uint64_t end) {
    std::vector<std::pair<uint64_t, uint64_t>> rest;
    for (auto [s, e] : free) {
      if (s < start) rest.emplace_back(s, std::min(e, start));
      if (e > end) rest.emplace_back(std::max(s, end), e);
    }
    free = rest;
    free_blocks -= end - start;
  }
};

// Every block from `reserved` on is free; the metadata-block cache takes the front, up to the
// first chunk boundary on the device one chunk or more further on.
QuotaModel FreshQuota(std::string path, int depth, uint64_t first_block, uint32_t log2, uint64_t blocks,
                      uint64_t reserved) {
  QuotaModel q;
  q.path = std::move(path);
  q.depth = depth;
  q.first_block = first_block;
  q.log2 = log2;
  q.blocks = blocks;
  q.free_blocks = blocks - reserved;
  uint64_t start = reserved;
  const uint32_t s = log2 - 12;
  // Below 4096 blocks there is no cache. From 1 GiB up the chunk is 8 MiB, otherwise 2 MiB,
  // expressed in the quota's own blocks.
  const int chunk_log2 = (blocks >> 12) == 0 ? 0 : (blocks >> (30 - log2)) != 0 ? 23 - int(log2) : 21 - int(log2);
  if (chunk_log2 != 0) {
    const uint64_t device_chunk = uint64_t{1} << (chunk_log2 + s);
    const uint64_t device_end = first_block + ((reserved + (uint64_t{1} << chunk_log2)) << s);
    // The rounding is done in device blocks, because a child quota may start off a chunk boundary.
    // With 512-block chunks, a start at 0 and 6 reserved blocks, 6 + 512 = 518 rounds up to 1024,
    // so the cache holds 1018.
    const uint64_t end = ((device_end + device_chunk - 1) / device_chunk * device_chunk - first_block) >> s;
    q.cache_first = reserved;
    // Clamped for small quotas: the 32 MiB image with 4 KiB blocks has 4096 blocks, all reserved,
    // so its cache is empty although the chunk end lies at 4608.
    q.cache_left = std::min(end, blocks) - reserved;
    start += q.cache_left;
  }
  if (start < blocks) q.free.emplace_back(start, blocks);
  return q;
}

// Compared with the program's output character for character. Positions are printed as device
// blocks, but the two counts stay in the quota's own blocks. A quota without a cache shows its
// first device block as the free metadata block, since cache_first stays 0.
std::string Report(const std::vector<QuotaModel>& quotas) {
  std::string out = "Allocator state:\nTransactions [0x0000000c-0x00000ff4]\n";
  for (const QuotaModel& q : quotas) {
    const std::string tabs(q.depth, '\t');
    out += tabs + "Quota " + q.path + " [" + Hex(q.first_block) + "-" + Hex(q.Device(q.blocks)) + "]:\n";
    out += tabs + "\tFree blocks: " + Hex(q.free_blocks) + "\n";
    out += tabs + "\tFree metadata blocks: " + Hex(q.cache_left) + "\n";
    out += tabs + "\tFree metadata block: " + Hex(q.Device(q.cache_first)) + "\n";
    out += tabs + "\tFree ranges:\n";
    for (auto [start, end] : q.free) out += tabs + "\t\t[" + Hex(q.Device(start)) + "-" + Hex(q.Device(end)) + "]\n";
  }
  return out + "Done!\n";
}

// The count is in the child's own block size, given by log2.
struct Child {
  std::string name;
  uint32_t log2;
  uint32_t blocks;
};

struct InfoCase {
  const char* what;
  uint64_t bytes;
  uint32_t root_log2;
  ImageType type;
  std::vector<Child> children;
};

class FormattedInfo : public ::testing::TestWithParam<InfoCase> {};

// Formats an image, carves out the child quotas while applying the same steps to the model, then
// compares the model with the program's report on the image and on a converted copy. Finally it
// reopens the original to see that the hand-laid directory entries lead to empty quota roots.
TEST_P(FormattedInfo, ReportsTheFreeSpaceFormattingLeaves) {
  const InfoCase c = GetParam();
  testimage::TempDir dir;
  const auto image = testimage::MakeBlankImage(dir.path(), "image.bin", c.bytes, c.type);
  const uint32_t shift = c.root_log2 - 12;
  // One 4 KiB block for every 8 KiB of image, then scaled to the root's block size: 3072 MiB gives
  // 393216, or 196608 blocks of 8 KiB.
  const uint64_t root_blocks = (c.bytes >> 13) >> shift;
  // Device blocks up to the end of the transactions region (4096) are never free.
  std::vector<QuotaModel> expected{FreshQuota("/", 0, 0, c.root_log2, root_blocks, 4096 >> shift)};

  std::vector<std::string> names;
  {
    // The inner scope lets go of the volume and root area before another process opens the image.
    auto volume = ValueOrThrow(testimage::FormatImage(image, c.root_log2));
    auto root = volume->GetRootArea();
    std::vector<testimage::LeafItem> entries;
    for (const Child& child : c.children) {
      // The child's size in the root's blocks: 8192 blocks of 4 KiB take 4096 blocks of an 8 KiB
      // root.
      const uint32_t parent_blocks = (child.blocks << (child.log2 - 12)) >> shift;
      auto space = ValueOrThrow(root->AllocDataBlocks(parent_blocks));
      // The model gives a quota a single start block, so the space has to come as one contiguous
      // range.
      ASSERT_EQ(space.size(), 1u) << child.name;
      ASSERT_EQ(space[0].second, parent_blocks) << child.name;
      ASSERT_TRUE(QuotaArea::Create(volume, root, child.blocks, child.log2, space).has_value()) << child.name;
      // The range is in the root's blocks; the child's start is converted to device blocks just
      // below.
      expected[0].Take(space[0].first, space[0].first + parent_blocks);
      expected.push_back(FreshQuota("/" + child.name, 1, expected[0].Device(space[0].first), child.log2, child.blocks,
                                    QuotaArea::kFormattedBlocks));
      const uint32_t flags = 0xC0000000 | (child.log2 == 13 ? 0x20000000 : 0);
      entries.push_back({child.name, testimage::EncodeItemRecord(
                                         {.flags = flags, .block = space[0].first, .name = child.name})});
      names.push_back(child.name);
    }
    if (!entries.empty()) {
      // The library writes no directories: the entries naming the quotas are laid in by hand.
      auto encoded = testimage::EncodeLeafBlock(c.root_log2, entries);
      ASSERT_TRUE(encoded.has_value());
      auto block = ValueOrThrow(root->LoadMetadataBlock(root->header().root_directory_block.get(), false));
      // The encoded bytes are a whole block, so the header that formatting wrote is replaced along
      // with the nodes.
      std::copy(encoded->bytes.begin(), encoded->bytes.end(), block->MutableData().begin());
    }
  }

  auto result = testimage::RunProgram(InfoCommand(image));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, Report(expected));

  // A formatted volume converts like any other: the copy under another type and key reports
  // the same free space.
  testimage::BlankImage copy;
  copy.path = dir.path() / "copy.bin";
  // Rotates USB to MLC, MLC to plain and plain to USB, so the copy's type differs from the
  // source's in each case.
  copy.type = c.type == ImageType::kUsb ? ImageType::kMlc : c.type == ImageType::kMlc ? ImageType::kPlain : ImageType::kUsb;
  copy.keys = testimage::WriteKeyFiles(dir.path(), copy.type, 7, "copy_");
  std::vector<std::string> convert{ORVEL_REENCRYPTOR, "--input", image.path.string(), "--output", copy.path.string()};
  // The same key rules as InfoCommand, with the side in the option name, such as --input-otp or
  // --output-seeprom.
  const auto add_keys = [&convert](const std::string& side, const testimage::BlankImage& of) {
    const std::vector<std::string> type{std::string("--") + side + "-type", testimage::TypeName(of.type)};
    convert.insert(convert.end(), type.begin(), type.end());
    if (of.type != ImageType::kPlain) {
      convert.push_back(std::string("--") + side + "-otp");
      convert.push_back(of.keys.otp.string());
    }
    if (of.type == ImageType::kUsb) {
      convert.push_back(std::string("--") + side + "-seeprom");
      convert.push_back(of.keys.seeprom.string());
    }
  };
  add_keys("input", image);
  add_keys("output", copy);
  const auto converted = testimage::RunProgram(convert);
  // Fatal, because the next run needs the converted file.
  ASSERT_EQ(converted.status, 0) << converted.out << converted.err;
  const auto copied = testimage::RunProgram(InfoCommand(copy));
  EXPECT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(copied.out, Report(expected));

  auto volume = ValueOrThrow(testimage::ReopenImage(image));
  auto root = ValueOrThrow(volume->GetRootDirectory());
  std::vector<std::string> listed;
  for (auto it = root->begin(), end = root->end(); it != end; ++it) listed.push_back((*it).name);
  // Order matters here: names is in creation order, so a case must list its children in the order
  // the directory iterates them.
  EXPECT_EQ(listed, names);
  for (const auto& name : names) {
    auto quota_root = volume->GetDirectory("/" + name);
    ASSERT_NE(quota_root, nullptr) << name;
    EXPECT_TRUE(quota_root->begin() == quota_root->end()) << name;
  }
}

// One on each side of the cache threshold: 8192 blocks get a metadata cache, 2048 blocks do not.
const std::vector<Child> kChildren{{"quota4k", 12, 8192}, {"quota8k", 13, 2048}};

// The 32 MiB images end exactly where the reserved region does, leaving nothing free. The odd
// sizes check rounding down: 64 MiB + 8192 gives 8193 blocks of 4 KiB, hence 4096 of 8 KiB.
INSTANTIATE_TEST_SUITE_P(
    SizesAndBlockSizes, FormattedInfo,
    ::testing::Values(InfoCase{"smallest8k", 32 * kMiB, 13, ImageType::kUsb, {}},
                      InfoCase{"odd8kcount", 64 * kMiB + 8192, 13, ImageType::kMlc, {}},
                      InfoCase{"quotas8k", 3072 * kMiB, 13, ImageType::kUsb, kChildren},
                      InfoCase{"smallest4k", 32 * kMiB, 12, ImageType::kPlain, {}},
                      InfoCase{"quotas4k", 2048 * kMiB + 12288, 12, ImageType::kMlc, kChildren}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

}  // namespace
}  // namespace orvel
