#pragma once

// What a test says about the directory trees of a quota: entries with their
// kinds, file sizes and contents, and how a directory's entries are spread
// over directory blocks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/byte_patch.h"

namespace testimage {

enum class EntryKind { kFile, kDirectory, kLink, kQuota };

// Data category chosen by the builder: the smallest whose record fits
// (AutoDataCategory).
inline constexpr int kAutoCategory = -1;

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct EntryPlan;

struct DirectoryPlan {
  std::vector<EntryPlan> entries{};
  // Entries per leaf-level block; 0: as many as fit.
  size_t max_entries_per_block = 0;
  // Child blocks per upper-level block; 0: as many as fit. A small value over
  // many leaf-level blocks gives more than one upper level.
  size_t max_children_per_block = 0;
  // Explicit split of the entries over leaf-level blocks: the separator of
  // every leaf-level block after the first, strictly ascending (folded like
  // names). An entry lies in the last block whose separator is not above its
  // folded name in byte order, whether a lookup can reach it there or not.
  // Empty: the builder splits where the blocks fill up, using each block's
  // first name as its separator and moving a split so that no name of a block
  // is a proper prefix of the next block's separator.
  std::vector<std::string> separators{};
  // false: the blocks are placed and reported but left unwritten (zeros).
  bool written = true;
  std::optional<uint32_t> leaf_block_flags{};   // default DefaultDirectoryBlockFlags
  std::optional<uint32_t> upper_block_flags{};
};

struct EntryPlan {
  std::string name{};                 // as stored, with its letter case; at most 255 bytes
  EntryKind kind = EntryKind::kFile;

  // Files. A link is laid out as an empty category-0 file with the link flag.
  uint32_t size = 0;
  uint32_t content_seed = 0;          // contents: FileContents(content_seed, size)
  int category = kAutoCategory;       // 0 to 4, or kAutoCategory
  bool unencrypted_data = false;      // data blocks stored plaintext; hashes all the same
  // Default: the size (category 0) or the size in whole units. Units beyond
  // the size are owned but not written.
  std::optional<uint32_t> size_on_disk{};
  // Units (groups for categories 3 and 4) are placed in descending block
  // order, so that a list entry cannot be guessed from the first one.
  bool scattered = false;
  // Non-empty: only units overlapping these file ranges are written; the
  // others are placed, their list hashes left zero (reading them fails the
  // hash check). Keeps large files cheap.
  std::vector<ByteRange> written_only{};
  // Contents all zero bytes and data blocks left unwritten, so that a large file costs no
  // space: their zeros are the contents and the list hashes are those of zeros. Only for data
  // stored as plaintext (a "plain" image, or unencrypted_data).
  bool zero_contents = false;

  DirectoryPlan directory{};          // kDirectory

  // kQuota: index of the child quota among the children of the quota whose
  // directory holds the entry (VolumePlan::quotas for the root quota). Its
  // record's block field is that quota's first block in the parent's blocks;
  // its directories come from the child's QuotaPlan.
  size_t quota = 0;

  // Record controls: the flags word in place of the builder's, and patches
  // laid over the record (offsets from its first byte) before the block's
  // hash is computed.
  std::optional<uint32_t> flags{};
  std::vector<BytePatch> record_patches{};
};

inline EntryPlan FileEntry(std::string name, uint32_t size, uint32_t seed,
                           int category = kAutoCategory) {
  return {.name = std::move(name), .size = size, .content_seed = seed, .category = category};
}

inline EntryPlan DirectoryEntry(std::string name, std::vector<EntryPlan> entries = {}) {
  return {.name = std::move(name), .kind = EntryKind::kDirectory,
          .directory = {.entries = std::move(entries)}};
}

inline EntryPlan LinkEntry(std::string name) {
  return {.name = std::move(name), .kind = EntryKind::kLink};
}

inline EntryPlan QuotaEntry(std::string name, size_t child) {
  return {.name = std::move(name), .kind = EntryKind::kQuota, .quota = child};
}

}  // namespace testimage
