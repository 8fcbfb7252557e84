// orvel-reencryptor as a user runs it: conversions between every pair of types, to a new file
// and in place, read back under the new keys; option errors; damaged and hostile volumes.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/iostreams/stream.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <tuple>

#include "items/file.h"
#include "support/open_image.h"
#include "support/process.h"
#include "support/sample_volume.h"
#include "support/sparse_files.h"
#include "tools/reencryptor_fixture.h"

namespace {

using namespace reencryptor_test;
using testimage::RunProgram;

// Two digits: no name is a prefix of another, so directories split where they fill.
std::string FileName(int i) { return (i < 10 ? "f0" : "f") + std::to_string(i); }

// The parameter is the pair of input and output type. A pair of the same type is a real conversion
// too, since the output's keys are a set of their own.
class ReencryptConversion : public ::testing::TestWithParam<std::tuple<ImageType, ImageType>> {};

// Read back through the library, and byte for byte the image converted block by block here.
TEST_P(ReencryptConversion, NewFileAndInPlaceReadBackUnderTheNewKeys) {
  const auto [from, to] = GetParam();
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(from, 3), dir.path());
  const testimage::Image& image = volume.image;
  const KeyFiles keys = testimage::WriteKeyFiles(dir.path(), to, 40, "new_");
  const auto blocks = BlocksInUse(volume);
  // Plaintexts, stored bytes and the report are all taken before the first conversion. The one in
  // place overwrites the image, and after it the old keys no longer give these contents.
  const auto plaintexts = ReadBlocks(image.path, image.keys.image_key, image, blocks);
  const auto stored = StoredBlocks(image.path, image, blocks);
  const auto report = Info(image.path, from, image.keys);
  ASSERT_EQ(report.status, 0) << report.err;
  // A block no structure uses, marked: in place it keeps what it holds.
  constexpr uint32_t kUnusedBlock = 0xF000;
  // The list is sorted by device block, so its last entry decides whether the marker's block lies
  // beyond everything the builder wrote.
  ASSERT_LT(blocks.back().device_block, kUnusedBlock);
  // Opened without a key, so the marker is written and read back exactly as it lies in the file.
  testimage::BlockWriter raw(image.path, std::nullopt, image.plan.log2_sector_size, image.sectors_count);
  const uint64_t unused = uint64_t{kUnusedBlock} << 12;
  const Bytes marker{'l', 'e', 'f', 't'};
  raw.WriteRaw(unused, marker);
  const fs::path before = dir.path() / "before.bin", expected_copy = dir.path() / "expected_copy.bin",
                 expected_in_place = dir.path() / "expected_in_place.bin";
  // Copied after the marker was written, so the image expected in place carries the marker as
  // well. The image expected of a new file has zeros there, because a copy takes over only the
  // blocks in use.
  testimage::SparseCopy(image.path, before);
  WriteExpectedImage(expected_copy, std::nullopt, image, keys, blocks, plaintexts);
  WriteExpectedImage(expected_in_place, before, image, keys, blocks, plaintexts);

  // What has to hold for both ways of converting: the length of the device, the same free-space
  // report under the new keys, the same plaintext in each block, and the same files through the
  // library.
  auto check = [&](const fs::path& path, const std::string& how) {
    SCOPED_TRACE(how);
    EXPECT_EQ(fs::file_size(path), uint64_t{image.plan.device_blocks} << 12);
    const auto info = Info(path, to, keys);
    EXPECT_EQ(info.status, 0) << info.err;
    // The report speaks of quotas and block ranges alone, so changing type and keys must leave it
    // the same to the byte.
    EXPECT_EQ(info.out, report.out);
    ExpectSameBlocks(ReadBlocks(path, keys.image_key, image, blocks), plaintexts, blocks, "decrypted under the new key");
    ExpectFilesRead(path, to, keys, image);
  };

  const fs::path copy = dir.path() / "copy.bin";
  // The copy has to run before the conversion in place, which replaces the input that both start
  // from.
  ExpectDone(RunProgram(ReencryptCommand(image, to, keys, copy)));
  check(copy, "new file");
  ExpectSameImage(copy, expected_copy, "new file");
  // The comparison by blocks names the structure that changed; the one of whole files after it
  // also covers the bytes between the blocks.
  ExpectSameBlocks(StoredBlocks(image.path, image, blocks), stored, blocks, "the input of a copy");
  ExpectSameImage(image.path, before, "the input of a copy");

  ExpectDone(RunProgram(ReencryptCommand(image, to, keys, std::nullopt)));
  check(image.path, "in place");
  // The marker's block belongs to no structure, so the conversion must pass it by rather than
  // encrypt it with the rest.
  EXPECT_EQ(raw.ReadRaw(unused, marker.size()), marker);
  ExpectSameImage(image.path, expected_in_place, "in place");
}

INSTANTIATE_TEST_SUITE_P(AllPairs, ReencryptConversion, ::testing::Combine(::testing::ValuesIn(kTypes), ::testing::ValuesIn(kTypes)),
                         [](const auto& param_info) {
                           // Gives names such as usb_to_mlc. The order of the types is part of the
                           // name, so each of the nine pairs gets its own.
                           return std::string(testimage::TypeName(std::get<0>(param_info.param))) + "_to_" +
                                  testimage::TypeName(std::get<1>(param_info.param));
                         });

// The sample volume, but the root quota's allocator spread over nineteen FTrees blocks under
// a three-level EPTree, so that only a walk over every extent reaches all its tree blocks.
SampleVolume SpreadAllocatorVolume(ImageType type, const fs::path& dir) {
  // Starts with an empty list of allocators and fills it below, the root quota's first and then
  // one for each further quota, so that allocators[q] belongs to quotas[q].
  SampleVolume volume{testimage::BuildImage(testimage::SampleVolumePlan(type), dir), {}};
  auto& image = volume.image;
  volume.allocators.push_back(testimage::WriteAllocator(image, image.quotas[0], testimage::SpreadAllocatorPlan(3)));
  for (size_t q = 1; q < image.quotas.size(); ++q)
    volume.allocators.push_back(testimage::WriteAllocator(image, image.quotas[q], {.free_ranges = {{0x700, 0x100}}}));
  return volume;
}

