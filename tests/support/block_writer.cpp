/*
 * Turns plaintext blocks into the bytes an image file stores and back again. A write pads the
 * buffer, hashes the plaintext, then encrypts with an IV derived from the buffer's length, the
 * caller's IV value and the device geometry, and finally goes through WriteRaw; a read runs the
 * same path backwards but leaves checking the hash to the caller. One file stream serves both
 * directions, so calls on one BlockWriter share its position and error state. The free functions
 * hold no state and work on the caller's buffer alone.
 */
#include "support/block_writer.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "support/big_endian_bytes.h"
#include "support/orvel_layout.h"

namespace testimage {
namespace {

constexpr uint32_t kDeviceBlockShift = 12;

void CheckCipherLength(size_t length) {
  if (length % CryptoPP::AES::BLOCKSIZE != 0) {
    throw std::invalid_argument("testimage: cipher buffer is not a whole number of AES blocks");
  }
}

}  // namespace

BlockIv MakeBlockIv(uint32_t length, uint32_t iv_value, uint32_t sectors_count,
                    uint32_t log2_sector_size) {
  BlockIv iv{};
  // Shifting down and up clears the part below a sector: 1000 bytes with 512-byte sectors give
  // 512.
  PutBe32(iv, 0, (length >> log2_sector_size) << log2_sector_size);
  PutBe32(iv, 4, iv_value);
  PutBe32(iv, 8, sectors_count);
  PutBe32(iv, 12, 1u << log2_sector_size);
  return iv;
}

Sha1Digest Sha1(std::span<const uint8_t> bytes) {
  Sha1Digest digest;
  CryptoPP::SHA1 sha;
  sha.Update(bytes.data(), bytes.size());
  sha.Final(digest.data());
  return digest;
}

Sha1Digest MetadataBlockHash(std::span<const uint8_t> block) {
  using layout::metadata_block::kHash;
  using layout::metadata_block::kHashSize;
  // The tail length computed below would wrap around for a shorter block.
  if (block.size() < kHash + kHashSize) {
    throw std::invalid_argument("testimage: metadata block shorter than its header");
  }
  // Standing 0xFF in for the stored hash makes the result independent of what those bytes hold, so
  // SealMetadataBlock and MetadataHashValid compute the same digest before and after the hash is
  // stored.
  const std::array<uint8_t, kHashSize> placeholder = [] {
    std::array<uint8_t, kHashSize> bytes;
    bytes.fill(0xFF);
    return bytes;
  }();
  Sha1Digest digest;
  CryptoPP::SHA1 sha;
  sha.Update(block.data(), kHash);
  sha.Update(placeholder.data(), placeholder.size());
  sha.Update(block.data() + kHash + kHashSize, block.size() - kHash - kHashSize);
  sha.Final(digest.data());
  return digest;
}

void SealMetadataBlock(std::span<uint8_t> block) {
  const Sha1Digest digest = MetadataBlockHash(block);
  std::copy(digest.begin(), digest.end(), block.begin() + layout::metadata_block::kHash);
}

bool MetadataHashValid(std::span<const uint8_t> block) {
  const Sha1Digest digest = MetadataBlockHash(block);
  return std::equal(digest.begin(), digest.end(), block.begin() + layout::metadata_block::kHash);
}

void EncryptCbc(const Key& key, const BlockIv& iv, std::span<uint8_t> buffer) {
  CheckCipherLength(buffer.size());
  // A new cipher object per call starts the chain from this IV, so blocks can be written and read
  // in any order.
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption aes(key.data(), key.size(), iv.data());
  aes.ProcessData(buffer.data(), buffer.data(), buffer.size());
}

void DecryptCbc(const Key& key, const BlockIv& iv, std::span<uint8_t> buffer) {
  CheckCipherLength(buffer.size());
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption aes(key.data(), key.size(), iv.data());
  aes.ProcessData(buffer.data(), buffer.data(), buffer.size());
}

BlockWriter::BlockWriter(const std::filesystem::path& image, std::optional<Key> key,
                         uint32_t log2_sector_size, uint32_t sectors_count)
    : file_(image, std::ios::in | std::ios::out | std::ios::binary),
      key_(key),
      log2_sector_size_(log2_sector_size),
      sectors_count_(sectors_count) {
  if (!file_) {
    throw std::runtime_error("testimage: cannot open image " + image.string());
  }
  // CheckedOffset shifts by 12 minus this value, which must not be negative.
  if (log2_sector_size < 9 || log2_sector_size > kDeviceBlockShift) {
    throw std::invalid_argument("testimage: sector size must be 512 to 4096 bytes");
  }
}

uint32_t BlockWriter::SectorAligned(uint32_t size) const {
  const uint32_t mask = sector_size() - 1;
  // Works because sector sizes are powers of two: 1000 + 511 = 1511, and clearing the low 9 bits
  // gives 1024.
  return (size + mask) & ~mask;
}

uint64_t BlockWriter::CheckedOffset(uint32_t device_block, size_t length) const {
  // With 512-byte sectors device block 3 starts at sector 3 << 3 = 24, which the return below
  // turns into byte 12288.
  const uint64_t first_sector = uint64_t{device_block} << (kDeviceBlockShift - log2_sector_size_);
  const uint64_t sectors = length >> log2_sector_size_;
  if (first_sector + sectors > sectors_count_) {
    throw std::out_of_range("testimage: block " + std::to_string(device_block) +
                            " lies beyond the end of the image");
  }
  return first_sector << log2_sector_size_;
}

void BlockWriter::StoreBuffer(uint32_t device_block, uint32_t iv_value,
                              std::vector<uint8_t> buffer, bool encrypted) {
  const uint64_t offset = CheckedOffset(device_block, buffer.size());
  if (encrypted && key_) {
    const auto length = static_cast<uint32_t>(buffer.size());
    // The IV takes the padded length, so ReadBlock must be given a length that rounds up to the
    // same size; otherwise the first 16 bytes decrypt wrongly.
    EncryptCbc(*key_, MakeBlockIv(length, iv_value, sectors_count_, log2_sector_size_), buffer);
  }
  WriteRaw(offset, buffer);
}

std::vector<uint8_t> BlockWriter::WriteMetadataBlock(uint32_t device_block, uint32_t log2_size,
                                                     uint32_t iv_value,
                                                     std::vector<uint8_t> plaintext,
                                                     bool fix_hash) {
  if (log2_size < kDeviceBlockShift || log2_size > 16) {
    throw std::invalid_argument("testimage: metadata blocks are 4 KiB or larger");
  }
  const size_t size = size_t{1} << log2_size;
  if (plaintext.size() > size) {
    throw std::invalid_argument("testimage: plaintext larger than its block");
  }
  // Zero-filling comes before hashing because the hash covers the whole block.
  plaintext.resize(size);
  if (fix_hash) {
    SealMetadataBlock(plaintext);
  }
  // StoreBuffer encrypts its own copy, which leaves the plaintext here intact for the caller.
  StoreBuffer(device_block, iv_value, plaintext, true);
  return plaintext;
}

Sha1Digest BlockWriter::WriteDataBlock(uint32_t device_block, uint32_t iv_value,
                                       std::span<const uint8_t> data, bool encrypted) {
  std::vector<uint8_t> buffer(data.begin(), data.end());
  buffer.resize(SectorAligned(static_cast<uint32_t>(data.size())));
  // Taken before encryption, so the digest is the same whether or not the block is stored
  // encrypted.
  const Sha1Digest digest = Sha1(buffer);
  StoreBuffer(device_block, iv_value, std::move(buffer), encrypted);
  return digest;
}

std::vector<uint8_t> BlockWriter::ReadBlock(uint32_t device_block, uint32_t length,
                                            uint32_t iv_value, bool encrypted) {
  const uint32_t aligned = SectorAligned(length);
  std::vector<uint8_t> buffer = ReadRaw(CheckedOffset(device_block, aligned), aligned);
  if (encrypted && key_) {
    DecryptCbc(*key_, MakeBlockIv(aligned, iv_value, sectors_count_, log2_sector_size_), buffer);
  }
  return buffer;
}

std::vector<uint8_t> BlockWriter::ReadRaw(uint64_t offset, size_t length) {
  if (offset + length > uint64_t{sectors_count_} << log2_sector_size_) {
    throw std::out_of_range("testimage: read beyond the end of the image");
  }
  std::vector<uint8_t> bytes(length);
  // Each transfer seeks first, which a standard file stream needs when it switches between reading
  // and writing.
  file_.seekg(static_cast<std::streamoff>(offset));
  file_.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  if (!file_) {
    throw std::runtime_error("testimage: image read failed");
  }
  return bytes;
}

void BlockWriter::WriteRaw(uint64_t offset, std::span<const uint8_t> bytes) {
  if (offset + bytes.size() > uint64_t{sectors_count_} << log2_sector_size_) {
    throw std::out_of_range("testimage: write beyond the end of the image");
  }
  file_.seekp(static_cast<std::streamoff>(offset));
  file_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Flushing before the test makes a failed write show up in this call, and lets other readers of
  // the file see the bytes.
  file_.flush();
  if (!file_) {
    throw std::runtime_error("testimage: image write failed");
  }
}

}  // namespace testimage
