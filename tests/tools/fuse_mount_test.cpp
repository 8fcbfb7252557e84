// orvel-fuse mounted for real and read with ordinary tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "support/fuse_mount.h"
#include "support/process.h"
#include "support/sample_volume.h"

namespace {

using testimage::EntryKind;
using testimage::FuseMount;
using testimage::ImageType;
using testimage::RunShell;
using testimage::ShellQuote;

std::vector<std::string> KeyArguments(const testimage::Image& image) {
  std::vector<std::string> args{"--type", testimage::TypeName(image.plan.type)};
  if (image.plan.type != ImageType::kPlain) args.insert(args.end(), {"--otp", image.keys.otp.string()});
  if (image.plan.type == ImageType::kUsb) args.insert(args.end(), {"--seeprom", image.keys.seeprom.string()});
  return args;
}

// Entries a mount shows: every one its path reaches, shadow directories aside.
std::vector<const testimage::EntryInfo*> VisibleEntries(const testimage::Image& image) {
  std::vector<const testimage::EntryInfo*> entries;
  for (const auto& entry : image.entries) {
    if (entry.resolvable) entries.push_back(&entry);
  }
  return entries;
}

// Compares with cmp every file a mount shows, as `root` holds it (a mount, an extracted
// archive), with what the builder wrote; `skipped` paths aside. The bytes compared.
uint64_t ExpectFilesAsBuilt(const std::string& root, const testimage::Image& image, const std::filesystem::path& dir,
                            const std::function<bool(const std::string&)>& skipped = {}) {
  const auto expected = dir / "expected";
  uint64_t bytes = 0;
  for (const auto* entry : VisibleEntries(image)) {
    if (entry->kind != EntryKind::kFile || (skipped && skipped(entry->path))) continue;
    const auto contents = entry->Contents();
    std::ofstream(expected, std::ios::binary)
        .write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
    auto compared = RunShell("cmp " + ShellQuote(root + entry->path) + " " + ShellQuote(expected.string()));
    EXPECT_EQ(compared.status, 0) << entry->path << compared.out << compared.err;
    bytes += contents.size();
  }
  return bytes;
}

// The lines find printed, one path a line.
std::set<std::string> FoundPaths(const std::string& out) {
  std::set<std::string> paths;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) paths.insert(line);
  return paths;
}

class FuseMountTest : public ::testing::TestWithParam<ImageType> {
 protected:
  void SetUp() override {
    if (!FuseMount::Available()) GTEST_SKIP() << "/dev/fuse is missing: FUSE mounts cannot be tested here";
  }
};

TEST_P(FuseMountTest, TreeModesSizesAndContentsAsTheBuilderWroteThem) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(GetParam()), dir.path());
  const auto& image = volume.image;
  FuseMount mount(ORVEL_FUSE, image.path, dir.path(), KeyArguments(image));
  ASSERT_TRUE(mount.ok()) << mount.Errors();
  const std::string root = mount.path().string();

  // The tree as find lists it.
  auto found = RunShell("cd " + ShellQuote(root) + " && find . -mindepth 1 | sort");
  ASSERT_EQ(found.status, 0) << found.err;
  std::set<std::string> expected_paths;
  for (const auto* entry : VisibleEntries(image)) expected_paths.insert("." + entry->path);
  EXPECT_EQ(FoundPaths(found.out), expected_paths);

  for (const auto* entry : VisibleEntries(image)) {
    const std::string path = root + entry->path;
    auto stat = RunShell("stat -c '%f %h %s %b' " + ShellQuote(path));
    ASSERT_EQ(stat.status, 0) << entry->path << stat.err;
    std::string expected;
    switch (entry->kind) {
      case EntryKind::kLink:
        expected = "a1ff 1 0 0\n";
        break;
      case EntryKind::kDirectory:
      case EntryKind::kQuota:
        expected = "41ed " + std::to_string(image.directories.at(entry->directory).listing.size() + 2) + " 0 0\n";
        break;
      case EntryKind::kFile:
        // Its bytes in 512-byte units, which archivers and disk-usage tools believe.
        expected = "8124 1 " + std::to_string(entry->size) + " " + std::to_string((entry->size + 511) / 512) + "\n";
        break;
    }
    EXPECT_EQ(stat.out, expected) << entry->path;
  }
  ExpectFilesAsBuilt(root, image, dir.path());

  auto root_stat = RunShell("stat -c '%f %h' " + ShellQuote(root));
  EXPECT_EQ(root_stat.out, "41ed " + std::to_string(image.FindDirectory("/").listing.size() + 2) + "\n");

  // Names resolve in any letter case; links cannot be followed; nothing opens for writing.
  auto readme = image.FindEntry("/README.md").Contents();
  EXPECT_EQ(RunShell("cat " + ShellQuote(root + "/readme.MD")).out, std::string(readme.begin(), readme.end()));
  EXPECT_NE(RunShell("readlink " + ShellQuote(root + "/shortcut")).status, 0);
  auto written = RunShell("echo x >> " + ShellQuote(root + "/README.md"));
  EXPECT_NE(written.status, 0);
  EXPECT_NE(written.err.find("Read-only file system"), std::string::npos) << written.err;
  EXPECT_NE(RunShell("ls " + ShellQuote(root + "/missing")).status, 0);
}

