// The re-encryption tool's walk and copy driven in the test's process: the walk that checks
// file data on several threads records exactly what a walk reading every file through the
// library's file stream on one thread records, with the same messages, on sound, damaged and
// hostile volumes; the copy on several threads counts what it wrote when transfers fail.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/iostreams/stream.hpp>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "items/directory.h"
#include "items/file.h"
#include "storage/device_probe.h"
#include "storage/orvel_device.h"
#include "support/file_contents.h"
#include "support/memory_device.h"
#include "support/open_image.h"
#include "support/sample_volume.h"
#include "tools/reencryptor/progress_line.h"
#include "tools/reencryptor/reencryptor_blocks_device.h"
#include "tools/reencryptor/volume_walk.h"
#include "tools/reencryptor/worker_pool.h"

namespace {

namespace fs = std::filesystem;
using testimage::Image;

// The walk as it was on one thread: each file read through the library's file stream,
// 8 KiB at a time, a file that stops delivering reported once.
class StreamWalk : public VolumeWalk {
 public:
  using VolumeWalk::VolumeWalk;

 protected:
  void ReadFile(const std::shared_ptr<orvel::File>& file, const fs::path& path) override {
    PrintExploringProgress(orvel::DisplayPath(path));
    uint64_t remaining = file->GetSize();
    if (remaining == 0) return;
    boost::iostreams::stream<orvel::File::file_device> stream(file);
    std::vector<char> buffer(8192);
    while (remaining > 0) {
      stream.read(buffer.data(), static_cast<std::streamsize>(std::min<uint64_t>(remaining, buffer.size())));
      const auto delivered = static_cast<uint64_t>(stream.gcount());
      if (delivered == 0) {
        Failed(fmt::format("Error: Failed to read /{}", path.generic_string()));
        return;
      }
      remaining -= delivered;
    }
  }
};

struct Outcome {
  std::map<uint32_t, BlockRecord> records;
  int failures = 0;
  std::string out, err;
  std::string ended;  // what ended the walk early, if something did
};

// Walks the image as orvel-reencryptor does: the stream walk, or the tool's own on `threads`.
Outcome Walk(const Image& image, bool through_stream, unsigned threads) {
  auto device = testimage::OpenFile(image);
  const auto key = testimage::LibraryKey(image);
  EXPECT_FALSE(orvel::DetectDeviceParameters(device, key).has_value());
  auto recording = std::make_shared<ReencryptorBlocksDevice>(device, key);
  auto unit_reader = std::make_shared<orvel::BlocksDevice>(device, key);
  WorkerPool pool(threads);
  ProgressLine progress;
  std::unique_ptr<VolumeWalk> walk = through_stream
                                         ? std::make_unique<StreamWalk>(*recording, unit_reader, pool, progress)
                                         : std::make_unique<VolumeWalk>(*recording, unit_reader, pool, progress);
  Outcome outcome;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    auto volume = orvel::ValueOrThrow(orvel::OrvelDevice::Open(recording));
    walk->ExploreTransactionsAreas(*volume);
    walk->ExploreDirectory(orvel::ValueOrThrow(volume->GetRootDirectory()), {}, false);
  } catch (const std::exception& e) {
    outcome.ended = e.what();
  }
  progress.End();
  outcome.out = testing::internal::GetCapturedStdout();
  outcome.err = testing::internal::GetCapturedStderr();
  outcome.records = recording->records();
  outcome.failures = walk->failures();
  return outcome;
}

// The sample volume and three files more: a category 1 file of many one-block units, and in
// a 4 KiB quota of its own a category 4 file over three indirect blocks of 192 units each.
struct WalkVolume {
  static constexpr uint32_t kUnitsPerIndirectBlock = 24 * 8;
  testimage::SampleVolume volume;
  Image& image() { return volume.image; }
};

WalkVolume BuildWalkVolume(const fs::path& dir) {
  auto plan = testimage::SampleVolumePlan(testimage::ImageType::kUsb, 5);
  plan.root_directory.entries.push_back(testimage::FileEntry("ladder.bin", 20 * 8192, 61, 1));
  testimage::QuotaPlan far{.parent_area_block = 0x5000, .log2_block_size = 12, .blocks_count = 0x1000,
                           .iv_part = 0x24681357};
  far.root_directory.entries = {testimage::FileEntry("far.bin", 13u << 20, 62, 4)};
  plan.quotas.push_back(far);
  plan.root_directory.entries.push_back(testimage::QuotaEntry("quota_far", 2));
  return {testimage::BuildSampleVolume(plan, dir)};
}

