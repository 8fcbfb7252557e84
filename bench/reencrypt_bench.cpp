// Converts a usb volume holding 256 MiB of file data to a new mlc file with orvel-reencryptor,
// timed as a whole command, beside the speed of plain AES-128-CBC decryption plus encryption
// of the same bytes measured in the same run: the limit a conversion cannot beat.
// Usage: reencrypt_bench [--runs N] [--keep DIR]  (--keep builds the volume in DIR and leaves it)
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/freespace_builder.h"
#include "support/image_builder.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint32_t kGroupFileSize = 8u << 20;   // category 3: groups listed in the record
constexpr uint32_t kIndirectFileSize = 32u << 20;  // category 4: groups in indirect blocks
constexpr int kGroupFiles = 4;
constexpr int kIndirectFiles = 7;
constexpr uint32_t kUnitSize = 64u << 10;  // what one data unit of an 8 KiB quota holds

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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

}  // namespace

int main(int argc, char* argv[]) {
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

  testimage::VolumePlan plan{.type = testimage::ImageType::kUsb, .device_blocks = 0x28000};  // 640 MiB, sparse
  uint64_t file_bytes = 0;
  for (int i = 0; i < kGroupFiles; ++i) {
    plan.root_directory.entries.push_back(testimage::FileEntry("groups" + std::to_string(i), kGroupFileSize, 10 + i, 3));
    file_bytes += kGroupFileSize;
  }
  for (int i = 0; i < kIndirectFiles; ++i) {
    plan.root_directory.entries.push_back(
        testimage::FileEntry("indirect" + std::to_string(i), kIndirectFileSize, 20 + i, 4));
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
  const fs::path output = dir / "out.img";
  const std::vector<std::string> command{ORVEL_REENCRYPTOR, "--input", image.path.string(), "--input-otp",
                                         image.keys.otp.string(), "--input-seeprom", image.keys.seeprom.string(),
                                         "--output", output.string(), "--output-type", "mlc", "--output-otp",
                                         mlc.otp.string()};
  if (keep) {
    std::printf("command:");
    for (const auto& arg : command) std::printf(" %s", testimage::ShellQuote(arg).c_str());
    std::printf("\n");
  }

  std::vector<double> tool_seconds;
  for (int run = 0; run < runs; ++run) {
    fs::remove(output);
    const auto start = Clock::now();
    const auto result = testimage::RunProgram(command);
    tool_seconds.push_back(Seconds(start));
    if (result.status != 0) {
      std::fprintf(stderr, "orvel-reencryptor failed (%d): %s\n", result.status, result.err.c_str());
      return 1;
    }
  }

  std::vector<uint8_t> buffer(64u << 20, 0x5A);
  std::vector<double> decrypt_seconds, encrypt_seconds, sha1_seconds;
  for (int run = 0; run < runs; ++run) {
    sha1_seconds.push_back(TimeSha1(file_bytes, buffer));
    decrypt_seconds.push_back(
        TimeCipher<CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption>(*image.keys.image_key, file_bytes, buffer));
    encrypt_seconds.push_back(
        TimeCipher<CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption>(*image.keys.image_key, file_bytes, buffer));
  }

  const double mb = static_cast<double>(file_bytes) / 1e6;
  const double tool = Median(tool_seconds), decrypt = Median(decrypt_seconds), encrypt = Median(encrypt_seconds);
  const double sha1 = Median(sha1_seconds);
  const double limit = mb / (decrypt + encrypt);
  // What the tool's own design asks of the processor: the walk decrypts and hash-checks every
  // block, the copy decrypts it again and encrypts it.
  const double floor = mb / (2 * decrypt + sha1 + encrypt);
  std::printf("file data:                        %8.1f MB (10^6 bytes)\n", mb);
  std::printf("orvel-reencryptor usb -> mlc:     %8.1f MB/s  (median of %d runs, %.2f s)\n", mb / tool, runs, tool);
  std::printf("AES-128-CBC decryption alone:     %8.1f MB/s\n", mb / decrypt);
  std::printf("AES-128-CBC encryption alone:     %8.1f MB/s\n", mb / encrypt);
  std::printf("decryption plus encryption:       %8.1f MB/s  (the limit)\n", limit);
  std::printf("orvel-reencryptor / limit:        %8.0f %%\n", 100 * (mb / tool) / limit);
  std::printf("SHA-1 alone:                      %8.1f MB/s\n", mb / sha1);
  std::printf("2 x decryption, SHA-1, encryption: %7.1f MB/s  (%.0f %% of the limit: the walk plus the copy)\n",
              floor, 100 * floor / limit);
  return 0;
}