// GNU tar takes a file without blocks for one hole and stores none of its bytes; du counts
// blocks. Both see every file's bytes.
TEST_P(FuseMountTest, SparseArchiveAndDiskUsageSeeEveryFilesBytes) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(GetParam()), dir.path());
  const auto& image = volume.image;
  FuseMount mount(ORVEL_FUSE, image.path, dir.path(), KeyArguments(image));
  ASSERT_TRUE(mount.ok()) << mount.Errors();
  const std::string root = ShellQuote(mount.path().string()), archive = ShellQuote((dir.path() / "a.tar").string()),
                    out = (dir.path() / "out").string();
  std::filesystem::create_directories(out);
  // The link cannot be followed, so it cannot be archived.
  auto archived = RunShell("tar -cSf " + archive + " --exclude=./shortcut -C " + root + " . && tar -xf " + archive +
                           " -C " + ShellQuote(out));
  ASSERT_EQ(archived.status, 0) << archived.err;
  const uint64_t bytes = ExpectFilesAsBuilt(out, image, dir.path());
  auto usage = RunShell("du -s -B1 " + root + " | cut -f1");
  EXPECT_GE(std::stoull(usage.out), bytes) << usage.err;
  EXPECT_EQ(RunShell("stat -c %o " + ShellQuote(mount.path().string() + "/README.md")).out, "131072\n");
}

INSTANTIATE_TEST_SUITE_P(AllTypes, FuseMountTest, ::testing::Values(ImageType::kUsb, ImageType::kMlc, ImageType::kPlain),
                         [](const auto& param_info) { return std::string(testimage::TypeName(param_info.param)); });

}  // namespace

namespace {

class FuseMountFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FuseMount::Available()) GTEST_SKIP() << "/dev/fuse is missing: FUSE mounts cannot be tested here";
  }
};

TEST_F(FuseMountFaults, ADamagedBlockFailsTheReadInsteadOfEndingTheFile) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
  auto& image = volume.image;
  // A unit far from the file's start, so that reading the start does not reach it.
  const auto& file = image.FindEntry("/groups.bin");
  const auto damaged = std::find_if(file.units.begin(), file.units.end(),
                                    [](const auto& unit) { return unit.file_offset >= (1u << 20); });
  ASSERT_NE(damaged, file.units.end());
  image.FlipStoredByte(damaged->location.device_block, 100);
  auto contents = file.Contents();
  std::ofstream(dir.path() / "head", std::ios::binary).write(reinterpret_cast<const char*>(contents.data()), 65536);
  FuseMount mount(ORVEL_FUSE, image.path, dir.path(), KeyArguments(image));
  ASSERT_TRUE(mount.ok()) << mount.Errors();
  const std::string path = ShellQuote(mount.path().string() + "/groups.bin");

  auto whole = RunShell("cat " + path + " > /dev/null");
  EXPECT_NE(whole.status, 0);
  EXPECT_NE(whole.err.find("Input/output error"), std::string::npos) << whole.err;
  // What lies before the damage still reads; reads at and past the end deliver nothing.
  auto head = RunShell("head -c 65536 " + path + " | cmp - " + ShellQuote((dir.path() / "head").string()));
  EXPECT_EQ(head.status, 0) << head.out << head.err;
  auto past_end = RunShell("dd if=" + path + " bs=4096 skip=1000 count=1 status=none | wc -c");
  EXPECT_EQ(past_end.out, "0\n");
}