TEST(Reencryptor, RoundTripThroughAnotherTypeGivesBackTheStoredBlocks) {
  testimage::TempDir dir;
  auto volume = SpreadAllocatorVolume(ImageType::kUsb, dir.path());
  const testimage::Image& image = volume.image;
  const auto blocks = BlocksInUse(volume);
  // Guards the test's own premise: with fewer EPTree blocks, a conversion that skipped the deeper
  // levels could pass unnoticed.
  ASSERT_GT(volume.allocators[0].eptree_blocks.size(), 2u);
  const auto original = StoredBlocks(image.path, image, blocks);
  // Through "plain" the device's size is carried by the file's length alone.
  for (ImageType middle_type : {ImageType::kMlc, ImageType::kPlain}) {
    const std::string name = testimage::TypeName(middle_type);
    SCOPED_TRACE("through " + name);
    const KeyFiles middle_keys = testimage::WriteKeyFiles(dir.path(), middle_type, 9, name + "_");
    const fs::path middle = dir.path() / (name + ".bin"), back = dir.path() / ("back_" + name + ".bin");
    // The way out. The middle file is the input of the way back, so nothing of the first image is
    // read again except for its keys.
    ExpectDone(RunProgram(ReencryptCommand(image, middle_type, middle_keys, middle)));

    // Built by hand because ReencryptCommand takes the input's path, type and keys from an Image,
    // and the middle file has none.
    std::vector<std::string> argv{ORVEL_REENCRYPTOR, "--input", middle.string(), "--output", back.string()};
    for (auto& arg : KeyArguments("input", middle_type, middle_keys)) argv.push_back(arg);
    for (auto& arg : KeyArguments("output", ImageType::kUsb, image.keys)) argv.push_back(arg);
    ExpectDone(RunProgram(argv));
    // The stored bytes are compared and not just the plaintext: the same plaintext under the same
    // key and IV encrypts to the same bytes, so a full circle must restore them. Only blocks in
    // use count, as the others were not copied.
    ExpectSameBlocks(StoredBlocks(back, image, blocks), original, blocks, "back in usb");
  }
}

// Each case must fail, or print the help, before anything is written. The checks inside the loop
// cover the output file and the link, and those after it compare the input once all cases have
// run, the one in place with wrong keys included.
TEST(Reencryptor, OptionAndStartUpErrorsWriteNothing) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
  const testimage::Image& image = volume.image;
  const auto blocks = BlocksInUse(volume);
  const auto stored = StoredBlocks(image.path, image, blocks);
  const auto other = testimage::WriteKeyFiles(dir.path(), ImageType::kUsb, 5, "other_");
  const std::string img = image.path.string(), otp = image.keys.otp.string(), seeprom = image.keys.seeprom.string();
  const std::string out = (dir.path() / "out.bin").string();
  const std::string missing = (dir.path() / "missing").string();
  const std::string truncated = testimage::TruncatedCopy(image.path, dir.path() / "truncated.bin", 4096).string();
  const std::string short_otp = testimage::TruncatedCopy(image.keys.otp, dir.path() / "short_otp.bin", 1000).string();
  // The link and the directory "sub" give the input two more names. The tool has to see that they
  // mean the same file, where a comparison of the path texts would not.
  fs::create_symlink(image.path, dir.path() / "link.bin");
  fs::create_directory(dir.path() / "sub");
  const std::string hint = "Use --help to display program options\n";
  const std::string same = "Error: --output names the input file; leave --output out to reencrypt in place\n" + hint;
  const std::string wrong_key = "Error: Incorrect ORVEL version, possible wrong keys\n";
  // A complete set of input options, for the cases whose fault lies on the output side. Without it
  // they would stop at a missing input key first.
  const std::vector<std::string> input_keys{"--input", img, "--input-otp", otp, "--input-seeprom", seeprom};
  // Takes the list by value and puts the input options in front, so each case spells out only what
  // is special about it.
  auto with_input_keys = [&](std::vector<std::string> rest) {
    rest.insert(rest.begin(), input_keys.begin(), input_keys.end());
    return rest;
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;
    // Filled for the help alone, whose option list is checked by its beginning. In the other cases
    // the emptiness is itself the expectation.
    std::string out_start{};  // empty: nothing on standard output
  } cases[] = {
      {"help with invalid options", {"--help", "--input-type", "xyz", "--output-type", "abc"}, 0, "",
       "usage: orvel-reencryptor --input <input file> [--output <output file>]\n"
       "                       [--input-type <type>] [--input-otp <path> [--input-seeprom <path>]]\n"
       "                       [--output-type <type>] [--output-otp <path> [--output-seeprom <path>]]\n"
       "\noptions:\n  --help "},
      {"no input", {"--output", out}, 1, "Error: the option '--input' is required but missing\n" + hint},
      {"unknown option", {"--input", img, "--bogus"}, 1, "Error: unrecognised option '--bogus'\n" + hint},
      {"input type in capitals", {"--input", img, "--input-type", "USB"}, 1,
       "Error: Invalid input type (valid types: usb/mlc/plain)\n" + hint},
      {"type checks come first", {"--input", img, "--input-type", "mlc", "--output-type", "xyz"}, 1,
       "Error: Invalid output type (valid types: usb/mlc/plain)\n" + hint},
      {"usb by default", {"--input", img}, 1, "Error: Missing --input-otp\n" + hint},
      {"usb input without seeprom", {"--input", img, "--input-otp", otp, "--output-type", "plain"}, 1,
       "Error: Missing --input-seeprom\n" + hint},
      {"the output type is the input's", with_input_keys({"--output", out}), 1, "Error: Missing --output-otp\n" + hint},
      {"mlc output without otp", {"--input", img, "--input-type", "plain", "--output-type", "mlc"}, 1,
       "Error: Missing --output-otp\n" + hint},
      {"usb output without seeprom",
       {"--input", img, "--input-type", "plain", "--output-type", "usb", "--output-otp", otp}, 1,
       "Error: Missing --output-seeprom\n" + hint},
      {"output is the input", with_input_keys({"--output-type", "plain", "--output", img}), 1, same},
      {"output is a link to the input",
       with_input_keys({"--output-type", "plain", "--output", (dir.path() / "link.bin").string()}), 1, same},
      {"output is the input by another path",
       with_input_keys({"--output-type", "plain", "--output", (dir.path() / "sub" / ".." / "image.bin").string()}), 1,
       same},
      {"missing output key file", with_input_keys({"--output-type", "mlc", "--output-otp", missing, "--output", out}),
       1, "Error: 3OTP: Failed to key file " + missing + "\n"},
      {"keys before the image",
       {"--input", missing, "--input-type", "plain", "--output-type", "mlc", "--output-otp", missing}, 1,
       "Error: 3OTP: Failed to key file " + missing + "\n"},
      {"missing input", {"--input", missing, "--input-type", "plain", "--output-type", "plain", "--output", out}, 1,
       "Error: FileDevice: Failed to open file\n"},
      {"wrong input key",
       {"--input", img, "--input-otp", other.otp.string(), "--input-seeprom", other.seeprom.string(),
        "--output-type", "plain", "--output", out},
       1, wrong_key},
      {"wrong input type", {"--input", img, "--input-type", "mlc", "--input-otp", otp, "--output-type", "plain",
                            "--output", out},
       1, wrong_key},
      {"wrong input key in place",
       {"--input", img, "--input-otp", other.otp.string(), "--input-seeprom", other.seeprom.string(),
        "--output-type", "plain"},
       1, wrong_key},
      {"short input key file",
       {"--input", img, "--input-otp", short_otp, "--input-seeprom", seeprom, "--output-type", "plain", "--output", out},
       1, "Error: 3OTP: key flle too small (expected: 1024, actual: 1000)\n"},
      {"input shorter than block 0",
       {"--input", truncated, "--input-otp", otp, "--input-seeprom", seeprom, "--output-type", "plain", "--output",
        out},
       1, "Error: FileDevice: Failed to read from file.\n"},
  };
  // All cases share one image and one output path, so the checks at the end of each pass tell
  // which case left something behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{ORVEL_REENCRYPTOR};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = RunProgram(argv);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    if (c.out_start.empty()) {
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_TRUE(run.out.starts_with(c.out_start)) << run.out;
    }
    // The path is the same for every case that names a new output, so a file created by one of
    // them fails here under that case's name.
    EXPECT_FALSE(fs::exists(out));
    // Writing the output by replacing the path would turn the link into a regular file; it must
    // still be a link after the run was refused.
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link.bin"));
  }
  // A file that had grown or shrunk could still pass the comparison of its used blocks, so the
  // length is checked by itself.
  EXPECT_EQ(fs::file_size(image.path), uint64_t{image.plan.device_blocks} << 12);
  ExpectSameBlocks(StoredBlocks(image.path, image, blocks), stored, blocks, "the input");
}

