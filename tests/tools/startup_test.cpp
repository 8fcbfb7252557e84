// What all three programs do before their own work, as users start them: from launchers that
// close standard descriptors, with mistyped command lines, and pointed at files of every kind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/fuse_mount.h"
#include "support/process.h"
#include "support/sample_volume.h"
#include "tools/reencryptor_fixture.h"

namespace {

using namespace reencryptor_test;
using testimage::BackgroundMount;
using testimage::FuseMount;
using testimage::RunProgram;
using testimage::RunShell;
using testimage::ShellQuote;

const std::string kHint = "Use --help to display program options\n";

// A command line for a shell; the words in `raw` go as they are (process substitutions).
std::string ShellLine(const std::vector<std::string>& argv, const std::set<std::string>& raw = {}) {
  std::string line;
  for (const auto& word : argv) line += (raw.count(word) ? word : ShellQuote(word)) + " ";
  return line;
}

struct Program {
  std::string name;
  std::vector<std::string> argv;
};

// Each program over the image with a "usb" image's key files: orvel-reencryptor converts in
// place to "plain", orvel-fuse mounts in the background. argv[3] is the first word after the
// image (for orvel-fuse, after the mount point).
std::vector<Program> Programs(const std::string& image, const std::string& otp, const std::string& seeprom,
                              const std::string& mount_point) {
  return {
      {"orvel-info", {ORVEL_INFO, "--input", image, "--otp", otp, "--seeprom", seeprom}},
      {"orvel-reencryptor",
       {ORVEL_REENCRYPTOR, "--input", image, "--input-otp", otp, "--input-seeprom", seeprom, "--output-type", "plain"}},
      {"orvel-fuse", {ORVEL_FUSE, image, mount_point, "--otp", otp, "--seeprom", seeprom}},
  };
}

// A program that hangs is killed, should it ignore the first signal.
testimage::ProcessResult RunWithin20Seconds(const std::vector<std::string>& argv) {
  std::vector<std::string> limited{"timeout", "-k", "5", "20"};
  limited.insert(limited.end(), argv.begin(), argv.end());
  return RunProgram(limited);
}

std::string FileText(const testimage::Image& image, const std::string& path) {
  const auto contents = image.FindEntry(path).Contents();
  return std::string(contents.begin(), contents.end());
}

// A launcher that closes a descriptor: the program must not open an image onto it, where the
// progress lines would be written into the image, or a daemon's /dev/null put over it.
TEST(ToolStartup, ClosedStandardDescriptorNeverBecomesAFileOfTheRun) {
  const struct {
    int fd;
    const char* redirect;
  } closed[] = {{0, "<&-"}, {1, ">&-"}, {2, "2>&-"}};
  for (const auto& c : closed) {
    SCOPED_TRACE(c.redirect);
    testimage::TempDir dir;
    auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
    const auto& image = volume.image;
    const std::string report = testimage::ExpectedInfoReport(volume);
    const auto programs = Programs(image.path.string(), image.keys.otp.string(), image.keys.seeprom.string(),
                                   (dir.path() / "mnt").string());

    auto info = RunShell(ShellLine(programs[0].argv) + c.redirect);
    EXPECT_EQ(info.status, 0) << info.err;
    if (c.fd != 1) {
      EXPECT_EQ(info.out, report);
    }
    if (c.fd != 2) {
      EXPECT_EQ(info.err, "");
    }

    if (FuseMount::Available()) {
      BackgroundMount mount({"/bin/sh", "-c", ShellLine(programs[2].argv) + c.redirect}, dir.path() / "mnt");
      EXPECT_EQ(mount.started().status, 0) << mount.started().err;
      EXPECT_TRUE(mount.ok());
      auto read = RunShell("cat " + ShellQuote((dir.path() / "mnt" / "README.md").string()));
      EXPECT_EQ(read.status, 0) << read.err;
      EXPECT_EQ(read.out, FileText(image, "/README.md"));
    }

    const KeyFiles keys = testimage::WriteKeyFiles(dir.path(), ImageType::kMlc, 40, "new_");
    auto converted = RunShell(ShellLine(ReencryptCommand(image, ImageType::kMlc, keys, std::nullopt)) + c.redirect);
    EXPECT_EQ(converted.status, 0) << converted.err;
    if (c.fd != 1) {
      EXPECT_TRUE(converted.out.ends_with("Done!\n"));
    }
    if (c.fd != 2) {
      EXPECT_EQ(converted.err, "");
    }
    const auto after = Info(image.path, ImageType::kMlc, keys);
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, report);
    ExpectFilesRead(image.path, ImageType::kMlc, keys, image);
    EXPECT_NE(RunShell("grep -q -a Exploring " + ShellQuote(image.path.string())).status, 0);
  }
}

