// Sequential read of one large file through the stream the tools use, set against what
// AES-128-CBC decryption and SHA-1 alone cost over the same bytes.
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <boost/iostreams/stream.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "items/file.h"
#include "storage/orvel_device.h"
#include "support/image_builder.h"
#include "support/open_image.h"

namespace {

using Clock = std::chrono::steady_clock;

double MegabytesPerSecond(uint64_t bytes, Clock::duration elapsed) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

// One pass over the file in reads of `read_size` bytes; returns the bytes read.
uint64_t ReadThroughStream(const std::shared_ptr<orvel::File>& file, std::size_t read_size) {
  boost::iostreams::stream<orvel::File::file_device> stream(file);
  std::vector<char> buffer(read_size);
  uint64_t total = 0;
  while (stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || stream.gcount() > 0)
    total += static_cast<uint64_t>(stream.gcount());
  if (stream.bad()) throw std::runtime_error("the stream failed");
  return total;
}

// What a unit load costs at least: decrypting and hashing 64 KiB buffers, key set up once.
void DecryptAndHash(uint64_t bytes, const std::array<uint8_t, 16>& key) {
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption aes;
  const std::array<uint8_t, 16> iv{};
  aes.SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
  std::vector<uint8_t> buffer(64 * 1024, 0x5A);
  uint8_t digest[CryptoPP::SHA1::DIGESTSIZE];
  for (uint64_t done = 0; done < bytes; done += buffer.size()) {
    aes.Resynchronize(iv.data(), iv.size());
    aes.ProcessData(buffer.data(), buffer.data(), buffer.size());
    CryptoPP::SHA1().CalculateDigest(digest, buffer.data(), buffer.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments: the file's size in MiB, the size of each read from the stream in KiB.
  const uint64_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::size_t read_size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 10;
  const int passes = 3;
  try {
    // Category 4 in the 8 KiB root quota: 64 KiB units, 48 groups to an indirect block.
    const auto size = static_cast<uint32_t>(mebibytes << 20);
    testimage::VolumePlan plan{.type = testimage::ImageType::kUsb,
                               .device_blocks = static_cast<uint32_t>(((mebibytes + 32) << 20) >> 12)};
    plan.root_directory.entries = {testimage::FileEntry("big.bin", size, 7, 4)};
    testimage::TempDir dir;
    std::printf("building a %llu MiB category-4 file...\n", static_cast<unsigned long long>(mebibytes));
    auto image = testimage::BuildImage(plan, dir.path());

    auto volume = orvel::ValueOrThrow(testimage::OpenVolume(image));
    auto file = volume->GetFile("/big.bin");
    if (!file || file->GetSize() != size) throw std::runtime_error("the file is not there");

    Clock::duration best_stream = Clock::duration::max(), best_crypto = Clock::duration::max();
    for (int pass = 0; pass < passes; ++pass) {
      auto start = Clock::now();
      if (ReadThroughStream(file, read_size) != size) throw std::runtime_error("short read");
      best_stream = std::min(best_stream, Clock::now() - start);
      start = Clock::now();
      DecryptAndHash(size, *image.keys.image_key);
      best_crypto = std::min(best_crypto, Clock::now() - start);
    }
    const double stream_rate = MegabytesPerSecond(size, best_stream);
    const double crypto_rate = MegabytesPerSecond(size, best_crypto);
    std::printf("stream read (%zu KiB reads): %8.1f MB/s\n", read_size >> 10, stream_rate);
    std::printf("AES-128-CBC + SHA-1:         %8.1f MB/s\n", crypto_rate);
    std::printf("ratio:                       %8.1f %%\n", 100.0 * stream_rate / crypto_rate);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
