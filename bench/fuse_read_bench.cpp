// Sequential and parallel reads of large encrypted files through an orvel-fuse mount, beside
// the library's own file-stream throughput on the same files in the same run.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <boost/iostreams/stream.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "items/file.h"
#include "support/fuse_mount.h"
#include "support/open_image.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kFileSize = 256u << 20;
constexpr int kFiles = 4;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double LibraryRead(const testimage::Image& image, const std::string& path) {
  auto volume = *testimage::OpenVolume(image);
  auto file = volume->GetFile(path);
  boost::iostreams::stream<orvel::File::file_device> stream(file);
  std::vector<char> buffer(1 << 20);
  const auto start = Clock::now();
  while (stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || stream.gcount() > 0) {
  }
  return Seconds(start);
}

}  // namespace

int main(int argc, char* argv[]) {
  // Further arguments go to orvel-fuse as mount options.
  const std::vector<std::string> options(argv + 1, argv + argc);
  if (!testimage::FuseMount::Available()) {
    std::fprintf(stderr, "/dev/fuse is missing\n");
    return 1;
  }
  testimage::TempDir dir;
  testimage::VolumePlan plan{.type = testimage::ImageType::kUsb, .device_blocks = 0x80000};  // 2 GiB, sparse
  for (int i = 0; i < kFiles; ++i)
    plan.root_directory.entries.push_back(testimage::FileEntry("file" + std::to_string(i), kFileSize, 40 + i, 4));
  std::printf("building an image with %d files of %u MiB...\n", kFiles, kFileSize >> 20);
  auto image = testimage::BuildImage(plan, dir.path());
  // Writing back what the builder wrote must not compete with the reads that are measured.
  testimage::RunShell("sync");
  const double mib = kFileSize / double(1 << 20);

  const double library = LibraryRead(image, "/file0");
  std::printf("library file stream:     %8.1f MB/s\n", mib / library);

  std::vector<std::string> arguments{"--type", "usb", "--otp", image.keys.otp.string(), "--seeprom",
                                     image.keys.seeprom.string()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  testimage::FuseMount mount(ORVEL_FUSE, image.path, dir.path(), arguments);
  if (!mount.ok()) {
    std::fprintf(stderr, "mount failed: %s\n", mount.Errors().c_str());
    return 1;
  }
  const std::string root = testimage::ShellQuote(mount.path().string());
  auto start = Clock::now();
  testimage::RunShell("dd if=" + root + "/file1 of=/dev/null bs=1M status=none");
  const double mounted = Seconds(start);
  std::printf("mount, dd bs=1M:         %8.1f MB/s  (%.0f%% of the library)\n", mib / mounted,
              100 * library / mounted);

  // The kernel reads ahead 128 KiB on a FUSE mount unless told otherwise; with a larger window
  // several requests are in flight at once.
  struct stat mounted_stat {};
  stat(mount.path().c_str(), &mounted_stat);
  const std::string readahead = "/sys/class/bdi/" + std::to_string(major(mounted_stat.st_dev)) + ":" +
                                std::to_string(minor(mounted_stat.st_dev)) + "/read_ahead_kb";
  if (testimage::RunShell("echo 1024 > " + readahead).status == 0) {
    start = Clock::now();
    testimage::RunShell("dd if=" + root + "/file2 of=/dev/null bs=1M status=none");
    const double wide = Seconds(start);
    std::printf("mount, read_ahead_kb=1024: %6.1f MB/s  (%.0f%% of the library)\n", mib / wide,
                100 * library / wide);
  }

  start = Clock::now();
  for (int i = 0; i < kFiles; ++i)
    testimage::RunShell("dd if=" + root + "/file" + std::to_string(i) + " of=/dev/null bs=1M status=none");
  const double sequential = Seconds(start);
  // Dropping the page cache's copies makes the parallel run read through the mount again.
  testimage::RunShell("echo 1 > /proc/sys/vm/drop_caches 2>/dev/null");
  std::string command;
  for (int i = 0; i < kFiles; ++i)
    command += "dd if=" + root + "/file" + std::to_string(i) + " of=/dev/null bs=1M status=none & ";
  start = Clock::now();
  testimage::RunShell(command + "wait");
  const double parallel = Seconds(start);
  std::printf("%d files one after another: %6.2f s\n%d files in parallel:       %6.2f s\n", kFiles, sequential,
              kFiles, parallel);
  return 0;
}
