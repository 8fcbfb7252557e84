/*
 * Runs the block device over an in-memory device and compares its IVs, hashes, reads and writes
 * with fixed answers or with the support code's results. Blocks are built by SealedBlock and
 * stored by StoreEncrypted, then read back through ReadBlock, so an error made alike in the tested
 * read and write paths still shows. A metadata block carries its 20-byte hash in its own bytes 4
 * to 23, so the hash spans passed here often point into the data buffer itself. The last test
 * covers the cache of loaded blocks.
 */
#include "storage/blocks_device.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "storage/block.h"
#include "support/block_writer.h"
#include "support/memory_device.h"

namespace orvel {
namespace {

using testimage::MemoryDevice;

const testimage::Key kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<uint8_t> KeyVector() { return {kKey.begin(), kKey.end()}; }

// A 4 KiB metadata block with a pattern and a correct self hash.
std::vector<uint8_t> SealedBlock(uint8_t seed) {
  std::vector<uint8_t> block(4096);
  // The cast keeps the low byte: with seed 3, byte 100 is 1303, stored as 23. Another seed changes
  // the byte at each position.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13 + seed);
  // Sealing comes last because the hash covers the pattern; a later change to the block makes the
  // hash stale.
  testimage::SealMetadataBlock(block);
  return block;
}

// Stores a block encrypted as the format says, using the test's own AES and IV code.
void StoreEncrypted(MemoryDevice& device, uint32_t block, uint32_t iv, std::vector<uint8_t> plain) {
  // The block is taken by value, so encrypting it in place leaves the caller's copy plain.
  testimage::EncryptCbc(kKey,
                        testimage::MakeBlockIv(static_cast<uint32_t>(plain.size()), iv, device.SectorsCount(),
                                               device.Log2SectorSize()),
                        plain);
  // Block numbers count 4 KiB units whatever the sector size: block 2 starts at byte 8192.
  std::copy(plain.begin(), plain.end(), device.bytes().begin() + (std::ptrdiff_t{block} << 12));
}

TEST(BlockIV, KnownAnswer) {
  // Four big-endian words: block size 4096 (0x1000), the IV value, the sectors count 0x8010, and
  // the sector size in bytes, 1 << 9 = 0x200.
  const std::array<uint8_t, 16> expected = {0x00, 0x00, 0x10, 0x00, 0x12, 0x34, 0x56, 0x78,
                                            0x00, 0x00, 0x80, 0x10, 0x00, 0x00, 0x02, 0x00};
  EXPECT_EQ(BlockIV(4096, 0x12345678, 0x8010, 9), expected);
}

TEST(Sha1OfRanges, KnownAnswerOverSplitRanges) {
  const uint8_t a[] = {'a'};
  const uint8_t bc[] = {'b', 'c'};
  const std::array<uint8_t, 20> expected = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                            0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  // The SHA-1 of "abc", fed as "a" and "bc": where the ranges are split must not change the
  // digest.
  EXPECT_EQ(Sha1OfRanges({a, bc}), expected);
}

TEST(BlocksDevice, HashChecksFollowTheFillRule) {
  auto block = SealedBlock(3);
  std::span<uint8_t> hash(block.data() + 4, 20);
  EXPECT_TRUE(BlocksDevice::CheckHash(block, hash));
  // A hash span of 19 or 21 bytes is refused although it starts at the right place.
  EXPECT_FALSE(BlocksDevice::CheckHash(block, hash.first(19)));
  EXPECT_FALSE(BlocksDevice::CheckHash(block, std::span<uint8_t>(block.data() + 4, 21)));
  // Byte 1000 lies outside the hash field, so only the contents change and the stored hash no
  // longer fits until CalculateHash rewrites it through the span.
  block[1000] ^= 0x10;
  EXPECT_FALSE(BlocksDevice::CheckHash(block, hash));
  BlocksDevice::CalculateHash(block, hash);
  EXPECT_TRUE(BlocksDevice::CheckHash(block, hash));
  const auto expected = testimage::MetadataBlockHash(block);
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), expected.begin()));

  // A data block's hash lies outside it and covers the buffer as it is.
  std::vector<uint8_t> data(512, 0x5A), holder(40);
  std::span<uint8_t> outside(holder.data() + 8, 20);
  BlocksDevice::CalculateHash(data, outside);
  EXPECT_TRUE(BlocksDevice::CheckHash(data, outside));
  EXPECT_TRUE(std::equal(outside.begin(), outside.end(), testimage::Sha1(data).begin()));
}