// The forgotten --output: the word would be ignored and the image converted in place.
TEST(ToolStartup, WordThatBelongsToNoOptionIsRefusedBeforeAnythingIsOpened) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
  const auto& image = volume.image;
  const auto blocks = BlocksInUse(volume);
  const auto stored = StoredBlocks(image.path, image, blocks);
  const std::string stray = (dir.path() / "new.img").string();
  for (auto& program : Programs(image.path.string(), image.keys.otp.string(), image.keys.seeprom.string(),
                                (dir.path() / "mnt").string())) {
    SCOPED_TRACE(program.name);
    program.argv.insert(program.argv.begin() + 3, stray);
    const auto run = RunProgram(program.argv);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: unexpected argument '" + stray + "'\n" + (program.name == "orvel-fuse" ? "" : kHint));
    EXPECT_FALSE(std::filesystem::exists(stray));
  }
  ExpectSameBlocks(StoredBlocks(image.path, image, blocks), stored, blocks, "the image");
  // Help is given all the same.
  for (const char* tool : {ORVEL_INFO, ORVEL_REENCRYPTOR}) {
    const auto help = RunProgram({tool, "--help", stray});
    EXPECT_EQ(help.status, 0) << tool;
    EXPECT_TRUE(help.out.starts_with("usage: ")) << help.out;
  }
}

// A FIFO would hold every program in open(2) for ever; a character device is no image either.
// A key file may be a pipe, but one that nobody writes ends at once, and is short.
TEST(ToolStartup, ImagesAndKeyFilesOfTheWrongKindAreRefusedAtOnce) {
  testimage::TempDir dir;
  auto image = testimage::BuildImage({.type = ImageType::kUsb}, dir.path());
  const std::string img = image.path.string(), otp = image.keys.otp.string();
  const std::string fifo = (dir.path() / "fifo").string(), directory = dir.path().string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string image, otp, error;
  } cases[] = {
      {fifo, otp, fifo + " is neither a regular file nor a block device"},
      {"/dev/zero", otp, "/dev/zero is neither a regular file nor a block device"},
      {img, fifo, "3OTP: key flle too small (expected: 1024, actual: 0)"},
      {img, "/dev/zero", "3OTP: /dev/zero is neither a regular file nor a pipe"},
      {img, directory, "3OTP: " + directory + " is neither a regular file nor a pipe"},
  };
  for (const auto& c : cases) {
    for (const auto& program :
         Programs(c.image, c.otp, image.keys.seeprom.string(), (dir.path() / "mnt").string())) {
      SCOPED_TRACE(program.name + " " + c.image + " " + c.otp);
      const auto run = RunWithin20Seconds(program.argv);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "Error: " + c.error + "\n");
    }
  }
}

// A key file from a pipe whose writer says nothing waits for it, as a pipe does; a signal then
// still ends the program.
TEST(ToolStartup, SignalEndsTheWaitForAKeyFileThatIsASilentPipe) {
  testimage::TempDir dir;
  auto image = testimage::BuildImage({.type = ImageType::kUsb}, dir.path());
  const std::string fifo = (dir.path() / "otp.fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& program :
       Programs(image.path.string(), fifo, image.keys.seeprom.string(), (dir.path() / "mnt").string())) {
    SCOPED_TRACE(program.name);
    // timeout sends SIGTERM after a second and gives 124 when that ended the program, 137 when
    // SIGKILL had to.
    const auto run = RunShell("sleep 30 >" + ShellQuote(fifo) + " & writer=$!; timeout -k 5 1 " +
                              ShellLine(program.argv, {}) + "; status=$?; kill $writer; exit $status");
    EXPECT_EQ(run.status, 124) << run.err;
  }
}

// bash's <(...) names a pipe that another process writes.
TEST(ToolStartup, KeyFilesGivenAsPipesAreRead) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
  const auto& image = volume.image;
  const std::string report = testimage::ExpectedInfoReport(volume);
  const std::string otp = "<(cat " + ShellQuote(image.keys.otp.string()) + ")",
                    seeprom = "<(cat " + ShellQuote(image.keys.seeprom.string()) + ")";
  const fs::path mount_point = dir.path() / "mnt", copy = dir.path() / "copy.img";
  auto programs = Programs(image.path.string(), otp, seeprom, mount_point.string());
  auto bash = [&](std::vector<std::string> argv) {
    return std::vector<std::string>{"/bin/bash", "-c", ShellLine(argv, {otp, seeprom})};
  };

  auto info = RunProgram(bash(programs[0].argv));
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out, report);

  if (FuseMount::Available()) {
    BackgroundMount mount(bash(programs[2].argv), mount_point);
    EXPECT_EQ(mount.started().status, 0) << mount.started().err;
    EXPECT_TRUE(mount.ok());
    EXPECT_EQ(RunShell("cat " + ShellQuote((mount_point / "README.md").string())).out, FileText(image, "/README.md"));
  }

  programs[1].argv.insert(programs[1].argv.end(), {"--output", copy.string()});
  ExpectDone(RunProgram(bash(programs[1].argv)));
  EXPECT_EQ(Info(copy, ImageType::kPlain, {}).out, report);
}

}  // namespace