// The same damage is handled in two ways. A new file gets everything that could be read and is
// kept, although the status is 1. In place the run stops after the walk, since going on would
// leave the unread blocks under the old key in an image opened with the new one.
TEST(Reencryptor, DamagedSubdirectoryFailsTheRunAndInPlaceWritesNothing) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
  testimage::Image& image = volume.image;
  // One changed byte is enough: the directory block no longer fits its hash, and the walk cannot
  // enter /Docs.
  image.FlipStoredByte(image.FindDirectory("/Docs").blocks.at(0).block.location.device_block, 100);
  const auto blocks = BlocksInUse(volume);
  // Read after the damage was done, so the later comparison expects the damaged block to stay
  // damaged and not to be mended.
  const auto stored = StoredBlocks(image.path, image, blocks);
  const KeyFiles keys = testimage::WriteKeyFiles(dir.path(), ImageType::kMlc, 12, "new_");
  const std::string failed = "Error: Failed to explore /Docs (Directory corrupted)\n";

  const fs::path copy = dir.path() / "copy.bin";
  auto run = RunProgram(ReencryptCommand(image, ImageType::kMlc, keys, copy));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, failed + "Error: 1 structures could not be read and are missing from the output\n");
  EXPECT_EQ(run.out.find("Done!"), std::string::npos);
  // Everything else was copied.
  ExpectFilesRead(copy, ImageType::kMlc, keys, image, "/Docs/");
  // Only the standard outputs are compared. The damaged directory has no part in the free-space
  // report, so both images give the same one, each under its own keys.
  EXPECT_EQ(Info(copy, ImageType::kMlc, keys).out, Info(image.path, ImageType::kUsb, image.keys).out);

  run = RunProgram(ReencryptCommand(image, ImageType::kMlc, keys, std::nullopt));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, failed + "Error: 1 structures could not be read; the image was not changed\n");
  // The progress line of the copy is absent, which shows that the run ended before its writing
  // phase began.
  EXPECT_EQ(run.out.find("Reencrypting"), std::string::npos);
  ExpectSameBlocks(StoredBlocks(image.path, image, blocks), stored, blocks, "the damaged input");
}

// A reader of the progress lines that goes away fails the run with a report, as any failed
// write does, instead of ending it in the middle of the copy without a word. When it read the
// errors too, the report is lost but the status still says it.
TEST(Reencryptor, ProgressReaderThatGoesAwayIsAReportedFailure) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
  const KeyFiles keys = testimage::WriteKeyFiles(dir.path(), ImageType::kMlc, 12, "new_");
  // A pipe is needed, so the command is put together as text for the shell, and each argument is
  // quoted because the temporary paths could hold characters the shell would interpret.
  std::string command;
  for (const auto& arg : ReencryptCommand(volume.image, ImageType::kMlc, keys, std::nullopt))
    command += testimage::ShellQuote(arg) + " ";
  const std::string err = testimage::ShellQuote((dir.path() / "err").string());
  // The first round keeps the errors in a file, the second sends them into the same broken pipe.
  // In both, the tool's exit status takes another way: echo writes it to descriptor 3, which was
  // tied to the real output before the pipe was set up.
  for (const std::string& errors : {"2>" + err, std::string("2>&1")}) {
    SCOPED_TRACE(errors);
    // The reader, the shell's no-op, is gone before the tool writes its first line.
    auto run = testimage::RunShell("{ { " + command + errors + "; echo $? >&3; } | :; } 3>&1");
    // A tool ended by SIGPIPE would show as 141 in the shell, which is 128 + 13. The 1 proves that
    // it noticed the failed write and returned by itself.
    EXPECT_EQ(run.out, "1\n");
  }
  // This file was filled by the first round alone, as the second sent its errors to the pipe.
  std::ifstream errors(dir.path() / "err");
  const std::string first_error((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
  // The seven characters of "Error: " are all that is checked, so the text after them is left
  // open.
  EXPECT_EQ(first_error.substr(0, 7), "Error: ");
}

// For the same loop orvel-info returns 0, but here the status is 1: a conversion that leaves out a
// structure is incomplete, while a report without it is still useful.
TEST(Reencryptor, DirectoryNamingItsAncestorIsExploredOnce) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
  testimage::Image& image = volume.image;
  // /Docs/deeper's record names the root directory's block: following it would never end.
  image.PointRecordAt(image.FindEntry("/Docs/deeper"), image.FindDirectory("/"));
  const KeyFiles keys = testimage::WriteKeyFiles(dir.path(), ImageType::kMlc, 12, "new_");
  const fs::path copy = dir.path() / "copy.bin";
  auto run = RunProgram(ReencryptCommand(image, ImageType::kMlc, keys, copy));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: Failed to explore /Docs/deeper (Directory corrupted)\n"
            "Error: 1 structures could not be read and are missing from the output\n");
  // The slash at the end limits the exception to what lies below /Docs/deeper. The other files of
  // /Docs must still read back.
  ExpectFilesRead(copy, ImageType::kMlc, keys, image, "/Docs/deeper/");
}

