/*
 * Builds the command lines for the two tools, and works out from the builder's own records what a
 * conversion must leave behind. BlocksInUse turns those records into one sorted list, and that
 * list drives the rest: ReadBlocks and StoredBlocks fetch the listed blocks, and
 * WriteExpectedImage stores their plaintexts under the new key. The vectors of contents run
 * parallel to the list, so entry i of one belongs to entry i of the other. Plaintexts have to be
 * read before a conversion in place, which overwrites the blocks they come from. OpenWithKeys and
 * ExpectFilesRead check the result a second way, through the library.
 */
#include "tools/reencryptor_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/iostreams/stream.hpp>
#include <fstream>

#include "items/file.h"
#include "support/open_image.h"
#include "support/sparse_files.h"

namespace reencryptor_test {

using testimage::RunProgram;

namespace {

// A path that does not open gives no bytes, so the comparison with the expected contents fails for
// a file that should hold some.
Bytes ReadFile(orvel::OrvelDevice& volume, const std::string& path) {
  auto file = volume.GetFile(path);
  if (!file) return {};
  boost::iostreams::stream<orvel::File::file_device> stream(file);
  Bytes bytes(file->GetSize());
  stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Cut to what was really read: a short read then shows as a difference in length instead of
  // passing for trailing zeros.
  bytes.resize(static_cast<size_t>(stream.gcount()));
  return bytes;
}

}  // namespace

// For side "input" and type mlc this gives --input-type mlc --input-otp <path>; usb adds
// --input-seeprom, and plain has the type alone.
std::vector<std::string> KeyArguments(const std::string& side, ImageType type, const KeyFiles& keys) {
  std::vector<std::string> args{"--" + side + "-type", testimage::TypeName(type)};
  if (type != ImageType::kPlain) args.insert(args.end(), {"--" + side + "-otp", keys.otp.string()});
  if (type == ImageType::kUsb) args.insert(args.end(), {"--" + side + "-seeprom", keys.seeprom.string()});
  return args;
}

// The input's type and keys come from the image, the output's from the arguments. Without an
// output path the option is left out, which is how the tool is told to convert in place.
std::vector<std::string> ReencryptCommand(const testimage::Image& image, ImageType to, const KeyFiles& keys,
                                          const std::optional<fs::path>& output) {
  std::vector<std::string> argv{ORVEL_REENCRYPTOR, "--input", image.path.string()};
  for (auto& arg : KeyArguments("input", image.plan.type, image.keys)) argv.push_back(arg);
  for (auto& arg : KeyArguments("output", to, keys)) argv.push_back(arg);
  if (output) argv.insert(argv.end(), {"--output", output->string()});
  return argv;
}

// Takes path, type and keys apart from any Image, since a converted file no longer fits the type
// and keys its Image records. The status is left for the caller to check.
testimage::ProcessResult Info(const fs::path& path, ImageType type, const KeyFiles& keys) {
  std::vector<std::string> argv{ORVEL_INFO, "--input", path.string(), "--type", testimage::TypeName(type)};
  if (type != ImageType::kPlain) argv.insert(argv.end(), {"--otp", keys.otp.string()});
  if (type == ImageType::kUsb) argv.insert(argv.end(), {"--seeprom", keys.seeprom.string()});
  return RunProgram(argv);
}

// A failure prints the last 200 characters of the output at most; the minimum keeps the start
// position from wrapping below zero when the output is shorter.
void ExpectDone(const testimage::ProcessResult& run) {
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The last progress line shows the whole copied, then the line ends.
  EXPECT_TRUE(run.out.ends_with(" GB [100.00%]\r\nDone!\n"))
      << run.out.substr(run.out.size() - std::min<size_t>(run.out.size(), 200));
}

// Lengths are in bytes, so sizes kept as powers of two are expanded here: a log2 size of 13
// becomes 8192. Headers and metadata are entered as encrypted, while file data carries the flag of
// its own unit.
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
    // Units the builder did not write are left out, since the device holds no data of theirs to
    // compare.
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
  // Callers rely on this order: they take the last entry as the highest block in use, and split
  // the list at a device block to tell what was written before a failure.
  std::sort(blocks.begin(), blocks.end(), [](auto& a, auto& b) { return a.device_block < b.device_block; });
  return blocks;
}

// The geometry is the input image's even when path names a converted file. The sector count enters
// the IV, so both files have to be read with the same one.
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

void ExpectSameBlocks(const std::vector<Bytes>& actual, const std::vector<Bytes>& expected,
                      const std::vector<UsedBlock>& blocks, const std::string& what) {
  // Checked first because the loop indexes both vectors by the position in blocks; all three have
  // to come from the same list.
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
  // Throwing ends the test with the path in the message, before the empty result could be
  // dereferenced.
  if (!volume) throw std::runtime_error("cannot open " + path.string());
  return *volume;
}

void ExpectFilesRead(const fs::path& path, ImageType type, const KeyFiles& keys, const testimage::Image& image,
                     const std::string& skipped) {
  auto volume = OpenWithKeys(path, type, keys);
  for (const auto& entry : image.entries) {
    if (entry.kind != testimage::EntryKind::kFile || !entry.resolvable) continue;
    // The prefix is plain text, so "/quota" leaves out the files of /quota4k and /quota8k alike.
    // The test for empty is needed because every path starts with the empty string, and then no
    // file would be checked.
    if (!skipped.empty() && entry.path.starts_with(skipped)) continue;
    EXPECT_EQ(ReadFile(*volume, entry.path), entry.Contents()) << entry.path;
  }
}

void WriteExpectedImage(const fs::path& path, const std::optional<fs::path>& base, const testimage::Image& image,
                        const KeyFiles& keys, const std::vector<UsedBlock>& blocks,
                        const std::vector<Bytes>& plaintexts) {
  // The starting content decides what unused blocks must hold: what the input held there for a
  // conversion in place, zeros for a new file.
  if (base) {
    testimage::SparseCopy(*base, path);
  } else {
    { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
    fs::resize_file(path, uint64_t{image.plan.device_blocks} << 12);
  }
  testimage::BlockWriter writer(path, keys.image_key, image.plan.log2_sector_size, image.sectors_count);
  for (size_t i = 0; i < blocks.size(); ++i)
    writer.WriteDataBlock(blocks[i].device_block, blocks[i].iv_value, plaintexts[i], blocks[i].encrypted);
}

void ExpectSameImage(const fs::path& actual, const fs::path& expected, const std::string& what) {
  // The byte offset shifted by 12 names the device block: byte 0x6064 lies in block 6.
  if (const auto at = testimage::FirstDifferentByte(actual, expected)) {
    ADD_FAILURE() << what << ": differs from the image converted block by block at byte " << *at << " (block "
                  << (*at >> 12) << "); lengths " << fs::file_size(actual) << " and " << fs::file_size(expected);
  }
}

}  // namespace reencryptor_test
