// orvel-reencryptor stopped by a signal, as a user stops it: while it walks the volume nothing
// is written and a file it created is removed; while it writes to a file that was there it
// finishes the blocks in flight and says how many were written, each block left either as it
// was or converted whole; once it writes in place it does not stop before the image is
// converted whole. Whatever the phase, it then ends by the signal, as it would uncaught.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sample_volume.h"
#include "support/sparse_files.h"
#include "tools/reencryptor_fixture.h"

namespace {

using namespace reencryptor_test;

// A "plain" volume holding 512 MiB of zeros that take no space, a walk and a copy long enough
// to be stopped in the middle, and a hundred small files.
SampleVolume BuildLongVolume(const fs::path& dir) {
  testimage::VolumePlan plan{.type = ImageType::kPlain, .device_blocks = 0x30000};
  auto zeros = testimage::FileEntry("zeros.bin", 512u << 20, 0, 4);
  zeros.zero_contents = true;
  std::vector<testimage::EntryPlan> small;
  for (int i = 100; i < 200; ++i) small.push_back(testimage::FileEntry("small" + std::to_string(i), 50, i, 0));
  plan.root_directory.entries = {testimage::FileEntry("first.txt", 20000, 1), zeros,
                                 testimage::DirectoryEntry("small", small)};
  return testimage::BuildSampleVolume(plan, dir);
}

// How many of the blocks of the "plain" volume `image` hold their plaintext under `keys` at
// `path`; fails for a block that holds neither that nor what it held before: the plaintext
// in place, zeros in an output file.
size_t ConvertedBlocks(const fs::path& path, bool in_place, const testimage::Image& image, const KeyFiles& keys,
                       const std::vector<UsedBlock>& blocks) {
  // Blocks never written read as zeros, also past the end of a file that stopped short.
  if (fs::file_size(path) < fs::file_size(image.path)) fs::resize_file(path, fs::file_size(image.path));
  testimage::BlockWriter now(path, std::nullopt, image.plan.log2_sector_size, image.sectors_count);
  testimage::BlockWriter input(image.path, std::nullopt, image.plan.log2_sector_size, image.sectors_count);
  // A block in holes of both files is zeros in both, as it was: hundreds of MiB not read.
  auto regions = testimage::DataRegions(path);
  const auto input_regions = testimage::DataRegions(image.path);
  regions.insert(regions.end(), input_regions.begin(), input_regions.end());
  auto in_holes = [&](const UsedBlock& block) {
    const uint64_t begin = uint64_t{block.device_block} << 12, end = begin + block.length;
    return std::none_of(regions.begin(), regions.end(), [&](const auto& region) {
      return region.first < end && begin < region.second;
    });
  };
  size_t converted = 0;
  for (const auto& block : blocks) {
    if (in_holes(block)) continue;
    auto stored = now.ReadBlock(block.device_block, block.length, block.iv_value, false);
    const auto plaintext = input.ReadBlock(block.device_block, block.length, block.iv_value, false);
    if (stored == (in_place ? plaintext : Bytes(stored.size()))) continue;
    testimage::DecryptCbc(*keys.image_key,
                          testimage::MakeBlockIv(static_cast<uint32_t>(stored.size()), block.iv_value,
                                                 image.sectors_count, image.plan.log2_sector_size),
                          stored);
    EXPECT_EQ(stored, plaintext) << block.what << " is neither as it was nor converted";
    ++converted;
  }
  return converted;
}

TEST(ReencryptInterruption, StopsWhereItSafelyCanAndEndsByTheSignal) {
  testimage::TempDir dir;
  const auto volume = BuildLongVolume(dir.path());
  const auto blocks = BlocksInUse(volume);
  const KeyFiles keys = testimage::WriteKeyFiles(dir.path(), ImageType::kMlc, 30, "new_");
  enum class Output { kInPlace, kNewFile, kExistingFile };
  struct Sent {
    int signal;
    std::string name;
  };
  struct Case {
    const char* what;
    Output output;
    // What the tool prints as the phase begins. Walking and copying 512 MiB take far longer
    // than the test takes to answer, so the signal finds the tool in the phase.
    const char* marker;
    // The first is sent alone; once a conversion writing in place has answered it, the others
    // follow at once, as an impatient user's do. The first decides how the run ends.
    std::vector<Sent> signals;
    bool terminal_closes = false;  // its standard output goes away with the signal
  } cases[] = {
      {"in place, while walking", Output::kInPlace, "Exploring:", {{SIGINT, "SIGINT"}}},
      {"in place, while walking, a signal of the user", Output::kInPlace, "Exploring:", {{SIGUSR1, "SIGUSR1"}}},
      {"in place, while writing", Output::kInPlace, "Reencrypting:",
       {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}},
      {"in place, while writing, its terminal closing", Output::kInPlace, "Reencrypting:",
       {{SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}}, true},
      {"in place, while writing, first a signal that dumps core, then every other kind", Output::kInPlace,
       "Reencrypting:",
       {{SIGQUIT, "SIGQUIT"}, {SIGUSR1, "SIGUSR1"}, {SIGXCPU, "SIGXCPU"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"},
        {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGXFSZ, "SIGXFSZ"}, {SIGPOLL, "SIGPOLL"}, {SIGPWR, "SIGPWR"},
        {SIGSTKFLT, "SIGSTKFLT"}, {SIGRTMIN, "SIGRTMIN"}, {SIGRTMIN + 1, "SIGRTMIN+1"}, {SIGRTMAX - 1, "SIGRTMAX-1"},
        {SIGRTMAX, "SIGRTMAX"}}},
      {"to a new file, while walking", Output::kNewFile, "Exploring:", {{SIGHUP, "SIGHUP"}}},
      {"to a new file, while walking, a real-time signal", Output::kNewFile, "Exploring:", {{SIGRTMAX, "SIGRTMAX"}}},
      {"to a new file, while writing", Output::kNewFile, "Reencrypting:", {{SIGINT, "SIGINT"}}},
      {"to an existing file, while writing", Output::kExistingFile, "Reencrypting:", {{SIGTERM, "SIGTERM"}}},
  };
  const std::string finishing = ": finishing the conversion first, since an image converted in part opens "
                                "under neither key";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testimage::Image image = volume.image;
    image.path = dir.path() / "work.bin";
    testimage::SparseCopy(volume.image.path, image.path);
    const fs::path output = dir.path() / "output.bin";
    fs::remove(output);
    if (c.output == Output::kExistingFile) std::ofstream{output};
    testimage::RunningProgram tool(
        ReencryptCommand(image, ImageType::kMlc, keys,
                         c.output == Output::kInPlace ? std::nullopt : std::optional<fs::path>(output)));
    ASSERT_TRUE(tool.WaitForOutput(c.marker));
    if (c.terminal_closes) tool.CloseOutput();
    const Sent& first = c.signals.front();
    tool.Signal(first.signal);
    const bool writing = std::string(c.marker) == "Reencrypting:";
    const bool in_place = c.output == Output::kInPlace;
    if (in_place && writing) {
      ASSERT_TRUE(tool.WaitForError("Got " + first.name + finishing));
      for (const auto& again : c.signals) {
        if (&again != &first) tool.Signal(again.signal);
      }
    }
    const auto run = tool.Finish();
    // Ended by the first signal: killed by it, or for one that dumps core, status 128 + its
    // number; the test harness tells both the same way.
    EXPECT_EQ(run.status, 128 + first.signal) << run.err;
    if (in_place && writing) {
      // Each signal is answered at once, the first before the others, these in the order the
      // threads take them; none stops it, and the image is converted whole.
      std::vector<std::string> lines, expected;
      std::istringstream err(run.err);
      for (std::string line; std::getline(err, line);) lines.push_back(line);
      for (const auto& sent : c.signals) expected.push_back("Got " + sent.name + finishing);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front(), expected.front());
      std::sort(lines.begin(), lines.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(lines, expected) << run.err;
      EXPECT_EQ(run.err.back(), '\n');
      if (!c.terminal_closes) {
        EXPECT_NE(run.out.find("Done!\n"), std::string::npos);
      }
      EXPECT_EQ(ConvertedBlocks(image.path, true, volume.image, keys, blocks), blocks.size());
      ExpectFilesRead(image.path, ImageType::kMlc, keys, volume.image);
      continue;
    }
    const std::string interrupted = "Error: Interrupted by " + first.name + "\n";
    // Nothing written to the input but by a conversion in place that had begun writing.
    ExpectSameImage(image.path, volume.image.path, "the input");
    if (!writing) {
      EXPECT_EQ(run.out.find("Reencrypting"), std::string::npos);
    }
    if (c.output == Output::kNewFile) {
      EXPECT_FALSE(fs::exists(output));
    }
    if (!writing || c.output == Output::kNewFile) {
      EXPECT_EQ(run.err, interrupted);
      continue;
    }
    // Writing into a file that was there: how far, and every block whole.
    std::smatch counts;
    const std::regex how_far(interrupted + "Error: the output file " + output.string() +
                             " is incomplete: (\\d+) of (\\d+) blocks were written\n");
    ASSERT_TRUE(std::regex_match(run.err, counts, how_far)) << run.err;
    const size_t written = std::stoul(counts[1]);
    EXPECT_EQ(std::stoul(counts[2]), blocks.size());
    EXPECT_LT(written, blocks.size());
    EXPECT_EQ(ConvertedBlocks(output, false, volume.image, keys, blocks), written);
  }
}

}  // namespace
