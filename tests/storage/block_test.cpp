/*
 * Checks how Block objects load, cache, hash and write back, on a device held in memory. The tests
 * prepare stored bytes directly, go through Block and BlocksDevice, and then look at the bytes and
 * at the device's read and write counters. A metadata block carries its own hash, while a data
 * block keeps its hash in another block, the holder, so writing the data changes the holder too.
 * Blocks are shared while somebody holds them, which is why many tests keep a pointer they hardly
 * use.
 */
#include "storage/block.h"

#include <gtest/gtest.h>

#include "storage/blocks_device.h"
#include "support/block_writer.h"
#include "support/memory_device.h"

namespace orvel {
namespace {

using testimage::MemoryDevice;

struct Fixture {
  std::shared_ptr<MemoryDevice> memory = std::make_shared<MemoryDevice>(9, 256);
  std::shared_ptr<BlocksDevice> blocks = std::make_shared<BlocksDevice>(memory, std::nullopt);

  // Puts a sealed 4 KiB metadata block at device block `number` (plain device).
  void PutMetadataBlock(uint32_t number, uint8_t fill) {
    // Goes straight into the device's memory, past the cache and the counters. Sealing must come
    // before the copy, or the stored block would not verify.
    std::vector<uint8_t> block(4096, fill);
    testimage::SealMetadataBlock(block);
    std::copy(block.begin(), block.end(), memory->bytes().begin() + (std::ptrdiff_t{number} << 12));
  }
  std::shared_ptr<Block> Metadata(uint32_t number) { return *Block::LoadMetadataBlock(blocks, number, 12, 0, true, true); }
};

TEST(Block, OneNumberSharesOneBlock) {
  Fixture f;
  f.PutMetadataBlock(1, 0x11);
  auto a = f.Metadata(1);
  auto b = f.Metadata(1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(f.memory->reads, 1);
}

TEST(Block, ACacheHitOfAnotherShapeIsAnError) {
  Fixture f;
  f.PutMetadataBlock(1, 0x11);
  auto a = f.Metadata(1);
  // The cached block has the shape {12, 4096, 0, true}; each row departs from it in size, data
  // size, IV or encryption. `a` stays alive so that every load meets the cached block.
  struct Case {
    uint32_t log2_size, data_size, iv;
    bool encrypted;
  } cases[] = {{13, 8192, 0, true}, {12, 100, 0, true}, {12, 4096, 1, true}, {12, 4096, 0, false}};
  for (auto c : cases) {
    auto again = Block::Load(f.blocks, 1, c.log2_size, c.data_size, c.iv, HashRef{nullptr, 4}, c.encrypted, true, true);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), OrvelError::kBlockBadHash);
  }
}

TEST(Block, BadHashLeavesNoCacheEntry) {
  Fixture f;
  f.PutMetadataBlock(2, 0x22);
  f.memory->bytes()[2 * 4096 + 200] ^= 1;
  auto bad = Block::LoadMetadataBlock(f.blocks, 2, 12, 0, true, true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), OrvelError::kBlockBadHash);
  // Flipping the same bit again restores the block. The second load succeeds with a second read,
  // which shows that the failed one left nothing behind in the cache.
  f.memory->bytes()[2 * 4096 + 200] ^= 1;
  EXPECT_TRUE(Block::LoadMetadataBlock(f.blocks, 2, 12, 0, true, true).has_value());
  EXPECT_EQ(f.memory->reads, 2);
  EXPECT_EQ(f.memory->writes, 0);
}

TEST(Block, NewAndEmptyBlocksReadNothing) {
  Fixture f;
  auto fresh = *Block::LoadMetadataBlock(f.blocks, 3, 12, 0, false, true);
  EXPECT_EQ(fresh->Data().size(), 4096u);
  EXPECT_EQ(std::count(fresh->Data().begin(), fresh->Data().end(), 0), 4096);
  // Finds the block still held by `fresh`, so nothing is read although this helper asks for a
  // load.
  auto holder = f.Metadata(3);
  auto empty = *Block::Load(f.blocks, 4, 12, 0, 0, HashRef{holder, 100}, true, true, true);
  EXPECT_TRUE(empty->Data().empty());
  EXPECT_EQ(f.memory->reads, 0);
}

TEST(Block, AHashSpanOutsideItsHolderIsRefused) {
  Fixture f;
  auto holder = *Block::LoadMetadataBlock(f.blocks, 3, 12, 0, false, true);
  // A hash takes 20 bytes, so 4076 is the last offset that fits in 4096 and 4077 is one too far. 1
  // << 40 would turn into 0 if it were cut to 32 bits.
  for (uint64_t offset : {uint64_t{4077}, uint64_t{4096}, uint64_t{1} << 40}) {
    auto data = Block::Load(f.blocks, 4, 12, 4096, 0, HashRef{holder, offset}, true, true, true);
    EXPECT_FALSE(data.has_value()) << offset;
  }
  EXPECT_EQ(f.memory->reads, 0);
}