// The volume is made so that each structure by itself passes its checks and only the set of all
// blocks shows the conflict. Converting such blocks would write the shared part twice, in two
// different encryptions, so the run has to stop before it writes.
TEST(Reencryptor, OverlappingBlocksAreRefusedBeforeAnythingIsWritten) {
  // one-block.txt's 8 KiB unit moved to a root area block over another structure, with the hash
  // of what a read finds there: both read fine, one running into the other.
  struct Overlap {
    uint32_t area_block;
    uint32_t runs, into;  // device blocks the message names
  };
  struct Case {
    const char* what;
    // Computed from the finished image, because the places of the structures are known only once
    // the builder has laid them out.
    std::function<Overlap(const testimage::Image&)> overlap;
  } cases[] = {
      {"inside another file's 64 KiB unit",
       [](const testimage::Image& image) {
         // The next area block is 8 KiB further on, which is two device blocks. That is well
         // inside a unit of 64 KiB, or sixteen device blocks, so the message must name the unit's
         // start and the block two after it.
         const auto& unit = image.FindEntry("/units.bin").units.at(0);
         return Overlap{unit.area_block + 1, unit.location.device_block, unit.location.device_block + 2};
       }},
      {"one block deep into the second transactions header",
       [](const testimage::Image& image) {
         // The 8 KiB root area block holding the first header covers the second one too.
         const uint32_t first = image.transactions[0].first_block;
         // Device blocks are turned into area blocks by shifting away the difference in size: for
         // 8 KiB blocks the shift is 13 - 12 = 1, so device block 0x2000 would be area block
         // 0x1000.
         return Overlap{first >> (image.quotas[0].log2_block_size - 12), first, image.transactions[1].first_block};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new volume for each case, since the record patched below would otherwise carry one overlap
    // into the next case.
    testimage::TempDir dir;
    auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
    testimage::Image& image = volume.image;
    const auto& root = image.quotas[0];
    const auto& one = image.FindEntry("/one-block.txt");
    const Overlap overlap = c.overlap(image);
    const uint32_t device_block = root.DeviceBlock(overlap.area_block);
    // Reads the target the way the tool will, with the length of the moved unit and the IV that
    // belongs to that place. The hash taken from these bytes is then the one the tool computes.
    const auto found = image.ReadBlock(device_block, one.units.at(0).data_size, image.IvValue(root, device_block));
    // The last unit entry of the record lies one entry size before the end of its chunk, and it is
    // replaced with the new place and hash. With the old hash the run would report an unreadable
    // file and not reach the overlap.
    image.PatchRecord(one, {{one.record.chunk_length - testimage::layout::block_list::kUnitEntrySize,
                             testimage::UnitEntry(overlap.area_block, testimage::Sha1(found))}});
    const auto blocks = BlocksInUse(volume);
    // Taken after the record was patched, so the comparison at the end allows for the patch and
    // catches only what the runs themselves changed.
    const auto stored = StoredBlocks(image.path, image, blocks);
    // The message needs 76 characters with two eight-digit block numbers, so 128 leaves room for
    // the terminating zero.
    char expected[128];
    std::snprintf(expected, sizeof(expected), "Error: Recorded blocks overlap: block 0x%08x runs into block 0x%08x\n",
                  overlap.runs, overlap.into);
    const KeyFiles keys = testimage::WriteKeyFiles(dir.path(), ImageType::kPlain, 12, "new_");
    const fs::path copy = dir.path() / "copy.bin";
    for (const std::optional<fs::path>& output : {std::optional<fs::path>(copy), std::optional<fs::path>()}) {
      SCOPED_TRACE(output ? "new file" : "in place");
      const auto run = RunProgram(ReencryptCommand(image, ImageType::kPlain, keys, output));
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, expected);
      EXPECT_EQ(run.out.find("Reencrypting"), std::string::npos);
    }
    // Created by the run that failed: removed again.
    EXPECT_FALSE(fs::exists(copy));
    ExpectSameBlocks(StoredBlocks(image.path, image, blocks), stored, blocks, "the input");
  }
}

// Writes at or beyond a byte offset fail (EFBIG) for programs started while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // Runs the program with SIGXFSZ ignored, which it keeps: the write fails instead of raising it.
  static testimage::ProcessResult Run(const std::vector<std::string>& argv) {
    std::string command = "trap '' XFSZ; exec";
    for (const auto& arg : argv) command += " " + testimage::ShellQuote(arg);
    return testimage::RunShell(command);
  }

 private:
  rlimit saved_{};
};

TEST(Reencryptor, FailingWriteSaysHowFarTheCopyGot) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
  const testimage::Image& image = volume.image;
  const auto blocks = BlocksInUse(volume);
  const auto stored = StoredBlocks(image.path, image, blocks);
  const auto plaintexts = ReadBlocks(image.path, image.keys.image_key, image, blocks);
  const KeyFiles keys = testimage::WriteKeyFiles(dir.path(), ImageType::kMlc, 12, "new_");
  // Writes stop at the 8 KiB quota's header: every block below it is written.
  const uint32_t limit_block = image.quotas.at(2).first_block;
  const auto below = static_cast<size_t>(std::count_if(
      blocks.begin(), blocks.end(), [&](const UsedBlock& block) { return block.device_block < limit_block; }));
  ASSERT_GT(below, 0u);
  ASSERT_LT(below, blocks.size());

  const fs::path copy = dir.path() / "copy.bin", existing = dir.path() / "existing.bin";
  { std::ofstream(existing) << "old"; }
  testimage::ProcessResult to_copy, to_existing, in_place;
  {
    FileSizeLimit limit(uint64_t{limit_block} << 12);
    to_copy = FileSizeLimit::Run(ReencryptCommand(image, ImageType::kMlc, keys, copy));
    to_existing = FileSizeLimit::Run(ReencryptCommand(image, ImageType::kMlc, keys, existing));
    in_place = FileSizeLimit::Run(ReencryptCommand(image, ImageType::kMlc, keys, std::nullopt));
  }
  const std::string write_failed = "Error: FileDevice: Failed to write to file.\n";
  const std::string how_far = std::to_string(below) + " of " + std::to_string(blocks.size()) + " blocks were written\n";
  EXPECT_EQ(to_copy.status, 1);
  EXPECT_EQ(to_copy.err, write_failed);
  EXPECT_EQ(to_copy.out.find("Done!"), std::string::npos);
  // The run made the file and could not finish it: it is gone. A file that was there stays,
  // named as incomplete.
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(to_existing.status, 1);
  EXPECT_EQ(to_existing.err,
            write_failed + "Error: the output file " + existing.string() + " is incomplete: " + how_far);
  EXPECT_TRUE(fs::exists(existing));

  EXPECT_EQ(in_place.status, 1);
  EXPECT_EQ(in_place.err, write_failed + "Error: the image is partly converted: " + how_far);
  EXPECT_EQ(in_place.out.find("Done!"), std::string::npos);
  // Converted up to the failure, untouched from there on.
  const auto now = StoredBlocks(image.path, image, blocks);
  EXPECT_EQ(ReadBlocks(image.path, keys.image_key, image, blocks)[below - 1], plaintexts[below - 1]);
  EXPECT_EQ(now[below], stored[below]);
  EXPECT_EQ(now.back(), stored.back());
}

