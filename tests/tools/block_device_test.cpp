// The tools pointed at block devices, as users point them at a USB stick: loop devices over
// small images, with 512- and 4096-byte sectors. What a device holds is read from the device
// itself, never from the file behind it while it is attached.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/fuse_mount.h"
#include "support/loop_device.h"
#include "support/process.h"
#include "support/sparse_files.h"
#include "tools/reencryptor_fixture.h"

namespace {

using namespace reencryptor_test;
using testimage::LoopDevice;
using testimage::RunProgram;
using testimage::RunShell;
using testimage::ShellQuote;

// A few MiB: files of every data category, a directory, a link, unencrypted file data.
SampleVolume SmallVolume(ImageType type, uint32_t log2_sector_size, const fs::path& dir) {
  testimage::VolumePlan plan{.type = type, .key_seed = 7, .log2_sector_size = log2_sector_size,
                             .device_blocks = 0x400, .transactions_blocks = 20};
  auto unencrypted = testimage::FileEntry("plain.bin", 30000, 31, 2);
  unencrypted.unencrypted_data = true;
  plan.root_directory.entries = {
      testimage::FileEntry("README.md", 120, 1, 0),
      testimage::FileEntry("one-block.txt", 8000, 2, 1),
      testimage::FileEntry("units.bin", 100000, 3, 2),
      testimage::FileEntry("groups.bin", 600000, 4, 3),
      testimage::FileEntry("indirect.bin", 1500000, 5, 4),
      testimage::LinkEntry("shortcut"),
      testimage::DirectoryEntry("Docs", {testimage::FileEntry("Report.PDF", 9000, 7)}),
      unencrypted,
  };
  return testimage::BuildSampleVolume(plan, dir);
}

uint64_t Length(const testimage::Image& image) { return uint64_t{image.plan.device_blocks} << 12; }

std::vector<std::string> Reencrypt(const fs::path& input, ImageType from, const KeyFiles& from_keys, ImageType to,
                                   const KeyFiles& to_keys, const std::optional<fs::path>& output) {
  std::vector<std::string> argv{ORVEL_REENCRYPTOR, "--input", input.string()};
  for (auto& arg : KeyArguments("input", from, from_keys)) argv.push_back(arg);
  for (auto& arg : KeyArguments("output", to, to_keys)) argv.push_back(arg);
  if (output) argv.insert(argv.end(), {"--output", output->string()});
  return argv;
}

// The first `length` bytes of the device are the file's.
void ExpectDeviceHolds(const fs::path& device, const fs::path& expected, uint64_t length, const std::string& what) {
  const auto compared = RunShell("cmp -n " + std::to_string(length) + " " + ShellQuote(device.string()) + " " +
                                 ShellQuote(expected.string()));
  EXPECT_EQ(compared.status, 0) << what << ": " << compared.out << compared.err;
}

struct OnDevice {
  ImageType type;
  uint32_t sector_size;       // the loop device's
  uint32_t log2_sector_size;  // the image's own
};

std::string Describe(const OnDevice& c) {
  return std::string(testimage::TypeName(c.type)) + " image with " + std::to_string(1u << c.log2_sector_size) +
         "-byte sectors on a loop device of " + std::to_string(c.sector_size) + "-byte sectors";
}

TEST(BlockDevice, InfoReportsAnImageOnALoopDevice) {
  // Without a key, the device's length alone gives the image's size.
  for (const OnDevice& c : {OnDevice{ImageType::kPlain, 512, 9}, OnDevice{ImageType::kUsb, 512, 9},
                            OnDevice{ImageType::kPlain, 4096, 9}, OnDevice{ImageType::kMlc, 4096, 12}}) {
    SCOPED_TRACE(Describe(c));
    testimage::TempDir dir;
    const auto volume = SmallVolume(c.type, c.log2_sector_size, dir.path());
    LoopDevice loop(volume.image.path, c.sector_size);
    if (!loop.ok()) GTEST_SKIP() << loop.failure();
    const auto report = Info(loop.path(), c.type, volume.image.keys);
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(report.err, "");
    EXPECT_EQ(report.out, testimage::ExpectedInfoReport(volume));
  }
}

TEST(BlockDevice, MountOfALoopDeviceReadsAsTheMountOfItsFile) {
  if (!testimage::FuseMount::Available()) GTEST_SKIP() << "/dev/fuse is missing: FUSE mounts cannot be tested here";
  for (const OnDevice& c : {OnDevice{ImageType::kPlain, 512, 9}, OnDevice{ImageType::kUsb, 4096, 12}}) {
    SCOPED_TRACE(Describe(c));
    testimage::TempDir dir;
    const auto volume = SmallVolume(c.type, c.log2_sector_size, dir.path());
    const auto& image = volume.image;
    LoopDevice loop(image.path, c.sector_size);
    if (!loop.ok()) GTEST_SKIP() << loop.failure();
    std::vector<std::string> keys{"--type", testimage::TypeName(c.type)};
    if (c.type != ImageType::kPlain) keys.insert(keys.end(), {"--otp", image.keys.otp.string()});
    if (c.type == ImageType::kUsb) keys.insert(keys.end(), {"--seeprom", image.keys.seeprom.string()});
    testimage::TempDir file_dir(dir.path()), device_dir(dir.path());
    testimage::FuseMount of_file(ORVEL_FUSE, image.path, file_dir.path(), keys);
    testimage::FuseMount of_device(ORVEL_FUSE, loop.path(), device_dir.path(), keys);
    ASSERT_TRUE(of_file.ok()) << of_file.Errors();
    ASSERT_TRUE(of_device.ok()) << of_device.Errors();
    auto listing = [](const testimage::FuseMount& mount) {
      return RunShell("cd " + ShellQuote(mount.path().string()) + " && find . | sort").out;
    };
    EXPECT_EQ(listing(of_device), listing(of_file));
    size_t files = 0;
    for (const auto& entry : image.entries) {
      if (entry.kind != testimage::EntryKind::kFile || !entry.resolvable) continue;
      ++files;
      const auto compared = RunShell("cmp " + ShellQuote(of_device.path().string() + entry.path) + " " +
                                     ShellQuote(of_file.path().string() + entry.path));
      EXPECT_EQ(compared.status, 0) << entry.path << compared.out << compared.err;
    }
    EXPECT_GT(files, 0u);
  }
}

// From a loop device into a new file, then in place on the device: both byte for byte the
// image converted block by block, and read back under the new keys.
TEST(BlockDevice, ConversionFromALoopDeviceAndInPlaceOnIt) {
  const struct Case {
    OnDevice input;
    ImageType to;
  } cases[] = {
      {{ImageType::kUsb, 512, 9}, ImageType::kMlc},
      {{ImageType::kPlain, 4096, 9}, ImageType::kUsb},
      {{ImageType::kMlc, 4096, 12}, ImageType::kUsb},
      {{ImageType::kUsb, 512, 9}, ImageType::kPlain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Describe(c.input) + " to " + testimage::TypeName(c.to));
    testimage::TempDir dir;
    const auto volume = SmallVolume(c.input.type, c.input.log2_sector_size, dir.path());
    const auto& image = volume.image;
    const KeyFiles keys = testimage::WriteKeyFiles(dir.path(), c.to, 40, "new_");
    const auto blocks = BlocksInUse(volume);
    const auto plaintexts = ReadBlocks(image.path, image.keys.image_key, image, blocks);
    const auto report = Info(image.path, c.input.type, image.keys).out;
    const fs::path before = dir.path() / "before.bin", expected_copy = dir.path() / "expected_copy.bin",
                   expected_in_place = dir.path() / "expected_in_place.bin", copy = dir.path() / "copy.bin";
    testimage::SparseCopy(image.path, before);
    WriteExpectedImage(expected_copy, std::nullopt, image, keys, blocks, plaintexts);
    WriteExpectedImage(expected_in_place, before, image, keys, blocks, plaintexts);

    LoopDevice loop(image.path, c.input.sector_size);
    if (!loop.ok()) GTEST_SKIP() << loop.failure();
    ExpectDone(RunProgram(Reencrypt(loop.path(), c.input.type, image.keys, c.to, keys, copy)));
    EXPECT_EQ(fs::file_size(copy), Length(image));
    ExpectSameImage(copy, expected_copy, "new file");
    ExpectDeviceHolds(loop.path(), before, Length(image), "the input of a copy");

    ExpectDone(RunProgram(Reencrypt(loop.path(), c.input.type, image.keys, c.to, keys, std::nullopt)));
    const auto info = Info(loop.path(), c.to, keys);
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, report);
    ExpectFilesRead(loop.path(), c.to, keys, image);
    ExpectDeviceHolds(loop.path(), expected_in_place, Length(image), "in place");
  }
}

