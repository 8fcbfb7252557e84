/*
 * Produces an entry's expected bytes: zeros, or FileContents for its seed.
 */
#include "support/volume_contents.h"

#include "support/file_contents.h"

namespace testimage {

std::vector<uint8_t> EntryInfo::Contents() const {
  return zero_contents ? std::vector<uint8_t>(size) : FileContents(content_seed, size);
}

}  // namespace testimage