// Runs `argv` with `shim` preloaded and the variables of `environment` ("NAME=value ...") set.
testimage::ProcessResult RunPreloaded(const char* shim, const std::string& environment,
                                      const std::vector<std::string>& argv) {
  // The sanitizers' runtime would otherwise insist on loading first.
  std::string command = environment + " LD_PRELOAD=" + testimage::ShellQuote(shim) +
                        " ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\"";
  for (const auto& arg : argv) command += " " + testimage::ShellQuote(arg);
  return testimage::RunShell(command);
}

// A disk that cannot keep what was written: the conversion is not reported done, a file the
// run created goes, and what stays is said to be possibly incomplete.
TEST(Reencryptor, FailedSyncIsAnError) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
  const KeyFiles keys = testimage::WriteKeyFiles(dir.path(), ImageType::kMlc, 12, "new_");
  const auto blocks = BlocksInUse(volume).size();
  const fs::path created = dir.path() / "created.bin", existing = dir.path() / "existing.bin";
  { std::ofstream(existing) << "old"; }
  const std::string failed = "Error: FileDevice: Failed to sync file.\n";
  const std::string how_far = std::to_string(blocks) + " of " + std::to_string(blocks) +
                              " blocks were written, and not all may be on the disk\n";
  const struct Case {
    std::optional<fs::path> output;
    std::string err;
  } cases[] = {
      {created, failed},
      {existing, failed + "Error: the output file " + existing.string() + " may be incomplete: " + how_far},
      {std::nullopt, failed + "Error: the image may be partly converted: " + how_far},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output ? c.output->string() : "in place");
    const auto run =
        RunPreloaded(ORVEL_FAILING_SYNC, "", ReencryptCommand(volume.image, ImageType::kMlc, keys, c.output));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out.find("Done!"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(created));
  EXPECT_TRUE(fs::exists(existing));
}

// The programs started while it lives run on one processor, and so the copy on one thread:
// it reads each batch of blocks after writing the one before.
class OneProcessor {
 public:
  OneProcessor() {
    sched_getaffinity(0, sizeof(saved_), &saved_);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &saved_)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof(one), &one);
  }
  ~OneProcessor() { sched_setaffinity(0, sizeof(saved_), &saved_); }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  cpu_set_t saved_{};
};

// A disk whose reads of one block fail during the copy, after its first write, when the walk
// has read every block. In place a read is tried again, and a block that still cannot be read
// is left as it is and named while the rest converts; a copy to a new file stops there.
TEST(Reencryptor, ReadsFailingDuringTheCopyAreRetriedOrTheBlockLeftAsItIs) {
  testimage::TempDir dir;
  const auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
  const testimage::Image& original = volume.image;
  const KeyFiles keys = testimage::WriteKeyFiles(dir.path(), ImageType::kMlc, 12, "new_");
  const auto blocks = BlocksInUse(volume);
  const auto plaintexts = ReadBlocks(original.path, original.keys.image_key, original, blocks);
  // Past the first batches of the copy: a unit of a file, and a directory block, which
  // belongs to no file.
  const uint32_t unit = original.FindEntry("/quota8k/big.bin").units.at(1).location.device_block;
  const uint32_t directory = original.FindDirectory("/Docs").blocks.at(0).block.location.device_block;
  const std::string always = std::to_string(UINT32_MAX);
  auto left = [](uint32_t block, const std::string& file) {
    return fmt::format("Error: block 0x{:08x} could not be read and was left unconverted{}\n", block,
                       file.empty() ? "" : " (" + file + ")");
  };
  const std::string but_one = "Error: the image is converted but for 1 blocks that could not be read\n";
  const struct Case {
    const char* what;
    uint32_t block;  // whose reads fail
    std::string times;
    bool to_new_file;
    std::string err;     // empty: converted and done
    std::string unread{};  // files not read back whole
  } cases[] = {
      {"a read that fails once", unit, "1", false, ""},
      {"a read that fails three times", unit, "3", false, ""},
      {"a file's unit that cannot be read", unit, always, false, left(unit, "/quota8k/big.bin") + but_one,
       "/quota8k/big.bin"},
      {"a directory block that cannot be read", directory, always, false, left(directory, "") + but_one, "/Docs/"},
      {"a read that fails once, to a new file", unit, "1", true, "Error: FileDevice: Failed to read from file.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testimage::Image image = original;
    image.path = dir.path() / "case.bin";
    testimage::SparseCopy(original.path, image.path);
    const fs::path copy = dir.path() / "copy.bin";
    const std::string environment = "ORVEL_FAIL_READ_OFFSET=" + std::to_string((uint64_t{c.block} << 12) + 100) +
                                    " ORVEL_FAIL_READ_TIMES=" + c.times;
    testimage::ProcessResult run;
    {
      OneProcessor one;
      run = RunPreloaded(ORVEL_FAILING_READ, environment,
                         ReencryptCommand(image, ImageType::kMlc, keys,
                                          c.to_new_file ? std::optional<fs::path>(copy) : std::nullopt));
    }
    if (c.to_new_file) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, c.err);
      EXPECT_FALSE(fs::exists(copy));
      ExpectSameImage(image.path, original.path, "the input");
      continue;
    }
    if (c.err.empty()) {
      ExpectDone(run);
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, c.err);
      EXPECT_EQ(run.out.find("Done!"), std::string::npos);
    }
    // Every other block under the new key; the one left keeps what it held.
    auto converted = blocks;
    auto converted_plaintexts = plaintexts;
    if (!c.err.empty()) {
      const auto at = std::find_if(converted.begin(), converted.end(),
                                   [&](const UsedBlock& block) { return block.device_block == c.block; });
      ASSERT_NE(at, converted.end());
      converted_plaintexts.erase(converted_plaintexts.begin() + (at - converted.begin()));
      converted.erase(at);
    }
    const fs::path expected = dir.path() / "expected.bin";
    WriteExpectedImage(expected, original.path, image, keys, converted, converted_plaintexts);
    ExpectSameImage(image.path, expected, "in place");
    EXPECT_EQ(Info(image.path, ImageType::kMlc, keys).status, 0);
    ExpectFilesRead(image.path, ImageType::kMlc, keys, image, c.unread);
  }
}