// An output device long enough takes the image and stays; a shorter one is refused before
// anything is written to it.
TEST(BlockDevice, OutputToALoopDeviceOnlyWhenItHoldsTheWholeImage) {
  testimage::TempDir dir;
  const auto volume = SmallVolume(ImageType::kUsb, 9, dir.path());
  const auto& image = volume.image;
  const KeyFiles keys = testimage::WriteKeyFiles(dir.path(), ImageType::kMlc, 40, "new_");
  const auto blocks = BlocksInUse(volume);
  const auto plaintexts = ReadBlocks(image.path, image.keys.image_key, image, blocks);
  const struct Case {
    const char* what;
    uint64_t length;
    uint32_t sector_size;
    bool fits;
  } cases[] = {
      {"as long as the image", Length(image), 512, true},
      {"longer than the image", Length(image) + (1 << 20), 4096, true},
      {"one sector short", Length(image) - 512, 512, false},
      {"a quarter of the image", Length(image) / 4, 4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path backing = dir.path() / "device.bin", untouched = dir.path() / "untouched.bin";
    // Bytes of its own, so that any write to it shows.
    const auto filled = RunShell("head -c " + std::to_string(c.length) + " /dev/urandom > " +
                                 ShellQuote(backing.string()));
    ASSERT_EQ(filled.status, 0) << filled.err;
    fs::copy_file(backing, untouched, fs::copy_options::overwrite_existing);
    LoopDevice loop(backing, c.sector_size);
    if (!loop.ok()) GTEST_SKIP() << loop.failure();
    const auto run = RunProgram(Reencrypt(image.path, ImageType::kUsb, image.keys, ImageType::kMlc, keys, loop.path()));
    EXPECT_TRUE(fs::is_block_file(loop.path()));
    if (c.fits) {
      ExpectDone(run);
      // What no block of the volume covers keeps what the device held.
      const fs::path expected = dir.path() / "expected.bin";
      WriteExpectedImage(expected, untouched, image, keys, blocks, plaintexts);
      ExpectDeviceHolds(loop.path(), expected, Length(image), "the output device");
      ExpectFilesRead(loop.path(), ImageType::kMlc, keys, image);
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "Error: the output " + loop.path().string() + " holds " + std::to_string(c.length) +
                             " bytes, fewer than the " + std::to_string(Length(image)) + " bytes of the image\n");
      EXPECT_EQ(run.out, "");
      ExpectDeviceHolds(loop.path(), untouched, c.length, "the refused device");
    }
  }
}

}  // namespace
