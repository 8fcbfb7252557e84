// orvel-reencryptor as a user runs it: conversions between every pair of types, to a new file
// and in place, read back under the new keys; option errors; damaged and hostile volumes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/iostreams/stream.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <tuple>

#include "items/file.h"
#include "support/open_image.h"
#include "support/process.h"
#include "support/sample_volume.h"

namespace {

using testimage::ImageType;
using testimage::KeyFiles;
using testimage::RunProgram;
using testimage::SampleVolume;
namespace fs = std::filesystem;

constexpr ImageType kTypes[] = {ImageType::kUsb, ImageType::kMlc, ImageType::kPlain};

// --<side>-type and the key files that type takes.
std::vector<std::string> KeyArguments(const std::string& side, ImageType type, const KeyFiles& keys) {
  std::vector<std::string> args{"--" + side + "-type", testimage::TypeName(type)};
  if (type != ImageType::kPlain) args.insert(args.end(), {"--" + side + "-otp", keys.otp.string()});
  if (type == ImageType::kUsb) args.insert(args.end(), {"--" + side + "-seeprom", keys.seeprom.string()});
  return args;
}

std::vector<std::string> ReencryptCommand(const testimage::Image& image, ImageType to, const KeyFiles& keys,
                                          const std::optional<fs::path>& output) {
  std::vector<std::string> argv{ORVEL_REENCRYPTOR, "--input", image.path.string()};
  for (auto& arg : KeyArguments("input", image.plan.type, image.keys)) argv.push_back(arg);
  for (auto& arg : KeyArguments("output", to, keys)) argv.push_back(arg);
  if (output) argv.insert(argv.end(), {"--output", output->string()});
  return argv;
}

testimage::ProcessResult Info(const fs::path& path, ImageType type, const KeyFiles& keys) {
  std::vector<std::string> argv{ORVEL_INFO, "--input", path.string(), "--type", testimage::TypeName(type)};
  if (type != ImageType::kPlain) argv.insert(argv.end(), {"--otp", keys.otp.string()});
  if (type == ImageType::kUsb) argv.insert(argv.end(), {"--seeprom", keys.seeprom.string()});
  return RunProgram(argv);
}

void ExpectDone(const testimage::ProcessResult& run) {
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The last progress line shows the whole copied, then the line ends.
  EXPECT_TRUE(run.out.ends_with(" GB [100.00%]\r\nDone!\n"))
      << run.out.substr(run.out.size() - std::min<size_t>(run.out.size(), 200));
}

// A block the volume uses, as the builder stored it.
struct UsedBlock {
  uint32_t device_block;
  uint32_t length;  // bytes read; rounded up to whole sectors when stored
  uint32_t iv_value;
  bool encrypted;
  std::string what;
};

// Every block the builder wrote: headers, directory blocks (and so records), file data,
// indirect blocks and the free-space trees; in ascending block order.
std::vector<UsedBlock> BlocksInUse(const SampleVolume& volume) {
  const testimage::Image& image = volume.image;
  std::vector<UsedBlock> blocks;
  auto header = [&](const testimage::AreaInfo& area, const std::string& what) {
    blocks.push_back({area.first_block, 1u << area.header_log2_size, area.header_iv_value, true, what});
  };
  auto metadata = [&](uint32_t device_block, uint32_t log2_size, uint32_t iv_value, const std::string& what) {
    blocks.push_back({device_block, 1u << log2_size, iv_value, true, what});
  };
  for (size_t q = 0; q < image.quotas.size(); ++q) header(image.quotas[q], "header of quota " + std::to_string(q));
  for (size_t t = 0; t < image.transactions.size(); ++t)
    header(image.transactions[t], "transactions header " + std::to_string(t + 1));
  for (const auto& directory : image.directories) {
    for (const auto& block : directory.blocks) {
      const auto& at = block.block.location;
      metadata(at.device_block, at.log2_size, at.iv_value, "directory block of " + directory.path);
    }
  }
  for (const auto& entry : image.entries) {
    for (const auto& unit : entry.units) {
      if (unit.written)
        blocks.push_back({unit.location.device_block, unit.data_size, unit.location.iv_value, unit.encrypted,
                          "data of " + entry.path + " at " + std::to_string(unit.file_offset)});
    }
    for (const auto& block : entry.indirect_blocks) {
      const auto& at = block.location;
      metadata(at.device_block, at.log2_size, at.iv_value, "indirect block of " + entry.path);
    }
  }
  for (const auto& allocator : volume.allocators) {
    auto tree = [&](const testimage::TreeBlockInfo& block) {
      metadata(block.device_block, block.log2_size, block.iv_value,
               "tree block " + std::to_string(block.area_block) + " of an allocator");
    };
    tree(allocator.allocator_block);
    for (const auto& block : allocator.eptree_blocks) tree(block);
    for (const auto& block : allocator.ftrees_blocks) tree(block.block);
  }
  std::sort(blocks.begin(), blocks.end(), [](auto& a, auto& b) { return a.device_block < b.device_block; });
  return blocks;
}

using Bytes = std::vector<uint8_t>;

// The blocks of an image file with the input's geometry, decrypted under key (or as stored).
std::vector<Bytes> ReadBlocks(const fs::path& path, const std::optional<testimage::Key>& key,
                              const testimage::Image& image, const std::vector<UsedBlock>& blocks) {
  testimage::BlockWriter reader(path, key, image.plan.log2_sector_size, image.sectors_count);
  std::vector<Bytes> contents;
  for (const auto& block : blocks)
    contents.push_back(reader.ReadBlock(block.device_block, block.length, block.iv_value, block.encrypted));
  return contents;
}

std::vector<Bytes> StoredBlocks(const fs::path& path, const testimage::Image& image,
                                const std::vector<UsedBlock>& blocks) {
  return ReadBlocks(path, std::nullopt, image, blocks);
}

// Names the first block that differs, rather than dumping megabytes.
void ExpectSameBlocks(const std::vector<Bytes>& actual, const std::vector<Bytes>& expected,
                      const std::vector<UsedBlock>& blocks, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (actual[i] != expected[i]) {
      ADD_FAILURE() << what << ": " << blocks[i].what << " (device block " << blocks[i].device_block << ") differs";
      return;
    }
  }
}