TEST(Reencryptor, FailureEndingTheWalkRemovesOnlyTheOutputItCreated) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
  testimage::Image& image = volume.image;
  // Cut where the root directory lies: block 0 opens, the transactions areas' headers past
  // the cut are reported, and the root directory cannot be read.
  fs::resize_file(image.path, uint64_t{image.FindDirectory("/").blocks.at(0).block.location.device_block} << 12);
  const KeyFiles keys = testimage::WriteKeyFiles(dir.path(), ImageType::kMlc, 12, "new_");
  const fs::path copy = dir.path() / "copy.bin", existing = dir.path() / "existing.bin";
  { std::ofstream(existing) << "old"; }
  // The errors are the same for both outputs. The difference shows afterwards: the file created by
  // the run is gone, and the older one is still there.
  for (const auto& output : {copy, existing}) {
    SCOPED_TRACE(output.filename().string());
    const auto run = RunProgram(ReencryptCommand(image, ImageType::kMlc, keys, output));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "Error: Failed to explore transactions area 1 (Transactions area corrupted)\n"
              "Error: Failed to explore transactions area 2 (Transactions area corrupted)\n"
              "Error: Directory corrupted\n");
  }
  EXPECT_FALSE(fs::exists(copy));
  std::ifstream kept(existing);
  // The old text is untouched, so an existing output must not be emptied when it is opened, only
  // once the walk has succeeded.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old");
}

// Images cut short: what lies past the cut is reported structure by structure, and the walk
// goes on; a copy holds the rest, in place nothing changes.
TEST(Reencryptor, StructuresPastTheEndOfACutImageAreReportedAndTheWalkGoesOn) {
  testimage::TempDir dir;
  const auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
  // The second child quota, /quota8k, whose layout gives the cut of the second case.
  const auto& large = volume.image.quotas.at(2);
  const struct Case {
    const char* what;
    uint64_t length;
    // Ends in the middle of the summary line, because its rest depends on the output: a copy says
    // what is missing from it, a run in place that nothing was changed. Each check below appends
    // its own ending.
    std::string failed;  // the walk's lines
    const char* unread;  // files below this are not in the copy
  } cases[] = {
      {"inside the first child quota's header: both child quotas are past it",
       (uint64_t{volume.image.quotas.at(1).first_block} << 12) + 100,
       "Error: Failed to explore /quota4k (Area header corrupted)\n"
       "Error: Failed to explore /quota8k (Area header corrupted)\n"
       "Error: 2 structures could not be read",
       "/quota"},
      {"inside the second child quota's first shadow directory: its root directory is before it",
       (uint64_t{large.DeviceBlock(4)} << 12) + 100,
       "Error: Failed to explore /quota8k shadow dir 1 (Directory corrupted)\n"
       "Error: Failed to explore /quota8k shadow dir 2 (Directory corrupted)\n"
       "Error: Failed to read /quota8k/big.bin\n"
       "Error: 3 structures could not be read",
       "/quota8k/big.bin"},
  };
  const KeyFiles keys = testimage::WriteKeyFiles(dir.path(), ImageType::kMlc, 12, "new_");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy of the description pointed at another file, so that each case cuts its own image and
    // the volume built above stays whole for the next one.
    testimage::Image image = volume.image;
    image.path = dir.path() / "cut.bin";
    testimage::SparseCopy(volume.image.path, image.path);
    fs::resize_file(image.path, c.length);

    const fs::path copy = dir.path() / "copy.bin";
    // Removed so that each case creates its output anew; otherwise the second would write into the
    // file left by the first and could find old content there.
    fs::remove(copy);
    auto run = RunProgram(ReencryptCommand(image, ImageType::kMlc, keys, copy));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.failed + " and are missing from the output\n");
    // The files that could be read have to be in the copy with their full contents, although the
    // run returned 1.
    ExpectFilesRead(copy, ImageType::kMlc, keys, image, c.unread);

    // Taken after the cut, so the check in place also covers the length: the run must not fill the
    // image up to its former size.
    const fs::path before = dir.path() / "before.bin";
    testimage::SparseCopy(image.path, before);
    run = RunProgram(ReencryptCommand(image, ImageType::kMlc, keys, std::nullopt));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.failed + "; the image was not changed\n");
    ExpectSameImage(image.path, before, "the cut input");
  }
}

// The blocks a conversion writes when the walk could not read some file data: every unit of
// a file before its first bad one, nothing from there on.
TEST(Reencryptor, DamagedFilesAreCopiedUpToTheirFirstBadUnit) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
  testimage::Image& image = volume.image;
  const struct {
    const char* path;
    size_t unit;
  } bad[] = {{"/groups.bin", 7}, {"/indirect.bin", 20}, {"/quota8k/big.bin", 0}};
  // Collected by device block, the one value that both the unit records and the list of used
  // blocks carry.
  std::vector<uint32_t> lost;  // device blocks of the units from each bad one on
  for (const auto& file : bad) {
    const auto& units = image.FindEntry(file.path).units;
    image.FlipStoredByte(units.at(file.unit).location.device_block, 100);
    // The bad unit and all that follow it count as lost, even the intact ones. With unit 7 of
    // /groups.bin damaged, units 0 to 6 are expected in the copy; with unit 0 of /quota8k/big.bin
    // damaged, none of its data is.
    for (size_t i = file.unit; i < units.size(); ++i) lost.push_back(units[i].location.device_block);
  }
  auto blocks = BlocksInUse(volume);
  const auto before = dir.path() / "before.bin";
  testimage::SparseCopy(image.path, before);
  const KeyFiles keys = testimage::WriteKeyFiles(dir.path(), ImageType::kPlain, 12, "new_");
  // Only data units are taken out. The indirect blocks of /indirect.bin stay in the list, so the
  // copy must hold them even though part of the data they lead to is missing.
  std::erase_if(blocks, [&](const UsedBlock& block) {
    return std::find(lost.begin(), lost.end(), block.device_block) != lost.end();
  });
  const auto expected = dir.path() / "expected.bin";
  // The damaged units have left the list by now, so every plaintext read here is intact and can
  // serve as the expected content.
  WriteExpectedImage(expected, std::nullopt, image, keys, blocks,
                     ReadBlocks(image.path, image.keys.image_key, image, blocks));

  const auto copy = dir.path() / "copy.bin";
  const std::string failed =
      "Error: Failed to read /groups.bin\n"
      "Error: Failed to read /indirect.bin\n"
      "Error: Failed to read /quota8k/big.bin\n";
  auto run = RunProgram(ReencryptCommand(image, ImageType::kPlain, keys, copy));
  EXPECT_EQ(run.status, 1);
  // Three files, three structures: a file counts once, however many of its units are left out.
  EXPECT_EQ(run.err, failed + "Error: 3 structures could not be read and are missing from the output\n");
  ExpectSameImage(copy, expected, "new file");
  run = RunProgram(ReencryptCommand(image, ImageType::kPlain, keys, std::nullopt));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, failed + "Error: 3 structures could not be read; the image was not changed\n");
  // Compares with the image as it was after the damage, byte by byte, so not even the readable
  // files may have been converted.
  ExpectSameImage(image.path, before, "in place");
}