TEST(BlocksDevice, ReadDecryptsWithTheBlockIVAndChecksTheHash) {
  auto memory = std::make_shared<MemoryDevice>(9, 64);
  StoreEncrypted(*memory, 2, 0x1234, SealedBlock(9));
  BlocksDevice device(memory, KeyVector());
  std::vector<uint8_t> data(4096);
  std::span<uint8_t> hash(data.data() + 4, 20);
  EXPECT_TRUE(device.ReadBlock(2, 1, data, hash, 0x1234, true, true));
  EXPECT_EQ(data, SealedBlock(9));
  // The IV values differ in their lowest bit, which is byte 7 of the IV. CBC carries that flip
  // into plaintext byte 7, inside the hash field, so the check fails.
  EXPECT_FALSE(device.ReadBlock(2, 1, data, hash, 0x1235, true, true));
  // With the last argument false the hash is not checked, so the read succeeds despite the wrong
  // IV.
  EXPECT_TRUE(device.ReadBlock(2, 1, data, hash, 0x1235, true, false));
}

TEST(BlocksDevice, AnotherSectorsCountGarblesOnlyTheFirstSixteenBytes) {
  auto memory = std::make_shared<MemoryDevice>(9, 64);
  StoreEncrypted(*memory, 1, 7, SealedBlock(1));
  BlocksDevice device(memory, KeyVector());
  std::vector<uint8_t> right(4096), wrong(4096);
  device.ReadBlock(1, 1, right, {}, 7, true, false);
  // The sectors count enters only the IV, and CBC mixes the IV into the first 16 plaintext bytes;
  // later ones depend on stored ciphertext alone. The count must be taken from the device at each
  // read for this change to show.
  memory->SetSectorsCount(63);
  device.ReadBlock(1, 1, wrong, {}, 7, true, false);
  EXPECT_FALSE(std::equal(right.begin(), right.begin() + 16, wrong.begin()));
  EXPECT_TRUE(std::equal(right.begin() + 16, right.end(), wrong.begin() + 16));
}

TEST(BlocksDevice, PlainDeviceReturnsStoredBytesAndStillChecksTheHash) {
  auto memory = std::make_shared<MemoryDevice>(9, 16);
  auto block = SealedBlock(4);
  std::copy(block.begin(), block.end(), memory->bytes().begin());
  // Without a key, the IV value 99 and the request for decryption have no effect on the bytes.
  BlocksDevice device(memory, std::nullopt);
  std::vector<uint8_t> data(4096);
  EXPECT_TRUE(device.ReadBlock(0, 1, data, std::span<uint8_t>(data.data() + 4, 20), 99, true, true));
  EXPECT_EQ(data, block);
  memory->bytes()[100] ^= 1;
  EXPECT_FALSE(device.ReadBlock(0, 1, data, std::span<uint8_t>(data.data() + 4, 20), 99, true, true));
}

TEST(BlocksDevice, WriteKeepsTheCallersBufferPlainAndStoresTheNewHash) {
  auto memory = std::make_shared<MemoryDevice>(12, 8);
  BlocksDevice device(memory, KeyVector());
  std::vector<uint8_t> data(4096, 0x33);
  std::span<uint8_t> hash(data.data() + 4, 20);
  device.WriteBlock(3, 1, data, hash, 0x55, true, true);
  // Encryption must work on a copy: the caller goes on using this buffer, in which only the hash
  // field is updated.
  EXPECT_EQ(data[100], 0x33);
  EXPECT_TRUE(testimage::MetadataHashValid(data));
  std::vector<uint8_t> stored(memory->bytes().begin() + 3 * 4096, memory->bytes().begin() + 4 * 4096);
  EXPECT_NE(stored, data);
  testimage::DecryptCbc(kKey, testimage::MakeBlockIv(4096, 0x55, 8, 12), stored);
  // Equality includes the hash field, so the new hash must be in place before the block is
  // encrypted.
  EXPECT_EQ(stored, data);
}

TEST(BlocksDevice, CacheReplacesEntriesAndTreatsExpiredOnesAsMisses) {
  auto blocks = std::make_shared<BlocksDevice>(std::make_shared<MemoryDevice>(9, 64), std::nullopt);
  auto first = *Block::Load(blocks, 5, 12, 4096, 0, {}, true, false, false);
  auto second = std::make_shared<Block>(blocks, 5, 12, 4096, 0, HashRef{nullptr, 4}, true);
  // Both blocks have number 5, so this replaces the entry rather than adding a second one.
  blocks->AddCachedBlock(5, second);
  EXPECT_EQ(blocks->GetCachedBlock(5), second);
  // Removing a number that was never cached must do nothing.
  blocks->RemoveCachedBlock(77);
  first.reset();  // the replaced block's release leaves the new entry in place
  EXPECT_EQ(blocks->GetCachedBlock(5), second);

  // An entry whose block is gone is a miss, for lookups and for the flush.
  auto detached = std::make_shared<Block>(blocks, 9, 12, 4096, 0, HashRef{nullptr, 4}, true);
  detached->Detach();
  blocks->AddCachedBlock(9, detached);
  // Drops the test's last reference, so entry 9 refers to a block that no longer exists.
  detached.reset();
  EXPECT_EQ(blocks->GetCachedBlock(9), nullptr);
  EXPECT_NO_THROW(blocks->FlushCachedBlocks());
}

}  // namespace
}  // namespace orvel
