#pragma once

// Running orvel-reencryptor as a user does, and what its conversions must leave: the blocks a
// volume uses, read back under either key, and the whole image a conversion must write,
// made block by block with the test-image builder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/orvel_device.h"
#include "support/process.h"
#include "support/sample_volume.h"

namespace reencryptor_test {

using testimage::ImageType;
using testimage::KeyFiles;
using testimage::SampleVolume;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline constexpr ImageType kTypes[] = {ImageType::kUsb, ImageType::kMlc, ImageType::kPlain};

// --<side>-type and the key files that type takes.
std::vector<std::string> KeyArguments(const std::string& side, ImageType type, const KeyFiles& keys);
std::vector<std::string> ReencryptCommand(const testimage::Image& image, ImageType to, const KeyFiles& keys,
                                          const std::optional<fs::path>& output);
testimage::ProcessResult Info(const fs::path& path, ImageType type, const KeyFiles& keys);
// Status 0, nothing on standard error, the copy's last progress line at 100 % and "Done!".
void ExpectDone(const testimage::ProcessResult& run);

// A block the volume uses, as the builder stored it.
struct UsedBlock {
  uint32_t device_block;
  uint32_t length;  // bytes read; rounded up to whole sectors when stored
  uint32_t iv_value;
  bool encrypted;
  std::string what;
};

// Every block the builder wrote: headers, directory blocks (and so records), file data,
// indirect blocks and the free-space trees; in ascending block order.
std::vector<UsedBlock> BlocksInUse(const SampleVolume& volume);

// The blocks of an image file with the input's geometry, decrypted under key (or as stored).
std::vector<Bytes> ReadBlocks(const fs::path& path, const std::optional<testimage::Key>& key,
                              const testimage::Image& image, const std::vector<UsedBlock>& blocks);
std::vector<Bytes> StoredBlocks(const fs::path& path, const testimage::Image& image,
                                const std::vector<UsedBlock>& blocks);
// Names the first block that differs, rather than dumping megabytes.
void ExpectSameBlocks(const std::vector<Bytes>& actual, const std::vector<Bytes>& expected,
                      const std::vector<UsedBlock>& blocks, const std::string& what);

std::shared_ptr<orvel::OrvelDevice> OpenWithKeys(const fs::path& path, ImageType type, const KeyFiles& keys);
// Every file the builder made that a path reaches, but those below `skipped`.
void ExpectFilesRead(const fs::path& path, ImageType type, const KeyFiles& keys, const testimage::Image& image,
                     const std::string& skipped = "");

// Writes at `path` the image that converting `image` to `keys` must give: `base` (the input as
// it was, for a conversion in place; none for a new file, all zeros) with each of `blocks`
// stored under the new key from its plaintext, the device's length long.
void WriteExpectedImage(const fs::path& path, const std::optional<fs::path>& base, const testimage::Image& image,
                        const KeyFiles& keys, const std::vector<UsedBlock>& blocks,
                        const std::vector<Bytes>& plaintexts);
// Every byte of the file equal to the expected one's; a difference is named by its block.
void ExpectSameImage(const fs::path& actual, const fs::path& expected, const std::string& what);

}  // namespace reencryptor_test