// The text the walk's progress line showed last, before its line end.
std::string LastProgressText(const std::string& out) {
  if (!out.ends_with("\r\n")) return "not ended: " + out.substr(out.size() - std::min<size_t>(out.size(), 200));
  const std::string shown = out.substr(0, out.size() - 2);
  return shown.substr(shown.find_last_of("\r\n") + 1);
}

void FlipUnit(Image& image, const std::string& path, size_t unit) {
  image.FlipStoredByte(image.FindEntry(path).units.at(unit).location.device_block, 100);
}

TEST(ReencryptWalk, CheckingFileDataOnThreadsRecordsWhatTheStreamWalkRecords) {
  struct Case {
    const char* what;
    std::function<void(Image&)> damage;
    std::string err;  // what the walk reports, to show the damage is met
  } cases[] = {
      {"a sound volume", [](Image&) {}, ""},
      {"a bad unit amid a category 3 file", [](Image& image) { FlipUnit(image, "/groups.bin", 7); },
       "Error: Failed to read /groups.bin\n"},
      {"a bad first unit", [](Image& image) { FlipUnit(image, "/indirect.bin", 0); },
       "Error: Failed to read /indirect.bin\n"},
      {"a bad last unit read through the block cache, its size not whole sectors",
       [](Image& image) { FlipUnit(image, "/units.bin", 1); }, "Error: Failed to read /units.bin\n"},
      {"a bad unit of unencrypted data", [](Image& image) { FlipUnit(image, "/plain.bin", 1); },
       "Error: Failed to read /plain.bin\n"},
      // The next indirect block reads fine but comes after the failure: it is not recorded.
      {"a bad unit just before an indirect block",
       [](Image& image) { FlipUnit(image, "/quota_far/far.bin", WalkVolume::kUnitsPerIndirectBlock - 1); },
       "Error: Failed to read /quota_far/far.bin\n"},
      {"a bad unit just after an indirect block",
       [](Image& image) { FlipUnit(image, "/quota_far/far.bin", WalkVolume::kUnitsPerIndirectBlock); },
       "Error: Failed to read /quota_far/far.bin\n"},
      {"a bad indirect block after units being checked",
       [](Image& image) {
         image.FlipStoredByte(image.FindEntry("/quota_far/far.bin").indirect_blocks.at(1).location.device_block, 200);
       },
       "Error: Failed to read /quota_far/far.bin\n"},
      // Read from the cache, without a read or a hash check, as a stream reads it.
      {"a unit naming a block that the walk holds in the block cache",
       [](Image& image) {
         const auto& ladder = image.FindEntry("/ladder.bin");
         image.PatchRecord(ladder, {{ladder.record.chunk_length - testimage::layout::block_list::kUnitEntrySize * 8,
                                     testimage::UnitEntry(ladder.record.block.area_block, {})}});
       },
       ""},
      {"an image cut short inside a file's data",
       [](Image& image) {
         const auto& unit = image.FindEntry("/quota_far/far.bin").units.at(300);
         fs::resize_file(image.path, (uint64_t{unit.location.device_block} << 12) + 5000);
       },
       "Error: Failed to read /quota_far/far.bin\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testimage::TempDir dir;
    auto volume = BuildWalkVolume(dir.path());
    c.damage(volume.image());
    const Outcome stream = Walk(volume.image(), true, 1);
    EXPECT_NE(stream.err.find(c.err), std::string::npos) << stream.err;
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const Outcome walk = Walk(volume.image(), false, threads);
      EXPECT_TRUE(walk.records == stream.records) << walk.records.size() << " blocks against " << stream.records.size();
      EXPECT_EQ(walk.failures, stream.failures);
      EXPECT_EQ(walk.err, stream.err);
      // Which texts are shown depends on time; the last one, with the final counts, does not.
      EXPECT_EQ(LastProgressText(walk.out), LastProgressText(stream.out));
      EXPECT_EQ(walk.ended, stream.ended);
    }
  }
}

// Blocks of every size a volume has, some one after the other and some apart, stored under
// one key in memory and recorded by reads through the recording device.
struct CopyFixture {
  static constexpr uint32_t kBlocks = 0x400;
  testimage::Key input_key{}, output_key{};
  std::shared_ptr<testimage::MemoryDevice> memory = std::make_shared<testimage::MemoryDevice>(9, kBlocks * 8);
  std::shared_ptr<ReencryptorBlocksDevice> recording;
  std::vector<std::pair<uint32_t, uint32_t>> blocks;  // device block, bytes
  std::vector<std::vector<uint8_t>> plaintexts;

