/*
 * Reads files of categories 0 to 4 back from a built image and compares bytes, units and locations
 * with what the builder recorded. The plan holds the same set of files for 8 KiB and for 4 KiB
 * blocks; the image is built once for the suite and each test opens its own volume. ForEachFile
 * drives the tests, handing each file to a visitor with its entry and block size. The data is
 * reached in three ways: through a seekable stream, through the chunks of a reader, and through
 * located units read on several threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/iostreams/stream.hpp>
#include <thread>

#include "items/directory.h"
#include "items/file.h"
#include "storage/block.h"
#include "support/file_contents.h"
#include "support/image_builder.h"
#include "support/open_image.h"

namespace orvel {
namespace {

using testimage::ByteRange;
using testimage::EntryInfo;
using testimage::EntryKind;
using testimage::EntryPlan;
using testimage::FileEntry;
using testimage::ImageType;
using testimage::VolumePlan;
using FileStream = boost::iostreams::stream<File::file_device>;

// For log2 = 12 the sizes are 4096, 32768, 262144 and 24 groups = 6291456 bytes; for 13 they are
// 8192, 65536, 524288 and 48 groups = 25165824. Members are initialised in the order they are
// declared, so block has to stay first, then unit and group.
struct Sizes {
  uint64_t block, unit, group, indirect;  // unit: of categories 2-4
  explicit Sizes(uint32_t log2) : block(uint64_t{1} << log2), unit(block * 8), group(unit * 8),
                                  indirect(group * (log2 == 12 ? 24 : 48)) {}
};

// Files of every category, sized at and around their unit, group and indirect-block
// boundaries for one block size.
std::vector<EntryPlan> CategoryFiles(uint32_t log2) {
  const Sizes s(log2);
  std::vector<EntryPlan> files;
  uint32_t seed = log2 * 100;
  // Returns a pointer into files, which the next push_back may invalidate, so each caller finishes
  // with it before it adds another file.
  auto add = [&](int category, uint64_t size) {
    files.push_back(FileEntry("c" + std::to_string(category) + "-" + std::to_string(size),
                              static_cast<uint32_t>(size), ++seed, category));
    return &files.back();
  };
  for (uint64_t size : {0, 1, 1000}) add(0, size);
  for (uint64_t size : {uint64_t{0}, s.block - 1, s.block, s.block + 1, 3 * s.block + 5}) add(1, size);
  add(1, 5000)->size_on_disk = static_cast<uint32_t>(4 * s.block);
  files.back().name = "c1-owns-more";
  for (uint64_t size : {s.unit + 1, 3 * s.unit - 7}) add(2, size);
  for (uint64_t size : {s.group + 1, 2 * s.group + s.unit + 3}) add(3, size)->scattered = true;
  add(4, 3 * s.unit + 5);
  // Past the first indirect block; only the units at the ends and around the boundary are
  // written.
  const uint64_t far = s.indirect + 2 * s.group + 17;
  EntryPlan* beyond = add(4, far);
  beyond->scattered = true;
  // The middle stretch covers three units on each side of the indirect boundary; the outer two are
  // the first and last 100 bytes.
  beyond->written_only = {{0, 100}, {s.indirect - 3 * s.unit, 6 * s.unit}, {far - 100, 100}};
  add(1, 2 * s.block + 3)->unencrypted_data = true;
  files.back().name = "c1-unencrypted";
  add(3, s.group + 5)->unencrypted_data = true;
  files.back().name = "c3-unencrypted";
  return files;
}

VolumePlan ReadPlan() {
  VolumePlan plan{.type = ImageType::kUsb, .device_blocks = 0x8000};
  plan.root_directory.entries = CategoryFiles(13);
  plan.quotas = {{.parent_area_block = 0x3000, .log2_block_size = 12, .blocks_count = 0x2000, .iv_part = 0x600D}};
  plan.quotas[0].root_directory.entries = CategoryFiles(12);
  plan.root_directory.entries.push_back(testimage::QuotaEntry("q4k", 0));
  return plan;
}

std::vector<uint8_t> ReadAt(FileStream& stream, uint64_t position, uint64_t length) {
  std::vector<uint8_t> bytes(length);
  // A read that met the end leaves the fail bit set, and seekg does nothing on a failed stream, so
  // the state is cleared first. The result holds the bytes that arrived, which may be fewer than
  // asked for: none at the end of the file.
  stream.clear();
  stream.seekg(static_cast<std::streamoff>(position));
  stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  bytes.resize(static_cast<std::size_t>(stream.gcount()));
  return bytes;
}

// A unit is eight blocks from category 2 on, which adds 3 to the logarithm: 13 gives 16, or 65536
// bytes.
uint32_t UnitLog2(const EntryInfo& entry, uint32_t log2) { return log2 + (entry.category >= 2 ? 3 : 0); }

class FileReads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testimage::TempDir;
    image_ = new testimage::Image(BuildImage(ReadPlan(), dir_->path()));
  }
  static void TearDownTestSuite() {
    delete image_;
    delete dir_;
  }
  void SetUp() override { volume_ = *testimage::OpenVolume(*image_); }

  // A failed ASSERT returns from the function it stands in: here it ends the walk, inside a
  // visitor it leaves that file and the walk goes on.
  template <typename Visit>
  void ForEachFile(Visit visit) {
    for (const auto& entry : image_->entries) {
      if (entry.kind != EntryKind::kFile) continue;
      SCOPED_TRACE(entry.path);
      auto file = volume_->GetFile(entry.path);
      ASSERT_NE(file, nullptr);
      visit(entry, file, image_->quotas[entry.quota].log2_block_size);
    }
  }

  static testimage::TempDir* dir_;
  static testimage::Image* image_;
  std::shared_ptr<OrvelDevice> volume_;
};

testimage::TempDir* FileReads::dir_ = nullptr;
testimage::Image* FileReads::image_ = nullptr;

// The stretches of a file whose units were written, merged.
std::vector<ByteRange> WrittenRanges(const EntryInfo& entry) {
  // A file with no listed units counts as one stretch over its whole size.
  if (entry.units.empty()) return {{0, entry.size}};
  std::vector<ByteRange> ranges;
  for (const auto& unit : entry.units) {
    if (!unit.written) continue;
    // Two written units of 32768 bytes at 0 and 32768 merge to one stretch of 65536; an unwritten
    // unit between two written ones leaves two stretches.
    if (!ranges.empty() && ranges.back().offset + ranges.back().length == unit.file_offset) {
      ranges.back().length += unit.data_size;
    } else {
      ranges.push_back({unit.file_offset, unit.data_size});
    }
  }
  return ranges;
}

TEST_F(FileReads, BytesAroundEveryBoundaryAreTheWrittenOnes) {
  ForEachFile([&](const EntryInfo& entry, const std::shared_ptr<File>& file, uint32_t log2) {
    EXPECT_EQ(file->GetSize(), entry.size);
    EXPECT_EQ(file->GetSizeOnDisk(), entry.size_on_disk);
    const auto readable = WrittenRanges(entry);
    const bool sparse = readable.size() != 1 || readable[0].length != entry.size;
    // A sparse file's stream must not read ahead into units that were never written.
    FileStream stream(File::file_device(file), sparse ? 64 : -1);
    if (!sparse) {
      // Ten bytes more than the file holds are asked for, so equality also shows that the stream
      // stops at the size.
      EXPECT_EQ(ReadAt(stream, 0, entry.size + 10), entry.Contents());
    }

    const uint64_t unit = uint64_t{1} << UnitLog2(entry, log2);
    for (const auto& range : readable) {
      const uint64_t end = range.offset + range.length;
      EXPECT_EQ(ReadAt(stream, range.offset, range.length),
                testimage::FileContentsAt(entry.content_seed, range.offset, range.length));
      if (entry.category == 0) continue;
      // Starts at the first unit boundary above the stretch's start. For 4097 bytes in 4 KiB units
      // that is 4096, and the read covers 4093 to 4097, cut off at the end of the file.
      for (uint64_t boundary = (range.offset / unit + 1) * unit; boundary < end; boundary += unit) {
        const uint64_t from = std::max(range.offset, boundary - 3), to = std::min(end, boundary + 3);
        EXPECT_EQ(ReadAt(stream, from, to - from), testimage::FileContentsAt(entry.content_seed, from, to - from))
            << boundary;
      }
    }
    EXPECT_TRUE(ReadAt(stream, entry.size, 1).empty());
  });
}

TEST_F(FileReads, ChunksComeFromTheListedUnit) {
  ForEachFile([&](const EntryInfo& entry, const std::shared_ptr<File>& file, uint32_t log2) {
    if (entry.category == 0 || entry.size == 0) return;
    const uint32_t unit_log2 = UnitLog2(entry, log2);
    const uint64_t unit = uint64_t{1} << unit_log2;
    auto reader = File::CreateReader(file);
    for (uint64_t position : {uint64_t{0}, unit - 1, unit, uint64_t{40000}, uint64_t{300000}, uint64_t{entry.size} - 1}) {
      if (position >= entry.size) continue;
      const auto& listed = entry.units[position >> unit_log2];
      if (!listed.written) continue;
      auto chunk = reader->GetDataChunk(position, unit);
      EXPECT_EQ(chunk.block->BlockNumber(), listed.location.device_block) << position;
      EXPECT_EQ(chunk.block->Log2Size(), unit_log2);
      EXPECT_EQ(chunk.block->DataSize(), listed.data_size);
      EXPECT_EQ(chunk.offset, position & (unit - 1));
      // Asked for a whole unit, the reader stops at the end of the unit it started in: position
      // 4095 in a full 4 KiB unit gives offset 4095 and length 1.
      EXPECT_EQ(chunk.length, listed.data_size - chunk.offset);
    }
  });
}

// Units are located under the library's one-thread rule, then read, decrypted and checked on
// several threads at once, each in its own order: what the mount does with a read request.
TEST_F(FileReads, UnitsLocatedOnOneThreadReadConcurrentlyOnMany) {
  struct Located {
    DataUnit unit;
    std::vector<uint8_t> bytes;  // what the builder wrote there
  };
  std::vector<Located> units;
  ForEachFile([&](const EntryInfo& entry, const std::shared_ptr<File>& file, uint32_t log2) {
    auto reader = File::CreateReader(file);
    if (entry.category == 0) {
      EXPECT_FALSE(reader->LocateUnit(0).has_value());
      return;
    }
    for (const auto& listed : entry.units) {
      if (!listed.written || listed.data_size == 0) continue;
      auto unit = reader->LocateUnit(listed.file_offset + listed.data_size - 1);
      ASSERT_TRUE(unit.has_value());
      EXPECT_EQ(unit->position, listed.file_offset);
      EXPECT_EQ(unit->block.block, listed.location.device_block);
      EXPECT_EQ(unit->block.log2_size, UnitLog2(entry, log2));
      EXPECT_EQ(unit->block.data_size, listed.data_size);
      EXPECT_EQ(unit->block.iv, listed.location.iv_value);
      EXPECT_EQ(unit->block.encrypted, listed.encrypted);
      units.push_back({*unit, testimage::FileContentsAt(entry.content_seed, listed.file_offset, listed.data_size)});
    }
  });
  ASSERT_GT(units.size(), 50u);
  // A hash that does not match fails on every thread too, and delivers nothing as good.
  Located wrong = units[units.size() / 2];
  // wrong is a copy, so the unit in the list keeps its good hash.
  wrong.unit.block.hash[7] ^= 1;
  auto& blocks = *volume_->blocks_device();
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (std::size_t index = 0; index < 8; ++index) {
    threads.emplace_back([&, index] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < units.size(); ++i) {
          // Thread 0 reads units 0, 1, 2, thread 1 reads 0, 3, 6, and each round starts one
          // further on. A step that shares a factor with the count revisits some units and misses
          // others, but thread 0 with step 1 reads them all.
          const auto& [unit, bytes] = units[(i * (2 * index + 1) + round) % units.size()];
          // The transfer may be longer than the data, so the comparison covers just the bytes the
          // builder wrote.
          std::vector<uint8_t> buffer(blocks.TransferSize(unit.block.data_size));
          if (!blocks.ReadLocatedBlock(unit.block, buffer) ||
              !std::equal(bytes.begin(), bytes.end(), buffer.begin()))
            ++mismatches;
        }
        std::vector<uint8_t> buffer(blocks.TransferSize(wrong.unit.block.data_size));
        if (blocks.ReadLocatedBlock(wrong.unit.block, buffer)) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace orvel