// /Docs/deeper's record names /Docs (its own directory) or the root (an ancestor): the tree
// would go on for ever. find lists the name, reports the error of entering it and ends; the
// rest of the tree lists and reads.
TEST_F(FuseMountFaults, DirectoryEnteredTwiceOnAPathIsAnErrorAndFindEnds) {
  for (const char* target : {"/Docs", "/"}) {
    SCOPED_TRACE(target);
    testimage::TempDir dir;
    auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
    auto& image = volume.image;
    image.PointRecordAt(image.FindEntry("/Docs/deeper"), image.FindDirectory(target));
    FuseMount mount(ORVEL_FUSE, image.path, dir.path(), KeyArguments(image));
    ASSERT_TRUE(mount.ok()) << mount.Errors();
    const std::string root = mount.path().string();

    auto found = RunShell("cd " + ShellQuote(root) + " && LC_ALL=C timeout 60 find . -mindepth 1");
    EXPECT_EQ(found.status, 1) << found.err;
    EXPECT_EQ(found.err, "find: './Docs/deeper': Input/output error\n");
    std::set<std::string> expected_paths;
    for (const auto* entry : VisibleEntries(image)) {
      if (entry->path.rfind("/Docs/deeper/", 0) != 0) expected_paths.insert("." + entry->path);
    }
    EXPECT_EQ(FoundPaths(found.out), expected_paths);

    EXPECT_EQ(RunShell("LC_ALL=C ls " + ShellQuote(root + "/Docs")).out, "Report.PDF\ndeeper\n");
    auto report = image.FindEntry("/Docs/Report.PDF").Contents();
    EXPECT_EQ(RunShell("cat " + ShellQuote(root + "/Docs/Report.PDF")).out, std::string(report.begin(), report.end()));
  }
}

// An image cut short inside the first child quota's header: both child quotas lie past the
// cut. The root lists every name; the two quotas alone fail, and the rest of the tree reads.
TEST_F(FuseMountFaults, EntriesPastTheEndOfACutImageListAndFailAlone) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
  const auto& image = volume.image;
  std::filesystem::resize_file(image.path, (uint64_t{image.quotas.at(1).first_block} << 12) + 100);
  FuseMount mount(ORVEL_FUSE, image.path, dir.path(), KeyArguments(image));
  ASSERT_TRUE(mount.ok()) << mount.Errors();
  const std::string root = mount.path().string();

  auto past_the_cut = [](const std::string& path) {
    return path.starts_with("/quota4k/") || path.starts_with("/quota8k/");
  };
  std::set<std::string> names, listed_by_find;
  for (const auto* entry : VisibleEntries(image)) {
    if (entry->path.find('/', 1) == std::string::npos) names.insert(entry->path.substr(1));
    if (!past_the_cut(entry->path)) listed_by_find.insert("." + entry->path);
  }
  auto listed = RunShell("LC_ALL=C ls " + ShellQuote(root));
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(FoundPaths(listed.out), names);
  auto found = RunShell("cd " + ShellQuote(root) + " && LC_ALL=C find . -mindepth 1");
  EXPECT_EQ(found.err,
            "find: './quota4k': Input/output error\n"
            "find: './quota8k': Input/output error\n");
  EXPECT_EQ(FoundPaths(found.out), listed_by_find);
  ExpectFilesAsBuilt(root, image, dir.path(), past_the_cut);
}

// The kernel does not release the files still open when a session ends: the mount frees them
// itself and ends clean (the sanitizer builds fail a mount that leaves them behind).
TEST_F(FuseMountFaults, SessionEndingWithFilesOpenEndsClean) {
  for (const bool lazy_unmount : {false, true}) {
    SCOPED_TRACE(lazy_unmount ? "lazy unmount" : "SIGTERM");
    testimage::TempDir dir;
    auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
    FuseMount mount(ORVEL_FUSE, volume.image.path, dir.path(), KeyArguments(volume.image));
    ASSERT_TRUE(mount.ok()) << mount.Errors();
    std::vector<int> files;
    for (const char* name : {"/README.md", "/units.bin", "/indirect.bin"}) {
      const int fd = open((mount.path().string() + name).c_str(), O_RDONLY);
      ASSERT_GE(fd, 0) << name;
      char some[4096];
      EXPECT_GT(read(fd, some, sizeof(some)), 0) << name;
      files.push_back(fd);
    }
    int status;
    if (lazy_unmount) {
      EXPECT_EQ(testimage::RunProgram({"fusermount", "-u", "-z", mount.path().string()}).status, 0);
      for (int fd : files) close(fd);
      status = mount.WaitForEnd();
    } else {
      status = mount.StopWith(SIGTERM);
      for (int fd : files) close(fd);
    }
    EXPECT_EQ(status, 0) << mount.Errors();
  }
}