  CopyFixture() {
    for (size_t i = 0; i < 16; ++i) {
      input_key[i] = static_cast<uint8_t>(i * 7 + 1);
      output_key[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    const uint32_t sizes[] = {4096, 8192, 65536, 32768, 512, 3584};
    for (uint32_t block = 1, i = 0; block + 16 < kBlocks; ++i) {
      const uint32_t size = sizes[i % std::size(sizes)];
      blocks.emplace_back(block, size);
      block += (size + 4095) / 4096 + (i % 3 == 0 ? 1 : 0);
    }
    for (const auto& [block, size] : blocks) {
      plaintexts.push_back(testimage::FileContentsAt(block, 0, size));
      auto stored = plaintexts.back();
      testimage::EncryptCbc(input_key, testimage::MakeBlockIv(size, block * 3, memory->SectorsCount(), 9), stored);
      std::copy(stored.begin(), stored.end(), memory->bytes().begin() + (std::ptrdiff_t{block} << 12));
    }
    recording =
        std::make_shared<ReencryptorBlocksDevice>(memory, std::vector<uint8_t>(input_key.begin(), input_key.end()));
    std::vector<uint8_t> buffer;
    for (const auto& [block, size] : blocks) {
      buffer.resize(size);
      recording->ReadBlock(block, size > 4096 ? size / 4096 : 1, buffer, {}, block * 3, true, false);
    }
    memory->reads = 0;
  }

  // How many blocks hold their plaintext under the output key; fails for one that holds
  // neither that nor what it held before.
  size_t Converted(const std::vector<uint8_t>& before) {
    size_t converted = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const auto [block, size] = blocks[i];
      const auto at = memory->bytes().begin() + (std::ptrdiff_t{block} << 12);
      std::vector<uint8_t> stored(at, at + size);
      if (std::equal(stored.begin(), stored.end(), before.begin() + (std::ptrdiff_t{block} << 12))) continue;
      testimage::DecryptCbc(output_key, testimage::MakeBlockIv(size, block * 3, memory->SectorsCount(), 9), stored);
      EXPECT_EQ(stored, plaintexts[i]) << "block " << block << " is neither old nor converted";
      ++converted;
    }
    return converted;
  }
};

TEST(ReencryptCopy, OnThreadsEveryBlockIsConvertedOrOldAndTheCountSaysHowMany) {
  struct Case {
    const char* what;
    int fail_read_at, fail_write_at;
    const char* error;
    bool leave_unread = false;  // as in place
  } cases[] = {
      {"every transfer succeeds", 0, 0, ""},
      {"reads fail from the 40th on", 40, 0, "MemoryDevice: read failed"},
      {"reads fail from the 40th on, the blocks left as they are", 40, 0, "", true},
      {"writes fail from the 7th on", 0, 7, "MemoryDevice: write failed"},
      {"writes fail from the 7th on, unread blocks left as they are", 0, 7, "MemoryDevice: write failed", true},
      {"the first write fails", 0, 1, "MemoryDevice: write failed"},
  };
  for (const auto& c : cases) {
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(threads) + " threads");
      CopyFixture f;
      const std::vector<uint8_t> before = f.memory->bytes();
      f.memory->fail_read_at = c.fail_read_at;
      f.memory->fail_write_at = c.fail_write_at;
      auto output = std::make_shared<ReencryptorBlocksDevice>(
          f.memory, std::vector<uint8_t>(f.output_key.begin(), f.output_key.end()));
      WorkerPool pool(threads);
      ProgressLine progress;
      uint64_t written = 0;
      std::vector<uint32_t> unread;
      std::string error;
      testing::internal::CaptureStdout();
      try {
        f.recording->Reencrypt(output, pool, progress, written, {}, c.leave_unread ? &unread : nullptr);
      } catch (const std::exception& e) {
        error = e.what();
      }
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(written, f.Converted(before));
      EXPECT_TRUE(std::is_sorted(unread.begin(), unread.end()));
      for (uint32_t block : unread) {
        const auto at = std::ptrdiff_t{block} << 12;
        EXPECT_TRUE(std::equal(before.begin() + at, before.begin() + at + 4096, f.memory->bytes().begin() + at))
            << "block " << block << " was left, yet changed";
      }
      if (error.empty()) {
        EXPECT_EQ(written + unread.size(), f.blocks.size());
        EXPECT_EQ(unread.empty(), c.fail_read_at == 0);
      } else {
        EXPECT_LT(written + unread.size(), f.blocks.size());
      }
    }
  }
}

}  // namespace
