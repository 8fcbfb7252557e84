/*
 * Keeps one block's plaintext in memory from its load to its write-back. Load returns the live
 * cached block of a number if there is one; otherwise it registers a new block and reads into its
 * buffer. MutableData marks the block dirty, and Flush or the destructor writes it. Writing puts a
 * new hash into the block that holds it and marks that holder dirty too, so changes travel up the
 * hash chain one block at a time.
 */
#include "storage/block.h"

#include <algorithm>
#include <iostream>

#include "storage/blocks_device.h"
#include "storage/metadata_block_header.h"

namespace orvel {

Block::Block(std::shared_ptr<BlocksDevice> device, uint32_t block_number, uint32_t log2_size, uint32_t data_size,
             uint32_t iv, HashRef hash, bool encrypted)
    : Block(Unfilled{}, std::move(device), block_number, log2_size, data_size, iv, std::move(hash), encrypted) {
  std::fill(data_.begin(), data_.end(), 0);
}

Block::Block(Unfilled, std::shared_ptr<BlocksDevice> device, uint32_t block_number, uint32_t log2_size,
             uint32_t data_size, uint32_t iv, HashRef hash, bool encrypted)
    : device_(std::move(device)),
      block_number_(block_number),
      log2_size_(log2_size),
      data_size_(data_size),
      iv_(iv),
      encrypted_(encrypted),
      hash_(std::move(hash)),
      data_(SectorAlignedSize(data_size)) {}

Block::~Block() {
  // A detached block no longer stands in the cache, and its pending changes are dropped unwritten.
  if (detached_) return;
  if (dirty_) {
    // A release cannot report a failure to anyone; say so rather than end the program.
    try {
      WriteBack();
    } catch (const std::exception& e) {
      std::cerr << "Error: failed to write back block " << block_number_ << ": " << e.what() << "\n";
    }
    dirty_ = false;
  }
  // The cache's weak reference has already expired here, so the entry is matched by raw address; a
  // newer block registered under the same number stays.
  device_->RemoveCachedBlock(block_number_, this);
  detached_ = true;
}

namespace {

bool HashSpanFits(const HashRef& hash, std::size_t own_size) {
  const std::size_t holder_size = hash.block ? hash.block->DataSize() : own_size;
  // Testing the offset first keeps the subtraction from wrapping. With a 20-byte hash and a
  // 4096-byte holder, offset 4076 fits and 4077 does not.
  return hash.offset <= holder_size && holder_size - hash.offset >= kBlockHashSize;
}

}  // namespace

Result<std::shared_ptr<Block>> Block::Load(const std::shared_ptr<BlocksDevice>& device, uint32_t block,
                                           uint32_t log2_size, uint32_t data_size, uint32_t iv, HashRef hash,
                                           bool encrypted, bool load, bool check_hash) {
  if (auto cached = device->GetCachedBlock(block)) {
    // One number, one buffer: a second user asking for another shape would index a buffer
    // that is not the one it expects.
    if (cached->log2_size_ != log2_size || cached->data_size_ != data_size || cached->iv_ != iv ||
        cached->encrypted_ != encrypted)
      return OrvelError::kBlockBadHash;
    // A hit shares the live buffer, including changes not yet written, and reads nothing from the
    // device.
    return cached;
  }
  if (log2_size < 12 || log2_size > 16 || data_size > (uint32_t{1} << log2_size)) return OrvelError::kBlockBadHash;
  if (data_size != 0 && !HashSpanFits(hash, data_size)) return OrvelError::kBlockBadHash;

  // A new block starts zeroed; the read fills a loaded one whole.
  const bool read = data_size != 0 && load;
  auto result = read ? std::make_shared<Block>(Unfilled{}, device, block, log2_size, data_size, iv, std::move(hash),
                                               encrypted)
                     : std::make_shared<Block>(device, block, log2_size, data_size, iv, std::move(hash), encrypted);
  // Registered before the read: if the read fails, the only reference is dropped and the
  // destructor takes the entry out again.
  device->AddCachedBlock(block, result);
  if (!read) return result;
  if (!device->ReadBlock(block, result->SizeIn4kUnits(), result->data_, result->HashSpan(), iv, encrypted,
                         check_hash))
    return OrvelError::kBlockBadHash;
  return result;
}

Result<std::shared_ptr<Block>> Block::LoadMetadataBlock(const std::shared_ptr<BlocksDevice>& device, uint32_t block,
                                                        uint32_t log2_size, uint32_t iv, bool load, bool check_hash) {
  // The range is checked before log2_size serves as a shift count below. The null holder passed to
  // Load means that the hash lies in the block's own data.
  if (log2_size < 12 || log2_size > 16) return OrvelError::kBlockBadHash;
  return Load(device, block, log2_size, uint32_t{1} << log2_size, iv, HashRef{nullptr, kMetadataHashOffset},
              true, load, check_hash);
}

std::span<uint8_t> Block::MutableData() {
  // Only this call marks the change, so a span kept across a Flush must be requested again before
  // more writing.
  dirty_ = true;
  return {data_.data(), data_size_};
}

std::span<uint8_t> Block::HashSpan() {
  Block* holder = hash_.block ? hash_.block.get() : this;
  if (!HashSpanFits(hash_, data_size_)) return {};
  return std::span<uint8_t>(holder->data_).subspan(hash_.offset, kBlockHashSize);
}

void Block::WriteBack() {
  Block* holder = hash_.block ? hash_.block.get() : this;
  // The digest lands in the holder's buffer, so the holder needs writing as well. For a
  // self-hashed block this sets its own flag again.
  holder->dirty_ = true;
  device_->WriteBlock(block_number_, SizeIn4kUnits(), data_, HashSpan(), iv_, encrypted_, true);
}

void Block::Flush() {
  if (detached_ || !dirty_) return;
  WriteBack();
  // Cleared after WriteBack, which sets the flag on a self-hashed block; an exception skips this
  // line and leaves the block dirty for another try.
  dirty_ = false;
}

void Block::Detach() {
  if (detached_) return;
  device_->RemoveCachedBlock(block_number_, this);
  detached_ = true;
}

uint32_t Block::SectorAlignedSize(uint32_t size) const { return device_->TransferSize(size); }

// The buffer changes only in whole sectors: with 512-byte sectors, going from 100 to 300 bytes
// keeps 512, while 600 grows it to 1024. Earlier spans may dangle after that.
void Block::Resize(uint32_t new_size) {
  if (new_size == data_size_) return;
  data_size_ = new_size;
  const uint32_t aligned = SectorAlignedSize(new_size);
  if (aligned == data_.size()) return;
  // The explicit 0 is needed because the vector's allocator leaves elements uninitialised when no
  // value is given.
  data_.resize(aligned, 0);
  dirty_ = true;
}

bool Block::Reload(bool check_hash) {
  return device_->ReadBlock(block_number_, SizeIn4kUnits(), data_, HashSpan(), iv_, encrypted_, check_hash);
}

}  // namespace orvel
