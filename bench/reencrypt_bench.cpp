// Converts a usb volume holding 768 MiB of file data to a new mlc file on disk with
// orvel-reencryptor, timed as a whole command, with its default threads and on one processor,
// and with the output in memory (a tmpfs under /dev/shm) when there is room, beside two
// limits measured in the same run: AES-128-CBC decryption plus encryption of the same bytes on
// one core, and the disk's durable write of as many bytes beside the output.
// Usage: reencrypt_bench [--runs N] [--keep DIR]  (--keep builds the volume in DIR and leaves it)
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/freespace_builder.h"
#include "support/image_builder.h"
#include "support/process.h"
#include "tools/reencryptor/worker_pool.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint32_t kGroupFileSize = 8u << 20;   // category 3: groups listed in the record
constexpr uint32_t kIndirectFileSize = 32u << 20;  // category 4: groups in indirect blocks
constexpr int kGroupFiles = 12;
constexpr int kIndirectFiles = 21;
constexpr uint32_t kUnitSize = 64u << 10;  // what one data unit of an 8 KiB quota holds
constexpr size_t kWriteSize = 8u << 20;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Two digits, so that no name is a prefix of another and the directory splits where it fills.
std::string Numbered(const std::string& stem, int number) {
  return stem + (number < 10 ? "0" : "") + std::to_string(number);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Seconds to run one cipher direction over `total` bytes, one unit at a time, each unit with its
// own IV as the volume's blocks have.
template <typename Mode>
double TimeCipher(const testimage::Key& key, uint64_t total, std::vector<uint8_t>& buffer) {
  Mode mode;
  std::array<uint8_t, 16> iv{};
  mode.SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
  const auto start = Clock::now();
  uint64_t done = 0;
  for (size_t at = 0; done < total; done += kUnitSize, at = (at + kUnitSize) % buffer.size()) {
    iv[7] = static_cast<uint8_t>(done >> 16);
    mode.Resynchronize(iv.data(), iv.size());
    mode.ProcessData(buffer.data() + at, buffer.data() + at, kUnitSize);
  }
  return Seconds(start);
}

// Seconds to hash `total` bytes one unit at a time, as every data block is checked when read.
double TimeSha1(uint64_t total, const std::vector<uint8_t>& buffer) {
  std::array<uint8_t, 20> digest{};
  const auto start = Clock::now();
  for (size_t at = 0, done = 0; done < total; done += kUnitSize, at = (at + kUnitSize) % buffer.size()) {
    CryptoPP::SHA1 sha;
    sha.Update(buffer.data() + at, kUnitSize);
    sha.Final(digest.data());
  }
  return Seconds(start);
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Seconds to write `total` bytes to a new file at `path` in large writes and make them durable:
// the file synced, then its folder, which holds the new name. The file is removed afterwards.
double TimeDurableWrite(const fs::path& path, uint64_t total, const std::vector<uint8_t>& buffer) {
  fs::remove(path);
  const auto start = Clock::now();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot create " + path.string());
  for (uint64_t done = 0; done < total;) {
    const size_t at = done % buffer.size();
    const size_t size = std::min<uint64_t>({kWriteSize, total - done, buffer.size() - at});
    const ssize_t written = write(fd, buffer.data() + at, size);
    if (written <= 0) Fail("cannot write " + path.string());
    done += static_cast<uint64_t>(written);
  }
  if (fsync(fd) != 0) Fail("cannot sync " + path.string());
  close(fd);
  const int folder = open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || fsync(folder) != 0) Fail("cannot sync " + path.parent_path().string());
  close(folder);
  const double seconds = Seconds(start);
  fs::remove(path);
  return seconds;
}

// Why `dir` cannot take an output of `bytes` in memory, or nothing when it can: it must be a
// tmpfs with that much room free.
std::optional<std::string> MemoryUnfit(const fs::path& dir, uint64_t bytes) {
  struct statfs kind;
  struct statvfs space;
  if (statfs(dir.c_str(), &kind) != 0 || statvfs(dir.c_str(), &space) != 0) return dir.string() + " is missing";
  if (kind.f_type != TMPFS_MAGIC) return dir.string() + " is not a tmpfs";
  const uint64_t room = uint64_t{space.f_bavail} * space.f_frsize;
  if (room < bytes) {
    return dir.string() + " has " + std::to_string(room >> 20) + " MiB free, the output takes " +
           std::to_string(bytes >> 20) + " MiB";
  }
  return std::nullopt;
}

// Seconds of each run of the command, the runs made with the processors in `cpus` only (all
// when empty): the tool's default threads follow the processors it may use. Removing the
// output of a run drops its pages from the kernel's cache as well.
std::vector<double> TimeRuns(const std::vector<std::string>& command, const fs::path& output, int runs,
                             const std::vector<int>& cpus) {
  cpu_set_t saved;
  sched_getaffinity(0, sizeof(saved), &saved);
  if (!cpus.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
  }
  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    fs::remove(output);
    const auto start = Clock::now();
    const auto result = testimage::RunProgram(command);
    seconds.push_back(Seconds(start));
    if (result.status != 0) {
      throw std::runtime_error("orvel-reencryptor failed (" + std::to_string(result.status) + "): " + result.err);
    }
  }
  sched_setaffinity(0, sizeof(saved), &saved);
  return seconds;
}