// Every text written to standard output is a whole progress line of the walk or of the copy,
// or the end; the copy's line is written far less often than once per block.
void ExpectProgressLines(const std::string& out, size_t blocks) {
  // The numbers are padded to fixed widths and the text at the end fills 64 characters, so each
  // line covers the one before it on a terminal. Static, because building a regular expression is
  // slow.
  static const std::regex walk_line(
      R"(Exploring: [ \d]{2}\d\.\d\d GB \| [ \d]{7}\d blocks \| Exploring: .{64})");
  static const std::regex copy_line(R"(Reencrypting: [ \d]{2}\d\.\d\d/\d+\.\d\d GB \[\d+\.\d\d%\])");
  size_t copy_lines = 0;
  std::string text;
  std::istringstream lines(out);
  // Each progress line ends with a carriage return and so overwrites itself on a terminal, which
  // makes that character the separator here.
  while (std::getline(lines, text, '\r')) {
    // After the last carriage return comes "\nDone!\n". Without its first newline the piece equals
    // the closing line that is allowed below; a piece that held only the newline becomes empty and
    // is skipped.
    if (text.starts_with("\n")) text.erase(0, 1);
    if (text.empty() || text == "Done!\n") continue;
    if (std::regex_match(text, copy_line)) {
      ++copy_lines;
    } else {
      EXPECT_TRUE(std::regex_match(text, walk_line)) << "not a progress line: " << text;
    }
  }
  EXPECT_GE(copy_lines, 1u);
  // The division rounds down: with 400 blocks at most 99 lines of the copy may appear, so a line
  // per block fails clearly.
  EXPECT_LT(copy_lines, blocks / 4);
}

// Many files of mixed kinds give the conversion work that can be split and finished in any order.
// The result is compared with an image made one block at a time, so a block that went to the wrong
// place or got another's IV shows up.
TEST(ReencryptManyFiles, ConvertedOnThreadsToTheBlockByBlockImage) {
  constexpr ImageType from = ImageType::kUsb, to = ImageType::kMlc;
  testimage::TempDir dir;
  auto plan = testimage::SampleVolumePlan(from, 8);
  // Files of every category and of sizes from one piece of a unit to a few hundred units, in
  // directories of their own, some stored unencrypted and some scattered.
  for (int d = 0; d < 4; ++d) {
    std::vector<testimage::EntryPlan> files;
    for (int i = 0; i < 30; ++i) {
      // The remainder picks one of nine steps of 45000 bytes, and the rest makes the sizes uneven.
      // For i = 3 and d = 1 it is 122 % 9 = 5, so 225000 + 1 + 1839 = 226840 bytes; for i = 0 and
      // d = 0 it is a single byte.
      const uint32_t size = static_cast<uint32_t>((i * 37 + d * 11) % 9) * 45000 + 1 + static_cast<uint32_t>(i * 613);
      // The third argument differs for every file here, as i stays below the step of 100 between
      // directories. The last one runs from 1 to 4 and is shifted by one in each directory.
      auto file = testimage::FileEntry(FileName(i), size, static_cast<uint32_t>(1000 + d * 100 + i), 1 + (i + d) % 4);
      // Holds for files 3, 10, 17 and 24 of each directory. None of them is among the scattered
      // ones chosen next (1, 6, 11 and so on), so the two properties do not meet in one file.
      file.unencrypted_data = i % 7 == 3;
      file.scattered = i % 5 == 1;
      files.push_back(file);
    }
    plan.root_directory.entries.push_back(testimage::DirectoryEntry("set" + std::to_string(d), files));
  }
  // 9 MiB in one file, so that a long run of data stands beside the many small pieces.
  plan.root_directory.entries.push_back(testimage::FileEntry("large.bin", 9u << 20, 99, 4));
  auto volume = testimage::BuildSampleVolume(plan, dir.path());
  const testimage::Image& image = volume.image;
  const KeyFiles keys = testimage::WriteKeyFiles(dir.path(), to, 41, "new_");
  const auto blocks = BlocksInUse(volume);
  // Read before any conversion, as both expected images are made from these plaintexts and the
  // input is overwritten at the end.
  const auto plaintexts = ReadBlocks(image.path, image.keys.image_key, image, blocks);
  const fs::path before = dir.path() / "before.bin", copy = dir.path() / "copy.bin",
                 expected_copy = dir.path() / "expected_copy.bin", expected_in_place = dir.path() / "expected.bin";
  testimage::SparseCopy(image.path, before);
  WriteExpectedImage(expected_copy, std::nullopt, image, keys, blocks, plaintexts);
  WriteExpectedImage(expected_in_place, before, image, keys, blocks, plaintexts);

  // The copy comes first, since it needs the input under its old keys. Its output is also the one
  // whose progress lines are checked.
  auto run = RunProgram(ReencryptCommand(image, to, keys, copy));
  ExpectDone(run);
  ExpectProgressLines(run.out, blocks.size());
  ExpectSameImage(copy, expected_copy, "new file");
  run = RunProgram(ReencryptCommand(image, to, keys, std::nullopt));
  ExpectDone(run);
  ExpectSameImage(image.path, expected_in_place, "in place");
}

// Both outputs of a run sent into one log file, or into one pipe that a reader copies there.
constexpr const char* kLogs[] = {">{0} 2>&1", "2>&1 | cat >{0}"};

struct LoggedRun {
  std::string status;  // as the shell prints it
  std::string log;
  double seconds = 0;  // how long the run took
};

