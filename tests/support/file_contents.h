#pragma once

#include <cstdint>
#include <vector>

namespace testimage {

// The contents the builder gives a file: a deterministic function of a seed
// and of each byte's position, so that a test can compare every byte of a
// file (or of any stretch of it) without keeping the whole file, and a byte
// read from the wrong place or the wrong file does not match.
std::vector<uint8_t> FileContents(uint32_t seed, uint64_t size);
// Bytes offset .. offset + length of the contents of a file with this seed
// (the same bytes FileContents gives there, whatever the file's size).
std::vector<uint8_t> FileContentsAt(uint32_t seed, uint64_t offset, uint64_t length);

}  // namespace testimage
