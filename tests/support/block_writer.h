#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <vector>

#include "support/key_files.h"

namespace testimage {

using BlockIv = std::array<uint8_t, 16>;
using Sha1Digest = std::array<uint8_t, 20>;

// The AES-CBC IV of one block transfer, four big-endian words: the transfer
// length rounded down to whole sectors, the block's IV value, the device's
// sectors count and its sector size in bytes.
BlockIv MakeBlockIv(uint32_t length, uint32_t iv_value, uint32_t sectors_count,
                    uint32_t log2_sector_size);

Sha1Digest Sha1(std::span<const uint8_t> bytes);
// A metadata block's own hash: SHA-1 of the whole buffer with bytes 4..23 read as 0xFF.
Sha1Digest MetadataBlockHash(std::span<const uint8_t> block);
// Stores MetadataBlockHash at bytes 4..23.
void SealMetadataBlock(std::span<uint8_t> block);
bool MetadataHashValid(std::span<const uint8_t> block);

// AES-128-CBC without padding over a whole number of 16-byte blocks, in place.
void EncryptCbc(const Key& key, const BlockIv& iv, std::span<uint8_t> buffer);
void DecryptCbc(const Key& key, const BlockIv& iv, std::span<uint8_t> buffer);

// Stores and reads back blocks of an image file the way the volume does: a
// block at device block b starts at byte b * 4096, its buffer is a whole number
// of sectors, and it is encrypted (when a key is given) with the IV built from
// its length, IV value and the device geometry given here. Without a key every
// block is stored as plaintext; hashes are stored all the same.
class BlockWriter {
 public:
  BlockWriter(const std::filesystem::path& image, std::optional<Key> key,
              uint32_t log2_sector_size, uint32_t sectors_count);

  uint32_t log2_sector_size() const { return log2_sector_size_; }
  uint32_t sectors_count() const { return sectors_count_; }
  uint32_t sector_size() const { return 1u << log2_sector_size_; }
  // size rounded up to whole sectors: the length of a block's buffer.
  uint32_t SectorAligned(uint32_t size) const;

  // Writes a metadata block of 1 << log2_size bytes (a shorter plaintext is
  // zero-filled). With fix_hash the hash at bytes 4..23 is computed first;
  // without it the bytes are stored as given. Returns the stored plaintext.
  std::vector<uint8_t> WriteMetadataBlock(uint32_t device_block, uint32_t log2_size,
                                          uint32_t iv_value, std::vector<uint8_t> plaintext,
                                          bool fix_hash = true);

  // Writes a data block whose buffer is data zero-padded to whole sectors;
  // encrypted false stores it as plaintext even with a key (unencrypted file
  // data). Returns the block's hash, the SHA-1 of that padded buffer, which
  // belongs in the block list of the file's record.
  Sha1Digest WriteDataBlock(uint32_t device_block, uint32_t iv_value,
                            std::span<const uint8_t> data, bool encrypted = true);

  // Reads length bytes rounded up to whole sectors from device_block and
  // decrypts them when encrypted is set and a key was given.
  std::vector<uint8_t> ReadBlock(uint32_t device_block, uint32_t length, uint32_t iv_value,
                                 bool encrypted = true);

  // Stored bytes at a byte offset of the image, as they lie in the file.
  std::vector<uint8_t> ReadRaw(uint64_t offset, size_t length);
  void WriteRaw(uint64_t offset, std::span<const uint8_t> bytes);

 private:
  uint64_t CheckedOffset(uint32_t device_block, size_t length) const;
  void StoreBuffer(uint32_t device_block, uint32_t iv_value, std::vector<uint8_t> buffer,
                   bool encrypted);

  std::fstream file_;
  std::optional<Key> key_;
  uint32_t log2_sector_size_;
  uint32_t sectors_count_;
};

}  // namespace testimage
