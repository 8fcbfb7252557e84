// Reads of large encrypted files through an orvel-fuse mount, as ratios to the one-core limit
// of the work a read asks for (AES-128-CBC decryption plus SHA-1 of the same bytes, in 64 KiB
// units, on one thread), measured in the same run. Every figure is the median of several runs.
// Usage: fuse_read_bench [--runs N] [fuse options...]  (the options go to every mount)
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fuse_mount.h"
#include "support/image_builder.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kLargeFileSize = 512u << 20;  // one sequential reader
constexpr uint32_t kSmallFileSize = 128u << 20;  // four readers at once
constexpr int kSmallFiles = 4;
constexpr std::size_t kUnitSize = 64u << 10;  // a data unit of the 8 KiB root quota

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// MB/s of decrypting and hashing `bytes` in units, each with its own IV, on this thread.
double OneCoreLimit(uint64_t bytes, const testimage::Key& key) {
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption aes;
  std::array<uint8_t, 16> iv{};
  aes.SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
  std::vector<uint8_t> buffer(32u << 20, 0x5A);
  std::array<uint8_t, CryptoPP::SHA1::DIGESTSIZE> digest{};
  const auto start = Clock::now();
  for (uint64_t done = 0, at = 0; done < bytes; done += kUnitSize, at = (at + kUnitSize) % buffer.size()) {
    iv[7] = static_cast<uint8_t>(done >> 16);
    aes.Resynchronize(iv.data(), iv.size());
    aes.ProcessData(buffer.data() + at, buffer.data() + at, kUnitSize);
    CryptoPP::SHA1().CalculateDigest(digest.data(), buffer.data() + at, kUnitSize);
  }
  return static_cast<double>(bytes) / 1e6 / Seconds(start);
}

// MB/s of reading the given files of the mount at once with dd bs=1M. The kernel's cache of a
// mounted file does not serve a run again: each open of the file drops what it kept of it.
// That drop costs time of its own, which a first read never pays, so each file is opened
// once before the run is timed. With `read_first` each file is read whole before instead: on a
// mount with -o kernel_cache, whose opens keep the cache, the timed read is served from it.
double ReadAtOnce(const testimage::FuseMount& mount, const std::vector<std::string>& names, uint64_t bytes,
                  bool read_first = false) {
  std::vector<std::string> commands;
  std::string before = "true";
  for (const auto& name : names) {
    const std::string path = testimage::ShellQuote(mount.path().string() + "/" + name);
    commands.push_back("dd if=" + path + " of=/dev/null bs=1M status=none");
    before += "; " + (read_first ? commands.back() : ": < " + path);
  }
  testimage::RunShell(before);
  const auto start = Clock::now();
  const auto result = testimage::RunShellAtOnce(commands);
  const double seconds = Seconds(start);
  if (result.status != 0) throw std::runtime_error("a read through the mount failed: " + result.err);
  return static_cast<double>(bytes) / 1e6 / seconds;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string load_before = LoadAverage();
  int runs = 5;
  std::vector<std::string> options;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::stoi(argv[++i]));
    } else {
      options.push_back(argv[i]);
    }
  }
  if (!testimage::FuseMount::Available()) {
    std::fprintf(stderr, "/dev/fuse is missing\n");
    return 1;
  }
  try {
    testimage::TempDir dir;
    // Category 4 in the 8 KiB root quota: 64 KiB units behind indirect blocks.
    testimage::VolumePlan plan{.type = testimage::ImageType::kUsb, .device_blocks = 0x80000};  // 2 GiB, sparse
    plan.root_directory.entries.push_back(testimage::FileEntry("large", kLargeFileSize, 40, 4));
    std::vector<std::string> small;
    for (int i = 0; i < kSmallFiles; ++i) {
      small.push_back("small" + std::to_string(i));
      plan.root_directory.entries.push_back(testimage::FileEntry(small.back(), kSmallFileSize, 50 + i, 4));
    }
    std::printf("building a usb image with one %u MiB file and %d of %u MiB...\n", kLargeFileSize >> 20, kSmallFiles,
                kSmallFileSize >> 20);
    auto image = testimage::BuildImage(plan, dir.path());
    // The image stays in the page cache (just written); writing it back must not compete
    // with the reads that are measured.
    testimage::RunShell("sync");

    std::vector<std::string> arguments{"--type", "usb", "--otp", image.keys.otp.string(), "--seeprom",
                                       image.keys.seeprom.string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    auto measure = [&](const std::vector<std::string>& extra, const std::vector<std::string>& names, uint64_t bytes,
                       bool read_first = false) {
      auto mount_arguments = arguments;
      mount_arguments.insert(mount_arguments.end(), extra.begin(), extra.end());
      testimage::FuseMount mount(ORVEL_FUSE, image.path, dir.path(), mount_arguments);
      if (!mount.ok()) throw std::runtime_error("the mount failed: " + mount.Errors());
      std::vector<double> rates;
      for (int run = 0; run < runs; ++run) rates.push_back(ReadAtOnce(mount, names, bytes, read_first));
      return Median(rates);
    };

    std::vector<double> limits;
    for (int run = 0; run < runs; ++run) limits.push_back(OneCoreLimit(kLargeFileSize, *image.keys.image_key));
    const double limit = Median(limits);
    const double one = measure({}, {"large"}, kLargeFileSize);
    const double four = measure({}, small, uint64_t{kSmallFileSize} * kSmallFiles);
    const double single = measure({"-s"}, {"large"}, kLargeFileSize);
    const double cached = measure({"-o", "kernel_cache"}, {"large"}, kLargeFileSize, true);

    std::printf("cores: %u; load average %s before the run, %s after\n", std::thread::hardware_concurrency(),
                load_before.c_str(), LoadAverage().c_str());
    std::printf("image file in the page cache; medians of %d runs; mount options:", runs);
    for (const auto& option : options) std::printf(" %s", option.c_str());
    std::printf("\n");
    std::printf("one-core limit (AES-128-CBC decryption + SHA-1): %8.1f MB/s\n", limit);
    std::printf("one reader, dd bs=1M:                           %8.1f MB/s  %5.2fx the limit\n", one, one / limit);
    std::printf("%d files in parallel, in total:                  %8.1f MB/s  %5.2fx the limit\n", kSmallFiles, four,
                four / limit);
    std::printf("one reader, single-threaded mount (-s):         %8.1f MB/s  %5.2fx the limit\n", single,
                single / limit);
    std::printf("one reader, second read with -o kernel_cache:   %8.1f MB/s  %5.2fx the limit\n", cached,
                cached / limit);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