LoggedRun RunIntoLog(const std::vector<std::string>& argv, const char* into, const fs::path& log) {
  std::string command;
  for (const auto& arg : argv) command += testimage::ShellQuote(arg) + " ";
  const auto start = std::chrono::steady_clock::now();
  const auto run = testimage::RunShell("{ { " + command + "; echo $? >&3; } " +
                                       fmt::format(fmt::runtime(into), testimage::ShellQuote(log.string())) +
                                       "; } 3>&1");
  LoggedRun logged{run.out, "", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  std::ifstream file(log);
  logged.log.assign(std::istreambuf_iterator<char>(file), {});
  return logged;
}

// The progress text whose line ends right before byte `at` of a log.
std::string TextBefore(const std::string& log, size_t at) {
  const std::string before = log.substr(0, at);
  if (!before.ends_with("\r\n")) return "no progress line ended before: " + before.substr(before.rfind('\n') + 1);
  const std::string shown = before.substr(0, before.size() - 2);
  return shown.substr(shown.find_last_of("\r\n") + 1);
}

const std::regex kWalkText(R"(Exploring: [ \d]{2}\d\.\d\d GB \| +(\d+) blocks \| Exploring: (.{64}))");

void ExpectLinesOfTheirOwn(const std::string& log) {
  for (size_t at = log.find("Error:"); at != std::string::npos; at = log.find("Error:", at + 1))
    EXPECT_TRUE(at == 0 || log[at - 1] == '\n') << "an error line in the middle of a line: " << log.substr(at, 80);
}

// In a log, the walk of hundreds of paths writes its progress line a few times a second, its
// last text with the final counts; each error line starts a line of its own, right after the
// progress text that was the latest when it was written.
TEST(ReencryptManyFiles, ProgressInALogIsBoundedInTimeAndEndedBeforeEachErrorLine) {
  testimage::TempDir dir;
  auto plan = testimage::SampleVolumePlan(ImageType::kUsb, 9);
  for (int d = 0; d < 4; ++d) {
    std::vector<testimage::EntryPlan> files;
    for (int i = 0; i < 100; ++i)
      files.push_back(testimage::FileEntry(FileName(i), static_cast<uint32_t>(i * 97 % 3000), 2000 + d * 100 + i));
    plan.root_directory.entries.push_back(testimage::DirectoryEntry("set" + std::to_string(d), files));
  }
  auto volume = testimage::BuildSampleVolume(plan, dir.path());
  testimage::Image& image = volume.image;
  image.FlipStoredByte(image.FindDirectory("/Docs").blocks.at(0).block.location.device_block, 100);
  const auto& groups = image.FindEntry("/groups.bin").units;
  image.FlipStoredByte(groups.at(3).location.device_block, 100);
  // What the walk records: all but the damaged directory with all below it, and the file's
  // units from the bad one on.
  auto blocks = BlocksInUse(volume);
  std::erase_if(blocks, [&](const UsedBlock& block) {
    return block.what.starts_with("directory block of /Docs") || block.what.find(" of /Docs/") != std::string::npos ||
           std::any_of(groups.begin() + 3, groups.end(),
                       [&](const auto& unit) { return unit.location.device_block == block.device_block; });
  });
  // Each error line, and the path that the latest progress text before it names.
  const std::pair<std::string, std::string> errors[] = {
      {"Error: Failed to explore /Docs (Directory corrupted)\n", "/"},
      {"Error: Failed to read /groups.bin\n", "/groups.bin"},
  };
  const std::string report = "Error: 2 structures could not be read and are missing from the output\n";
  const KeyFiles keys = testimage::WriteKeyFiles(dir.path(), ImageType::kMlc, 12, "new_");
  for (const char* into : kLogs) {
    SCOPED_TRACE(into);
    const auto run =
        RunIntoLog(ReencryptCommand(image, ImageType::kMlc, keys, dir.path() / "copy.bin"), into, dir.path() / "log");
    EXPECT_EQ(run.status, "1\n");
    const std::string& log = run.log;
    size_t texts = 0, last = std::string::npos;
    for (size_t at = log.find("| Exploring: "); at != std::string::npos; at = log.find("| Exploring: ", at + 1)) {
      ++texts;
      last = at;
    }
    // One text at once, then at most one a tenth of a second, and the latest as the line ends
    // before each error line and after the walk.
    EXPECT_LE(texts, 10 * run.seconds + 1 + std::size(errors) + 1) << "in " << run.seconds << " s";
    ASSERT_NE(last, std::string::npos);
    const std::string last_text = TextBefore(log, log.find("\r\n", last) + 2);
    std::smatch shown;
    ASSERT_TRUE(std::regex_match(last_text, shown, kWalkText)) << last_text;
    EXPECT_EQ(std::stoul(shown[1]), blocks.size());
    EXPECT_EQ(shown[2], fmt::format("{:64}", "/"));

    ExpectLinesOfTheirOwn(log);
    for (const auto& [line, path] : errors) {
      const size_t at = log.find(line);
      ASSERT_NE(at, std::string::npos) << line;
      const std::string before = TextBefore(log, at);
      EXPECT_TRUE(std::regex_match(before, shown, kWalkText) && shown[2] == fmt::format("{:64}", path))
          << line << "after: " << before;
    }
    EXPECT_TRUE(log.ends_with(report)) << log.substr(log.size() - std::min<size_t>(log.size(), 300));
    EXPECT_TRUE(TextBefore(log, log.size() - report.size()).ends_with("[100.00%]"));
  }
}

// A failure that ends the walk: its report, written once the run has let go of everything,
// still follows the progress line, ended.
TEST(Reencryptor, ReportEndingTheRunInALogFollowsTheProgressLine) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
  testimage::Image& image = volume.image;
  image.FlipStoredByte(image.FindDirectory("/").blocks.at(0).block.location.device_block, 100);
  const KeyFiles keys = testimage::WriteKeyFiles(dir.path(), ImageType::kMlc, 12, "new_");
  const std::string report = "Error: Directory corrupted\n";
  for (const char* into : kLogs) {
    SCOPED_TRACE(into);
    const auto run = RunIntoLog(ReencryptCommand(image, ImageType::kMlc, keys, std::nullopt), into, dir.path() / "log");
    EXPECT_EQ(run.status, "1\n");
    ExpectLinesOfTheirOwn(run.log);
    ASSERT_TRUE(run.log.ends_with(report)) << run.log;
    EXPECT_TRUE(std::regex_match(TextBefore(run.log, run.log.size() - report.size()), kWalkText)) << run.log;
  }
}

}  // namespace