TEST_F(FuseMountFaults, NamesTheKernelCannotTakeAreSkipped) {
  testimage::TempDir dir;
  testimage::VolumePlan plan{.type = ImageType::kMlc};
  plan.root_directory.entries = {testimage::FileEntry("", 1, 1), testimage::FileEntry(".", 2, 2),
                                 testimage::FileEntry("..", 3, 3), testimage::FileEntry("kept", 4, 4)};
  auto image = testimage::BuildImage(plan, dir.path());
  FuseMount mount(ORVEL_FUSE, image.path, dir.path(), KeyArguments(image));
  ASSERT_TRUE(mount.ok()) << mount.Errors();
  auto listed = RunShell("ls -a " + ShellQuote(mount.path().string()));
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, ".\n..\nkept\n");
}

TEST_F(FuseMountFaults, ParallelReadsOfSeveralFilesDeliverTheirOwnBytes) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
  const auto& image = volume.image;
  FuseMount mount(ORVEL_FUSE, image.path, dir.path(), KeyArguments(image));
  ASSERT_TRUE(mount.ok()) << mount.Errors();
  std::vector<std::string> commands;
  for (const char* name : {"/units.bin", "/groups.bin", "/indirect.bin", "/plain.bin"}) {
    auto contents = image.FindEntry(name).Contents();
    const auto expected = dir.path() / ("expected" + std::string(name).substr(1));
    std::ofstream(expected, std::ios::binary)
        .write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
    // Each file twice at once, so that reads of one open file and of several interleave.
    for (int copy = 0; copy < 2; ++copy)
      commands.push_back("cmp " + ShellQuote(mount.path().string() + name) + " " + ShellQuote(expected.string()));
  }
  auto result = testimage::RunShellAtOnce(commands);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
}

TEST_F(FuseMountFaults, MountIsReadOnlyInTheMountTableAndEveryChangeIsRefused) {
  testimage::TempDir dir;
  testimage::VolumePlan plan{.type = ImageType::kPlain};
  plan.root_directory.entries = {testimage::FileEntry("f", 10, 1)};
  auto image = testimage::BuildImage(plan, dir.path());
  FuseMount mount(ORVEL_FUSE, image.path, dir.path(), KeyArguments(image));
  ASSERT_TRUE(mount.ok()) << mount.Errors();
  std::ifstream table("/proc/mounts");
  std::string options;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string device, path;
    fields >> device >> path;
    if (path == mount.path().string()) fields >> options >> options;
  }
  EXPECT_TRUE(("," + options + ",").find(",ro,") != std::string::npos) << options;
  const std::string root = ShellQuote(mount.path().string()), file = ShellQuote(mount.path().string() + "/f");
  for (const std::string& change :
       {"mkdir " + root + "/d", "touch " + root + "/new", "rm " + file, "mv " + file + " " + root + "/g",
        "ln -s f " + root + "/link", "chmod 600 " + file}) {
    auto changed = RunShell(change);
    EXPECT_NE(changed.status, 0) << change;
    EXPECT_NE(changed.err.find("Read-only file system"), std::string::npos) << change << ": " << changed.err;
  }
}

// The kernel's readahead window of a mount, in KiB, from the mount's backing device.
std::string ReadaheadOf(const FuseMount& mount) {
  struct stat st {};
  if (stat(mount.path().c_str(), &st) != 0) return "no mount";
  std::ifstream setting("/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                        "/read_ahead_kb");
  std::string kib;
  setting >> kib;
  return kib;
}

TEST_F(FuseMountFaults, ReadaheadIsWidenedUnlessTheUserSetsIt) {
  if (access("/sys/class/bdi", W_OK) != 0) GTEST_SKIP() << "the readahead setting cannot be written here";
  testimage::TempDir dir;
  testimage::VolumePlan plan{.type = ImageType::kPlain};
  plan.root_directory.entries = {testimage::FileEntry("data", 300000, 5, 3)};
  auto image = testimage::BuildImage(plan, dir.path());
  const auto contents = image.FindEntry("/data").Contents();
  struct Case {
    std::vector<std::string> options;
    std::string readahead;
  } cases[] = {{{}, "1024"}, {{"-s"}, "1024"}, {{"-o", "max_readahead=65536"}, "64"}};
  for (const auto& c : cases) {
    auto arguments = KeyArguments(image);
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    FuseMount mount(ORVEL_FUSE, image.path, dir.path(), arguments);
    ASSERT_TRUE(mount.ok()) << mount.Errors();
    EXPECT_EQ(ReadaheadOf(mount), c.readahead) << c.options.size();
    auto read = RunShell("cat " + ShellQuote(mount.path().string() + "/data"));
    EXPECT_EQ(read.out, std::string(contents.begin(), contents.end()));
  }
}

}  // namespace
