#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testimage {

// Bytes laid over a block's plaintext after the builder has filled it and
// before the hash is computed: the hook for images that are wrong on purpose
// yet hash-valid. Offsets count from the start of the block (of the record,
// for an entry's record patches).
struct BytePatch {
  size_t offset = 0;
  std::vector<uint8_t> bytes{};
};

// Lays the patches over bytes; throws std::invalid_argument for one that
// reaches outside them.
void ApplyPatches(std::vector<uint8_t>& bytes, const std::vector<BytePatch>& patches,
                  size_t base = 0);

}  // namespace testimage
