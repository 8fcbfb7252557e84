#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "storage/result.h"

namespace orvel {

class Block;
class BlocksDevice;

// Leaves new elements uninitialised: a block's buffer is filled whole by the read that loads it.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(at)) U;
    } else {
      ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
  }
};

// Where a block's 20-byte hash lies: in `block` (empty: the block itself) at `offset`.
struct HashRef {
  std::shared_ptr<Block> block;
  uint64_t offset = 0;
};

// One block of the volume held in memory as plaintext, shared through the block cache.
class Block {
  // Only Load makes blocks whose buffer the read that follows fills.
  struct Unfilled {
    explicit Unfilled() = default;
  };

 public:
  // A block with a zero-filled buffer; Load makes the blocks of the cache.
  Block(std::shared_ptr<BlocksDevice> device, uint32_t block_number, uint32_t log2_size, uint32_t data_size,
        uint32_t iv, HashRef hash, bool encrypted);
  // Public only for the shared-ownership factory.
  Block(Unfilled, std::shared_ptr<BlocksDevice> device, uint32_t block_number, uint32_t log2_size,
        uint32_t data_size, uint32_t iv, HashRef hash, bool encrypted);
  virtual ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  static Result<std::shared_ptr<Block>> Load(const std::shared_ptr<BlocksDevice>& device, uint32_t block,
                                             uint32_t log2_size, uint32_t data_size, uint32_t iv, HashRef hash,
                                             bool encrypted, bool load, bool check_hash);
  static Result<std::shared_ptr<Block>> LoadMetadataBlock(const std::shared_ptr<BlocksDevice>& device,
                                                          uint32_t block, uint32_t log2_size, uint32_t iv, bool load,
                                                          bool check_hash);

  std::span<const uint8_t> Data() const { return {data_.data(), data_size_}; }
  std::span<uint8_t> MutableData();

  uint32_t BlockNumber() const { return block_number_; }
  uint32_t Log2Size() const { return log2_size_; }
  uint32_t DataSize() const { return data_size_; }
  uint32_t IV() const { return iv_; }
  bool IsEncrypted() const { return encrypted_; }
  bool IsDirty() const { return dirty_; }
  const std::shared_ptr<BlocksDevice>& device() const { return device_; }

  void Flush();
  void Detach();
  void Resize(uint32_t new_size);
  bool Reload(bool check_hash);
  uint32_t SectorAlignedSize(uint32_t size) const;

 private:
  uint32_t SizeIn4kUnits() const { return uint32_t{1} << (log2_size_ - 12); }
  // The 20-byte span where the hash lies (empty when the reference points outside its holder).
  std::span<uint8_t> HashSpan();
  void WriteBack();

  std::shared_ptr<BlocksDevice> device_;
  uint32_t block_number_;
  uint32_t log2_size_;
  uint32_t data_size_;
  uint32_t iv_;
  bool encrypted_;
  bool dirty_ = false;
  bool detached_ = false;
  HashRef hash_;
  std::vector<uint8_t, UninitialisedAllocator<uint8_t>> data_;
};

}  // namespace orvel
