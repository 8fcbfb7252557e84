// Many readers at once on one orvel-fuse mount: reads of the same and of different files at
// random offsets and sizes, beside opens, listings and reads of a damaged unit, every byte
// compared with what the test-image builder wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fuse_mount.h"
#include "support/process.h"
#include "support/sample_volume.h"

namespace {

using testimage::FuseMount;
using testimage::ImageType;

struct ExpectedFile {
  std::string path;
  std::vector<uint8_t> contents;
  // File bytes of a unit whose stored bytes were damaged: a read that touches them fails.
  uint64_t damaged_begin = 0, damaged_end = 0;
};

// What the readers found wrong; the first few messages are kept.
class Findings {
 public:
  void Add(std::string message) {
    std::lock_guard lock(mutex_);
    if (messages_.size() < 10) messages_.push_back(std::move(message));
    ++count_;
  }
  std::string Report() {
    std::lock_guard lock(mutex_);
    std::string text = std::to_string(count_) + " wrong reads";
    for (const auto& message : messages_) text += "\n  " + message;
    return text;
  }
  bool Empty() {
    std::lock_guard lock(mutex_);
    return count_ == 0;
  }

 private:
  std::mutex mutex_;  // guards messages_ and count_
  std::vector<std::string> messages_;
  int count_ = 0;
};

// One read of `length` bytes at `offset` through `fd`, checked against the file's bytes. A read
// that reaches the damaged unit fails, or delivers only bytes before it (the kernel splits
// large reads and reports what the parts before the failure delivered).
void CheckRead(int fd, const ExpectedFile& file, uint64_t offset, std::size_t length, Findings& findings) {
  std::vector<uint8_t> buffer(length);
  const ssize_t got = pread(fd, buffer.data(), length, static_cast<off_t>(offset));
  const int error = errno;
  const uint64_t size = file.contents.size();
  const uint64_t whole = offset < size ? std::min<uint64_t>(size, offset + length) - offset : 0;
  const bool damaged = whole > 0 && offset < file.damaged_end && offset + whole > file.damaged_begin;
  const std::string where = file.path + " at " + std::to_string(offset) + "+" + std::to_string(length);
  bool fits;
  if (damaged) {
    fits = (got == -1 && error == EIO) ||
           (got >= 0 && offset + static_cast<uint64_t>(got) <= file.damaged_begin);
  } else {
    fits = got >= 0 && static_cast<uint64_t>(got) == whole;
  }
  if (!fits) {
    findings.Add(where + ": " + std::to_string(got) + " bytes" + (got < 0 ? " (errno " + std::to_string(error) + ")" : "") +
                 (damaged ? " across the damaged unit" : " instead of " + std::to_string(whole)));
    return;
  }
  if (got > 0 &&
      !std::equal(buffer.begin(), buffer.begin() + got, file.contents.begin() + static_cast<std::ptrdiff_t>(offset)))
    findings.Add(where + ": other bytes than the file's");
}

TEST(FuseConcurrentReads, RandomReadsOfSameAndDifferentFilesDeliverTheBuilderBytes) {
  if (!FuseMount::Available()) GTEST_SKIP() << "/dev/fuse is missing: FUSE mounts cannot be tested here";
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
  auto& image = volume.image;
  // One unit of groups.bin is damaged on disk; reads elsewhere in the file still succeed.
  const auto& damaged_entry = image.FindEntry("/groups.bin");
  const auto& damaged_unit = damaged_entry.units.at(5);
  image.FlipStoredByte(damaged_unit.location.device_block, 300);

  std::vector<ExpectedFile> files;
  for (const auto& entry : image.entries) {
    if (entry.kind != testimage::EntryKind::kFile || !entry.resolvable) continue;
    ExpectedFile file{entry.path, entry.Contents()};
    if (entry.path == damaged_entry.path) {
      file.damaged_begin = damaged_unit.file_offset;
      file.damaged_end = damaged_unit.file_offset + damaged_unit.data_size;
    }
    files.push_back(std::move(file));
  }
  ASSERT_GT(files.size(), 10u);
  const auto shared = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.path == "/indirect.bin"; });
  ASSERT_NE(shared, files.end());

  FuseMount mount(ORVEL_FUSE, image.path, dir.path(), {"--type", "usb", "--otp", image.keys.otp.string(),
                                                       "--seeprom", image.keys.seeprom.string()});
  ASSERT_TRUE(mount.ok()) << mount.Errors();
  const std::string root = mount.path().string();

  Findings findings;
  std::atomic<int> reads{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  const unsigned seed = std::random_device{}();
  std::vector<std::thread> readers;
  for (unsigned index = 0; index < 8; ++index) {
    readers.emplace_back([&, index] {
      std::mt19937 random(seed + index);
      // Direct reads reach the mount with exactly the offset and size asked for; the page
      // cache would answer repeated ones itself.
      std::vector<int> direct(files.size(), -1);
      while (std::chrono::steady_clock::now() < deadline) {
        // Half the readers stay on one file, so that its reads overlap.
        const std::size_t pick = index % 2 == 0 ? static_cast<std::size_t>(shared - files.begin())
                                                : std::uniform_int_distribution<std::size_t>(0, files.size() - 1)(random);
        const auto& file = files[pick];
        const std::string path = root + file.path;
        switch (std::uniform_int_distribution<int>(0, 9)(random)) {
          case 0: {  // an open of its own, read front to back through the page cache
            const int fd = open(path.c_str(), O_RDONLY);
            if (fd < 0) {
              findings.Add(file.path + ": open failed");
              break;
            }
            CheckRead(fd, file, 0, file.contents.size() + 1, findings);
            close(fd);
            break;
          }
          case 1: {  // the tree around it
            struct stat st {};
            if (stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != file.contents.size())
              findings.Add(file.path + ": stat disagrees");
            std::error_code error;
            for (auto it = std::filesystem::directory_iterator(std::filesystem::path(path).parent_path(), error);
                 !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            }
            if (error) findings.Add(file.path + ": its directory does not list");
            break;
          }
          default: {
            if (direct[pick] < 0) direct[pick] = open(path.c_str(), O_RDONLY | O_DIRECT);
            if (direct[pick] < 0) {
              findings.Add(file.path + ": direct open failed");
              break;
            }
            const uint64_t size = file.contents.size();
            const uint64_t offset = std::uniform_int_distribution<uint64_t>(0, size + 100)(random);
            const std::size_t length = std::uniform_int_distribution<std::size_t>(1, 300000)(random);
            CheckRead(direct[pick], file, offset, length, findings);
          }
        }
        ++reads;
      }
      for (int fd : direct) {
        if (fd >= 0) close(fd);
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_TRUE(findings.Empty()) << findings.Report() << "\nseed " << seed << "\n" << mount.Errors();
  EXPECT_GT(reads.load(), 100);
}

// The threads of the mount's process, from its status.
int Threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// libfuse's own loop starts a thread for every request that finds none idle; the mount keeps
// a fixed number of workers, however many readers wait on it, and ends on a signal as it did.
TEST(FuseConcurrentReads, ManyReadersAtOnceLeaveTheMountsThreadsBounded) {
  if (!FuseMount::Available()) GTEST_SKIP() << "/dev/fuse is missing: FUSE mounts cannot be tested here";
  testimage::TempDir dir;
  testimage::VolumePlan plan{.type = ImageType::kMlc, .device_blocks = 0x8000};
  plan.root_directory.entries = {testimage::FileEntry("data", 16u << 20, 9, 4)};
  auto image = testimage::BuildImage(plan, dir.path());
  const auto expected = dir.path() / "expected";
  const auto contents = image.FindEntry("/data").Contents();
  std::ofstream(expected, std::ios::binary)
      .write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
  FuseMount mount(ORVEL_FUSE, image.path, dir.path(), {"--type", "mlc", "--otp", image.keys.otp.string()});
  ASSERT_TRUE(mount.ok()) << mount.Errors();
  const std::string file = testimage::ShellQuote(mount.path().string() + "/data");

  std::vector<std::string> readers;
  for (int i = 0; i < 150; ++i)
    readers.push_back("dd if=" + file + " bs=128K iflag=direct status=none | cmp - " +
                      testimage::ShellQuote(expected.string()));
  std::atomic<bool> done{false};
  int most = 0;
  std::thread watch([&] {
    while (!done) {
      most = std::max(most, Threads(mount.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto result = testimage::RunShellAtOnce(readers);
  done = true;
  watch.join();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_GT(most, 1);
  EXPECT_LE(most, 65) << "workers and the main thread";
  EXPECT_EQ(mount.StopWith(SIGTERM), 0) << mount.Errors();
}

// A mount started with every signal blocked, as a supervisor may start it, still ends on one:
// the workers it wakes at the end must not inherit the block.
TEST(FuseConcurrentReads, ASignalEndsAMountStartedWithSignalsBlocked) {
  if (!FuseMount::Available()) GTEST_SKIP() << "/dev/fuse is missing: FUSE mounts cannot be tested here";
  testimage::TempDir dir;
  auto image = testimage::BuildImage({.type = ImageType::kPlain}, dir.path());
  sigset_t all, old;
  sigfillset(&all);
  sigdelset(&all, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  FuseMount mount(ORVEL_FUSE, image.path, dir.path(), {"--type", "plain"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(mount.ok()) << mount.Errors();
  EXPECT_EQ(testimage::RunShell("ls " + testimage::ShellQuote(mount.path().string())).status, 0);
  EXPECT_EQ(mount.StopWith(SIGTERM), 0) << mount.Errors();
}

}  // namespace