std::shared_ptr<orvel::OrvelDevice> OpenWithKeys(const fs::path& path, ImageType type, const KeyFiles& keys) {
  auto device = std::make_shared<orvel::FileDevice>(path.string(), 9, 0, true, false);
  auto volume = orvel::DetectAndOpen(
      device, orvel::LoadKey(testimage::TypeName(type), keys.otp.string(), keys.seeprom.string()));
  if (!volume) throw std::runtime_error("cannot open " + path.string());
  return *volume;
}

Bytes ReadFile(orvel::OrvelDevice& volume, const std::string& path) {
  auto file = volume.GetFile(path);
  if (!file) return {};
  boost::iostreams::stream<orvel::File::file_device> stream(file);
  Bytes bytes(file->GetSize());
  stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(stream.gcount()));
  return bytes;
}

// Every file the builder made that a path reaches, but those below `skipped`.
void ExpectFilesRead(const fs::path& path, ImageType type, const KeyFiles& keys, const testimage::Image& image,
                     const std::string& skipped = "") {
  auto volume = OpenWithKeys(path, type, keys);
  for (const auto& entry : image.entries) {
    if (entry.kind != testimage::EntryKind::kFile || !entry.resolvable) continue;
    if (!skipped.empty() && entry.path.starts_with(skipped)) continue;
    EXPECT_EQ(ReadFile(*volume, entry.path), entry.Contents()) << entry.path;
  }
}

class Conversion : public ::testing::TestWithParam<std::tuple<ImageType, ImageType>> {};

