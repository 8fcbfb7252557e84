#pragma once

// Image files of hundreds of MiB that hold a few MiB of data: copied and compared by their
// data regions, holes read as zeros without being read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace testimage {

// The [begin, end) byte ranges of a file that hold data, in order; the rest reads as zeros.
std::vector<std::pair<uint64_t, uint64_t>> DataRegions(const std::filesystem::path& path);

// Copies `from` to `to`, leaving its holes holes.
void SparseCopy(const std::filesystem::path& from, const std::filesystem::path& to);

// The offset of the first byte where two files differ (the shorter one's length, when one is
// a prefix of the other); empty when they are equal.
std::optional<uint64_t> FirstDifferentByte(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace testimage
