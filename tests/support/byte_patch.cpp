/*
 * Overwrites parts of a buffer in list order, so a later patch wins where two overlap.
 */
#include "support/byte_patch.h"

#include <algorithm>
#include <stdexcept>

namespace testimage {

void ApplyPatches(std::vector<uint8_t>& bytes, const std::vector<BytePatch>& patches, size_t base) {
  for (const BytePatch& patch : patches) {
    const size_t at = base + patch.offset;
    // The first test catches base plus offset wrapping around.
    if (at < base || at > bytes.size() || patch.bytes.size() > bytes.size() - at) {
      throw std::invalid_argument("testimage: patch outside its block");
    }
    std::copy(patch.bytes.begin(), patch.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

}  // namespace testimage