TEST_P(Conversion, NewFileAndInPlaceReadBackUnderTheNewKeys) {
  const auto [from, to] = GetParam();
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(from, 3), dir.path());
  const testimage::Image& image = volume.image;
  const KeyFiles keys = testimage::WriteKeyFiles(dir.path(), to, 40, "new_");
  const auto blocks = BlocksInUse(volume);
  const auto plaintexts = ReadBlocks(image.path, image.keys.image_key, image, blocks);
  const auto stored = StoredBlocks(image.path, image, blocks);
  const auto report = Info(image.path, from, image.keys);
  ASSERT_EQ(report.status, 0) << report.err;
  // A block no structure uses, marked: in place it keeps what it holds.
  constexpr uint32_t kUnusedBlock = 0xF000;
  ASSERT_LT(blocks.back().device_block, kUnusedBlock);
  testimage::BlockWriter raw(image.path, std::nullopt, image.plan.log2_sector_size, image.sectors_count);
  const uint64_t unused = uint64_t{kUnusedBlock} << 12;
  const Bytes marker{'l', 'e', 'f', 't'};
  raw.WriteRaw(unused, marker);

  auto check = [&](const fs::path& path, const std::string& how) {
    SCOPED_TRACE(how);
    EXPECT_EQ(fs::file_size(path), uint64_t{image.plan.device_blocks} << 12);
    const auto info = Info(path, to, keys);
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, report.out);
    ExpectSameBlocks(ReadBlocks(path, keys.image_key, image, blocks), plaintexts, blocks, "decrypted under the new key");
    ExpectFilesRead(path, to, keys, image);
  };

  const fs::path copy = dir.path() / "copy.bin";
  ExpectDone(RunProgram(ReencryptCommand(image, to, keys, copy)));
  check(copy, "new file");
  ExpectSameBlocks(StoredBlocks(image.path, image, blocks), stored, blocks, "the input of a copy");

  ExpectDone(RunProgram(ReencryptCommand(image, to, keys, std::nullopt)));
  check(image.path, "in place");
  EXPECT_EQ(raw.ReadRaw(unused, marker.size()), marker);
}

INSTANTIATE_TEST_SUITE_P(AllPairs, Conversion, ::testing::Combine(::testing::ValuesIn(kTypes), ::testing::ValuesIn(kTypes)),
                         [](const auto& param_info) {
                           return std::string(testimage::TypeName(std::get<0>(param_info.param))) + "_to_" +
                                  testimage::TypeName(std::get<1>(param_info.param));
                         });

// The sample volume, but the root quota's allocator spread over nineteen FTrees blocks under
// a three-level EPTree, so that only a walk over every extent reaches all its tree blocks.
SampleVolume SpreadAllocatorVolume(ImageType type, const fs::path& dir) {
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
  ASSERT_GT(volume.allocators[0].eptree_blocks.size(), 2u);
  const auto original = StoredBlocks(image.path, image, blocks);
  // Through "plain" the device's size is carried by the file's length alone.
  for (ImageType middle_type : {ImageType::kMlc, ImageType::kPlain}) {
    const std::string name = testimage::TypeName(middle_type);
    SCOPED_TRACE("through " + name);
    const KeyFiles middle_keys = testimage::WriteKeyFiles(dir.path(), middle_type, 9, name + "_");
    const fs::path middle = dir.path() / (name + ".bin"), back = dir.path() / ("back_" + name + ".bin");
    ExpectDone(RunProgram(ReencryptCommand(image, middle_type, middle_keys, middle)));

    std::vector<std::string> argv{ORVEL_REENCRYPTOR, "--input", middle.string(), "--output", back.string()};
    for (auto& arg : KeyArguments("input", middle_type, middle_keys)) argv.push_back(arg);
    for (auto& arg : KeyArguments("output", ImageType::kUsb, image.keys)) argv.push_back(arg);
    ExpectDone(RunProgram(argv));
    ExpectSameBlocks(StoredBlocks(back, image, blocks), original, blocks, "back in usb");
  }
}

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
  fs::create_symlink(image.path, dir.path() / "link.bin");
  fs::create_directory(dir.path() / "sub");
  const std::string hint = "Use --help to display program options\n";
  const std::string same = "Error: --output names the input file; leave --output out to reencrypt in place\n" + hint;
  const std::string wrong_key = "Error: Incorrect ORVEL version, possible wrong keys\n";
  const std::vector<std::string> input_keys{"--input", img, "--input-otp", otp, "--input-seeprom", seeprom};
  auto with_input_keys = [&](std::vector<std::string> rest) {
    rest.insert(rest.begin(), input_keys.begin(), input_keys.end());
    return rest;
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;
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
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link.bin"));
  }
  EXPECT_EQ(fs::file_size(image.path), uint64_t{image.plan.device_blocks} << 12);
  ExpectSameBlocks(StoredBlocks(image.path, image, blocks), stored, blocks, "the input");
}