TEST(Block, ShortDataBlockIsHashedOverWholeSectors) {
  Fixture f;
  auto holder = *Block::LoadMetadataBlock(f.blocks, 3, 12, 0, false, true);
  auto data = *Block::Load(f.blocks, 4, 12, 100, 0, HashRef{holder, 200}, true, false, true);
  EXPECT_EQ(data->Data().size(), 100u);
  auto bytes = data->MutableData();
  std::fill(bytes.begin(), bytes.end(), 0x77);
  data->Flush();
  EXPECT_TRUE(holder->IsDirty());
  // The hash covers the full 512-byte sector: 100 bytes of data followed by 412 zeros. The flush
  // stores it in the holder and leaves the holder dirty, so just one write is counted.
  std::vector<uint8_t> sector(512, 0);
  std::fill(sector.begin(), sector.begin() + 100, 0x77);
  const auto expected = testimage::Sha1(sector);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), holder->Data().begin() + 200));
  EXPECT_EQ(f.memory->writes, 1);
}

TEST(Block, ReleaseWritesADirtyBlockOnceAndNothingElse) {
  Fixture f;
  f.PutMetadataBlock(5, 0x55);
  { f.Metadata(5); }
  EXPECT_EQ(f.memory->writes, 0);
  {
    auto block = f.Metadata(5);
    block->MutableData()[500] = 0x99;
  }
  EXPECT_EQ(f.memory->writes, 1);
  std::span<const uint8_t> stored(f.memory->bytes().data() + 5 * 4096, 4096);
  EXPECT_EQ(stored[500], 0x99);
  EXPECT_TRUE(testimage::MetadataHashValid(stored));
  {
    auto block = f.Metadata(5);
    block->MutableData()[501] = 0x98;
    // Detaching gives up the change, so the release that follows writes nothing and the counter
    // stays at 1.
    block->Detach();
  }
  EXPECT_EQ(f.memory->writes, 1);
}

TEST(Block, AFailingWriteBackAtReleaseDoesNotEndTheProgram) {
  Fixture f;
  // Makes the first write fail. It happens while the block is being destroyed, where an escaping
  // exception would end the program; the cache entry must be gone all the same.
  f.memory->fail_write_at = 1;
  {
    auto block = *Block::LoadMetadataBlock(f.blocks, 6, 12, 0, false, true);
    block->MutableData()[0] = 1;
  }
  EXPECT_EQ(f.blocks->GetCachedBlock(6), nullptr);
}

TEST(Block, FlushRepeatsUntilNothingIsDirty) {
  Fixture f;
  f.PutMetadataBlock(7, 0x70);
  auto holder = f.Metadata(7);
  auto data = *Block::Load(f.blocks, 8, 12, 4096, 0, HashRef{holder, 40}, true, false, true);
  data->MutableData()[0] = 1;
  // Writing the data block puts a new hash into the holder and makes it dirty again, so a single
  // pass could leave the holder unwritten.
  f.blocks->FlushCachedBlocks();
  EXPECT_FALSE(data->IsDirty());
  EXPECT_FALSE(holder->IsDirty());
  std::span<const uint8_t> stored_holder(f.memory->bytes().data() + 7 * 4096, 4096);
  EXPECT_TRUE(testimage::MetadataHashValid(stored_holder));
  const auto data_hash = testimage::Sha1(std::span<const uint8_t>(f.memory->bytes().data() + 8 * 4096, 4096));
  EXPECT_TRUE(std::equal(data_hash.begin(), data_hash.end(), stored_holder.begin() + 40));
}

TEST(Block, ResizeChangesTheBufferOnlyAcrossSectors) {
  Fixture f;
  auto holder = *Block::LoadMetadataBlock(f.blocks, 3, 12, 0, false, true);
  auto data = *Block::Load(f.blocks, 4, 12, 100, 0, HashRef{holder, 200}, true, false, true);
  // Clears the dirty state of the new block, so the checks below see only what Resize does. 100
  // and 300 bytes both fit one 512-byte sector and change nothing on disk; 1000 bytes need a
  // second sector, which makes the block dirty and adds zeros.
  data->Flush();
  data->Resize(100);
  data->Resize(300);
  EXPECT_EQ(data->DataSize(), 300u);
  EXPECT_FALSE(data->IsDirty());
  data->Resize(1000);
  EXPECT_TRUE(data->IsDirty());
  EXPECT_EQ(data->Data().size(), 1000u);
  EXPECT_EQ(data->Data()[999], 0);
}

}  // namespace
}  // namespace orvel