// A failed step throws, so that the temporary folders are removed on the way out.
int Run(int argc, char* argv[]) {
  int runs = 3;
  std::optional<fs::path> keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--runs") {
      runs = std::max(1, std::stoi(argv[i + 1]));
    } else if (option == "--keep") {
      keep = argv[i + 1];
    }
  }
  std::unique_ptr<testimage::TempDir> temp;
  if (!keep) temp = std::make_unique<testimage::TempDir>();
  const fs::path dir = keep ? *keep : temp->path();
  fs::create_directories(dir);

  testimage::VolumePlan plan{.type = testimage::ImageType::kUsb, .device_blocks = 0x68000};  // 1664 MiB, sparse
  uint64_t file_bytes = 0;
  for (int i = 0; i < kGroupFiles; ++i) {
    plan.root_directory.entries.push_back(testimage::FileEntry(Numbered("groups", i), kGroupFileSize, 10 + i, 3));
    file_bytes += kGroupFileSize;
  }
  for (int i = 0; i < kIndirectFiles; ++i) {
    plan.root_directory.entries.push_back(
        testimage::FileEntry(Numbered("indirect", i), kIndirectFileSize, 40 + i, 4));
    file_bytes += kIndirectFileSize;
  }
  std::printf("building a usb volume with %llu MiB of file data...\n",
              static_cast<unsigned long long>(file_bytes >> 20));
  auto image = testimage::BuildImage(plan, dir, "bench.img");
  // The walk reads the root quota's allocator too: free space from past the files to the end.
  const uint32_t free_start = image.contents[0].next_free_block + 64;
  const uint32_t root_blocks = plan.device_blocks >> 1;
  testimage::WriteAllocator(image, image.quotas[0], {.free_ranges = {{free_start, root_blocks - free_start}}});
  const auto mlc = testimage::WriteKeyFiles(dir, testimage::ImageType::kMlc, 77, "mlc_");
  // The image was just written: its writeback must not share the disk with the timed runs.
  testimage::RunShell("sync");
  const fs::path output = dir / "out.img";
  auto converting_to = [&](const fs::path& to) {
    return std::vector<std::string>{ORVEL_REENCRYPTOR, "--input", image.path.string(), "--input-otp",
                                    image.keys.otp.string(), "--input-seeprom", image.keys.seeprom.string(),
                                    "--output", to.string(), "--output-type", "mlc", "--output-otp",
                                    mlc.otp.string()};
  };
  const std::vector<std::string> command = converting_to(output);
  if (keep) {
    std::printf("command:");
    for (const auto& arg : command) std::printf(" %s", testimage::ShellQuote(arg).c_str());
    std::printf("\n");
  }

  cpu_set_t available;
  sched_getaffinity(0, sizeof(available), &available);
  int first_cpu = 0;
  while (!CPU_ISSET(first_cpu, &available)) ++first_cpu;
  const std::vector<double> tool_seconds = TimeRuns(command, output, runs, {});
  const std::vector<double> one_thread_seconds = TimeRuns(command, output, runs, {first_cpu});

  std::vector<uint8_t> buffer(64u << 20, 0x5A);
  std::vector<double> write_seconds;
  for (int run = 0; run < runs; ++run) {
    write_seconds.push_back(TimeDurableWrite(dir / "write.tmp", file_bytes, buffer));
  }

  // In memory the output takes what it takes on disk.
  struct stat written;
  if (stat(output.c_str(), &written) != 0) Fail("cannot stat " + output.string());
  const fs::path memory = "/dev/shm";
  const std::optional<std::string> memory_unfit = MemoryUnfit(memory, static_cast<uint64_t>(written.st_blocks) * 512);
  std::vector<double> memory_seconds;
  if (!memory_unfit) {
    testimage::TempDir memory_dir(memory);
    const fs::path memory_output = memory_dir.path() / "out.img";
    memory_seconds = TimeRuns(converting_to(memory_output), memory_output, runs, {});
  }

  std::vector<double> decrypt_seconds, encrypt_seconds, sha1_seconds;
  for (int run = 0; run < runs; ++run) {
    sha1_seconds.push_back(TimeSha1(file_bytes, buffer));
    decrypt_seconds.push_back(
        TimeCipher<CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption>(*image.keys.image_key, file_bytes, buffer));
    encrypt_seconds.push_back(
        TimeCipher<CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption>(*image.keys.image_key, file_bytes, buffer));
  }

  const double mb = static_cast<double>(file_bytes) / 1e6;
  const double tool = Median(tool_seconds), one_thread = Median(one_thread_seconds);
  const double write = mb / Median(write_seconds);
  const double decrypt = Median(decrypt_seconds), encrypt = Median(encrypt_seconds), sha1 = Median(sha1_seconds);
  const double limit = mb / (decrypt + encrypt);
  // What the tool's design asks of one core: the walk decrypts and hash-checks every block,
  // the copy decrypts it again and encrypts it.
  const double floor = mb / (2 * decrypt + sha1 + encrypt);
  std::printf("file data:                          %8.1f MB (10^6 bytes)\n", mb);
  std::printf("output on disk in:                  %s\n", dir.c_str());
  std::printf("processors available:               %8d  (threads by default: %u)\n", CPU_COUNT(&available),
              DefaultThreadCount());
  std::printf("AES-128-CBC decryption alone:       %8.1f MB/s\n", mb / decrypt);
  std::printf("AES-128-CBC encryption alone:       %8.1f MB/s\n", mb / encrypt);
  std::printf("SHA-1 alone:                        %8.1f MB/s\n", mb / sha1);
  std::printf("one-core limit (decryption plus encryption): %.1f MB/s\n", limit);
  std::printf("one core, walk plus copy (2 x decryption, SHA-1, encryption): %.1f MB/s (%.2f of the limit)\n",
              floor, floor / limit);
  std::printf("durable write beside the output (%zu MiB writes, then fsync): %.1f MB/s  (median of %d runs, %.2f s)\n",
              kWriteSize >> 20, write, runs, mb / write);
  auto print_tool = [&](const char* how, double seconds) {
    std::printf("orvel-reencryptor usb -> mlc, %-18s %8.1f MB/s  %.2f of the limit  %.2f of the durable write  "
                "(median of %d runs, %.2f s)\n",
                how, mb / seconds, mb / seconds / limit, mb / seconds / write, runs, seconds);
  };
  print_tool("default threads:", tool);
  print_tool("one processor:", one_thread);
  if (memory_unfit) {
    std::printf("orvel-reencryptor usb -> mlc, %-18s skipped: %s\n", "output in memory:", memory_unfit->c_str());
  } else {
    print_tool("output in memory:", Median(memory_seconds));
  }
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