TEST(Reencryptor, DamagedSubdirectoryFailsTheRunAndInPlaceWritesNothing) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
  testimage::Image& image = volume.image;
  image.FlipStoredByte(image.FindDirectory("/Docs").blocks.at(0).block.location.device_block, 100);
  const auto blocks = BlocksInUse(volume);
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
  EXPECT_EQ(Info(copy, ImageType::kMlc, keys).out, Info(image.path, ImageType::kUsb, image.keys).out);

  run = RunProgram(ReencryptCommand(image, ImageType::kMlc, keys, std::nullopt));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, failed + "Error: 1 structures could not be read; the image was not changed\n");
  EXPECT_EQ(run.out.find("Reencrypting"), std::string::npos);
  ExpectSameBlocks(StoredBlocks(image.path, image, blocks), stored, blocks, "the damaged input");
}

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
  ExpectFilesRead(copy, ImageType::kMlc, keys, image, "/Docs/deeper/");
}

TEST(Reencryptor, OverlappingBlocksAreRefusedBeforeAnythingIsWritten) {
  // one-block.txt's 8 KiB unit moved to a root area block over another structure, with the hash
  // of what a read finds there: both read fine, one running into the other.
  struct Overlap {
    uint32_t area_block;
    uint32_t runs, into;  // device blocks the message names
  };
  struct Case {
    const char* what;
    std::function<Overlap(const testimage::Image&)> overlap;
  } cases[] = {
      {"inside another file's 64 KiB unit",
       [](const testimage::Image& image) {
         const auto& unit = image.FindEntry("/units.bin").units.at(0);
         return Overlap{unit.area_block + 1, unit.location.device_block, unit.location.device_block + 2};
       }},
      {"one block deep into the second transactions header",
       [](const testimage::Image& image) {
         // The 8 KiB root area block holding the first header covers the second one too.
         const uint32_t first = image.transactions[0].first_block;
         return Overlap{first >> (image.quotas[0].log2_block_size - 12), first, image.transactions[1].first_block};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testimage::TempDir dir;
    auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
    testimage::Image& image = volume.image;
    const auto& root = image.quotas[0];
    const auto& one = image.FindEntry("/one-block.txt");
    const Overlap overlap = c.overlap(image);
    const uint32_t device_block = root.DeviceBlock(overlap.area_block);
    const auto found = image.ReadBlock(device_block, one.units.at(0).data_size, image.IvValue(root, device_block));
    image.PatchRecord(one, {{one.record.chunk_length - testimage::layout::block_list::kUnitEntrySize,
                             testimage::UnitEntry(overlap.area_block, testimage::Sha1(found))}});
    const auto blocks = BlocksInUse(volume);
    const auto stored = StoredBlocks(image.path, image, blocks);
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
    EXPECT_TRUE(!fs::exists(copy) || fs::file_size(copy) == 0);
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
    // Ignored signals stay ignored in the child: the write fails instead of killing it.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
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

  const fs::path copy = dir.path() / "copy.bin";
  testimage::ProcessResult to_copy, in_place;
  {
    FileSizeLimit limit(uint64_t{limit_block} << 12);
    to_copy = RunProgram(ReencryptCommand(image, ImageType::kMlc, keys, copy));
    in_place = RunProgram(ReencryptCommand(image, ImageType::kMlc, keys, std::nullopt));
  }
  const std::string write_failed = "Error: FileDevice: Failed to write to file.\n";
  EXPECT_EQ(to_copy.status, 1);
  EXPECT_EQ(to_copy.err, write_failed);
  EXPECT_EQ(to_copy.out.find("Done!"), std::string::npos);

  EXPECT_EQ(in_place.status, 1);
  EXPECT_EQ(in_place.err, write_failed + "Error: the image is partly converted: " + std::to_string(below) + " of " +
                              std::to_string(blocks.size()) + " blocks were written\n");
  EXPECT_EQ(in_place.out.find("Done!"), std::string::npos);
  // Converted up to the failure, untouched from there on.
  const auto now = StoredBlocks(image.path, image, blocks);
  EXPECT_EQ(ReadBlocks(image.path, keys.image_key, image, blocks)[below - 1], plaintexts[below - 1]);
  EXPECT_EQ(now[below], stored[below]);
  EXPECT_EQ(now.back(), stored.back());
}

}  // namespace
