#include "support/file_contents.h"

namespace testimage {
namespace {

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

std::vector<uint8_t> FileContentsAt(uint32_t seed, uint64_t offset, uint64_t length) {
  // Every 8-byte word of a file is drawn independently from the seed and the
  // word's index.
  const uint64_t stream = Mix(0x0E5A11ull << 32 | seed);
  std::vector<uint8_t> bytes(length);
  uint64_t word_index = offset / 8;
  uint64_t word = Mix(stream ^ word_index);
  for (uint64_t i = 0; i < length; ++i) {
    const uint64_t position = offset + i;
    if (position / 8 != word_index) {
      word_index = position / 8;
      word = Mix(stream ^ word_index);
    }
    bytes[i] = static_cast<uint8_t>(word >> (8 * (position % 8)));
  }
  return bytes;
}

std::vector<uint8_t> FileContents(uint32_t seed, uint64_t size) {
  return FileContentsAt(seed, 0, size);
}

}  // namespace testimage
