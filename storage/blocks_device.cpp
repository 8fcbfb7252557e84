/*
 * Moves whole blocks between memory and the sector device, and keeps the table of live blocks. A
 * read fetches sectors, decrypts them in place and then checks the SHA-1 of the plaintext; a write
 * hashes the plaintext first and encrypts a copy. Without a key both directions pass the bytes
 * through unchanged, even for blocks marked encrypted. Ciphers come from a pool guarded by a
 * mutex, so transfers can overlap, while the cache has no lock. Cache entries hold weak
 * references, so they never keep a block alive.
 */
#include "storage/blocks_device.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <stdexcept>

#include "storage/big_endian.h"
#include "storage/block.h"

namespace orvel {

std::array<uint8_t, 16> BlockIV(std::size_t length, uint32_t iv, uint32_t sectors_count, uint32_t log2_sector_size) {
  std::array<uint8_t, 16> bytes{};
  // The length is part of the IV, so a block must be read with the same transfer length it was
  // written with. For 512-byte sectors a length of 1000 counts as 512.
  StoreBE32(bytes, 0, static_cast<uint32_t>((length >> log2_sector_size) << log2_sector_size));
  StoreBE32(bytes, 4, iv);
  StoreBE32(bytes, 8, sectors_count);
  StoreBE32(bytes, 12, uint32_t{1} << log2_sector_size);
  return bytes;
}

std::array<uint8_t, 20> Sha1OfRanges(std::initializer_list<std::span<const uint8_t>> ranges) {
  CryptoPP::SHA1 sha;
  for (auto range : ranges) sha.Update(range.data(), range.size());
  std::array<uint8_t, 20> digest;
  sha.Final(digest.data());
  return digest;
}

// Kept across blocks so that the key schedule is set up once (it costs about as much as
// decrypting 4 KiB); each block resynchronises the chain with its own IV.
struct BlockCipherContext::Ciphers {
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption;
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryption;
};

// One transfer's use of a cipher pair: taken from the pool, or keyed afresh when the pool is
// empty, and put back when the transfer is done.
class BlockCipherContext::Lease {
 public:
  // Only taking a pair from the pool needs the lock; keying a new one happens outside it, so a
  // slow key schedule does not hold up other transfers.
  explicit Lease(BlockCipherContext& context) : context_(context) {
    {
      std::lock_guard lock(context_.pool_mutex_);
      if (!context_.pool_.empty()) {
        ciphers_ = std::move(context_.pool_.back());
        context_.pool_.pop_back();
      }
    }
    if (!ciphers_) {
      ciphers_ = std::make_unique<Ciphers>();
      // This IV only satisfies the keying call; both block functions resynchronise with the
      // block's own IV before processing data.
      const std::array<uint8_t, 16> zero_iv{};
      const auto& key = context_.key_;
      ciphers_->decryption.SetKeyWithIV(key.data(), key.size(), zero_iv.data(), zero_iv.size());
      ciphers_->encryption.SetKeyWithIV(key.data(), key.size(), zero_iv.data(), zero_iv.size());
    }
  }
  ~Lease() {
    std::lock_guard lock(context_.pool_mutex_);
    context_.pool_.push_back(std::move(ciphers_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Ciphers* operator->() const { return ciphers_.get(); }

 private:
  BlockCipherContext& context_;
  std::unique_ptr<Ciphers> ciphers_;
};

// The first pair goes into the pool when the lease ends, so the first transfer finds it already
// keyed.
BlockCipherContext::BlockCipherContext(std::shared_ptr<Device> device, std::vector<uint8_t> key)
    : device_(std::move(device)), key_(std::move(key)) {
  // A key AES refuses fails here, as it did when the first cipher pair was keyed at once.
  Lease first(*this);
}

BlockCipherContext::~BlockCipherContext() { std::fill(key_.begin(), key_.end(), 0); }

void BlockCipherContext::DecryptBlock(std::span<uint8_t> data, uint32_t iv) {
  auto block_iv = BlockIV(data.size(), iv, device_->SectorsCount(), device_->Log2SectorSize());
  Lease ciphers(*this);
  ciphers->decryption.Resynchronize(block_iv.data(), block_iv.size());
  // CBC works on whole 16-byte units, so a tail shorter than that is left as it is: of 1000 bytes,
  // 992 are processed.
  ciphers->decryption.ProcessData(data.data(), data.data(), data.size() & ~std::size_t{15});
}

void BlockCipherContext::EncryptBlock(std::span<uint8_t> data, uint32_t iv) {
  auto block_iv = BlockIV(data.size(), iv, device_->SectorsCount(), device_->Log2SectorSize());
  Lease ciphers(*this);
  ciphers->encryption.Resynchronize(block_iv.data(), block_iv.size());
  ciphers->encryption.ProcessData(data.data(), data.data(), data.size() & ~std::size_t{15});
}

// device_ is declared before cipher_ and so is initialised first, which lets the cipher context
// share it here.
BlocksDevice::BlocksDevice(std::shared_ptr<Device> device, std::optional<std::vector<uint8_t>> key)
    : device_(std::move(device)),
      cipher_(key ? std::make_unique<BlockCipherContext>(device_, std::move(*key)) : nullptr) {}

BlocksDevice::~BlocksDevice() = default;

uint64_t BlocksDevice::BlockToSector(uint32_t block) const {
  // With 512-byte sectors the shift is 3, so block 5 starts at sector 40. The sector size must not
  // exceed 4096, or the shift count would be negative.
  return uint64_t{block} << (12 - device_->Log2SectorSize());
}

uint32_t BlocksDevice::CheckedFirstSector(uint32_t block) const {
  if (device_->Log2SectorSize() > 12) throw std::runtime_error("BlocksDevice: Unsupported sector size (>4096)");
  // The multiplication is done in 64 bits so that overflow can be seen: with 512-byte sectors,
  // block 2^29 would start at sector 2^32 and is refused.
  const uint64_t sector = BlockToSector(block);
  // Sectors beyond 32 bits lie beyond every device; a wrapped number would address another block.
  if (sector > UINT32_MAX) throw std::runtime_error("BlocksDevice: Block out of device.");
  return static_cast<uint32_t>(sector);
}

bool BlocksDevice::ReadBlock(uint32_t block, uint32_t /*size_in_4k_units*/, std::span<uint8_t> data,
                             std::span<const uint8_t> hash, uint32_t iv, bool encrypted, bool check_hash) {
  const uint32_t first_sector = CheckedFirstSector(block);
  // The length of the data span decides how many sectors are read; the size argument is not used.
  device_->ReadSectors(data, first_sector, static_cast<uint32_t>(data.size() >> device_->Log2SectorSize()));
  if (encrypted && cipher_) cipher_->DecryptBlock(data, iv);
  // The hash covers the plaintext, so decryption has to come first. When the check fails, the
  // buffer still holds what was read.
  return check_hash ? CheckHash(data, hash) : true;
}

bool BlocksDevice::ReadLocatedBlock(const BlockLocation& location, std::span<uint8_t> buffer) {
  // The log2 range is tested before the shift that depends on it. A location of the wrong shape,
  // or a buffer of the wrong length, returns false without touching the device.
  if (location.log2_size < 12 || location.log2_size > 16 || location.data_size > (uint32_t{1} << location.log2_size) ||
      buffer.size() != TransferSize(location.data_size))
    return false;
  return ReadBlock(location.block, uint32_t{1} << (location.log2_size - 12), buffer, location.hash, location.iv,
                   location.encrypted, true);
}

uint32_t BlocksDevice::TransferSize(uint32_t data_size) const {
  const uint64_t sector_size = uint64_t{1} << device_->Log2SectorSize();
  // Rounds up in 64 bits so that the addition cannot wrap. With 512-byte sectors 1000 becomes
  // 1024, and 0 stays 0.
  return static_cast<uint32_t>((uint64_t{data_size} + sector_size - 1) / sector_size * sector_size);
}

void BlocksDevice::WriteBlock(uint32_t block, uint32_t /*size_in_4k_units*/, std::span<uint8_t> data,
                              std::span<uint8_t> hash, uint32_t iv, bool encrypted, bool recalc_hash) {
  const uint32_t first_sector = CheckedFirstSector(block);
  const auto count = static_cast<uint32_t>(data.size() >> device_->Log2SectorSize());
  // Hashing precedes encryption because a self-hashed block carries its digest inside the data,
  // and the new digest must be among the bytes that are stored.
  if (recalc_hash) CalculateHash(data, hash);
  if (encrypted && cipher_) {
    // The caller's span may be a cached block's live buffer, which has to stay plaintext, so only
    // a copy is encrypted.
    std::vector<uint8_t> copy(data.begin(), data.end());
    cipher_->EncryptBlock(copy, iv);
    device_->WriteSectors(copy, first_sector, count);
  } else {
    device_->WriteSectors(data, first_sector, count);
  }
}

// Call it once for each block, after its hash has been calculated: the IV depends on the span's
// length, and each block starts a chain of its own.
void BlocksDevice::EncryptInPlace(std::span<uint8_t> data, uint32_t iv, bool encrypted) {
  if (encrypted && cipher_) cipher_->EncryptBlock(data, iv);
}

// Neither hashes nor encrypts, and live cached blocks are not updated.
void BlocksDevice::WriteStored(uint32_t block, std::span<const uint8_t> data) {
  const uint32_t first_sector = CheckedFirstSector(block);
  device_->WriteSectors(data, first_sector, static_cast<uint32_t>(data.size() >> device_->Log2SectorSize()));
}

namespace {

// Where the hash span sits inside the data, if it does.
std::optional<std::size_t> OffsetInside(std::span<const uint8_t> data, std::span<const uint8_t> hash) {
  if (hash.empty() || data.empty()) return std::nullopt;
  // Compared as integers because the spans may belong to different buffers, whose pointers have no
  // portable order.
  auto begin = reinterpret_cast<std::uintptr_t>(data.data());
  auto at = reinterpret_cast<std::uintptr_t>(hash.data());
  // The hash must lie inside as a whole. In 4096 bytes of data a 20-byte hash at 4076 gives that
  // offset, while one at 4080 has only 16 bytes left and counts as outside.
  if (at < begin || at - begin > data.size() || hash.size() > data.size() - (at - begin)) return std::nullopt;
  return at - begin;
}

constexpr std::array<uint8_t, 20> kHashFill = [] {
  std::array<uint8_t, 20> fill{};
  for (auto& byte : fill) byte = 0xFF;
  return fill;
}();

}  // namespace

void BlocksDevice::CalculateHash(std::span<uint8_t> data, std::span<uint8_t> hash) {
  // The two spans share memory in this case, so filling the hash also changes the data about to be
  // hashed; the digest then overwrites the fill.
  if (OffsetInside(data, hash)) std::fill(hash.begin(), hash.end(), 0xFF);
  auto digest = Sha1OfRanges({data});
  // A span shorter than the digest, such as an empty one, receives nothing.
  if (hash.size() >= digest.size()) std::copy(digest.begin(), digest.end(), hash.begin());
}

bool BlocksDevice::CheckHash(std::span<const uint8_t> data, std::span<const uint8_t> hash) {
  if (hash.size() != kHashFill.size()) return false;
  std::array<uint8_t, 20> digest;
  if (auto offset = OffsetInside(data, hash)) {
    // Gives the digest CalculateHash would produce without changing the read-only data. For 4096
    // bytes with the hash at offset 4, the ranges are 4, 20 and 4072 bytes long.
    digest = Sha1OfRanges({data.first(*offset), kHashFill, data.subspan(*offset + hash.size())});
  } else {
    digest = Sha1OfRanges({data});
  }
  return std::equal(digest.begin(), digest.end(), hash.begin());
}

std::shared_ptr<Block> BlocksDevice::GetCachedBlock(uint32_t block) const {
  auto it = cache_.find(block);
  return it == cache_.end() ? nullptr : it->second.block.lock();
}

void BlocksDevice::AddCachedBlock(uint32_t block, const std::shared_ptr<Block>& cached) {
  // An existing entry is replaced. The raw address is kept beside the weak reference because a
  // block under destruction can no longer be reached through the latter.
  cache_[block] = CacheEntry{cached, cached.get()};
}

void BlocksDevice::RemoveCachedBlock(uint32_t block) { cache_.erase(block); }

void BlocksDevice::RemoveCachedBlock(uint32_t block, const Block* cached) {
  auto it = cache_.find(block);
  if (it != cache_.end() && it->second.raw == cached) cache_.erase(it);
}

void BlocksDevice::FlushCachedBlocks() {
  // Each pass writes back what is dirty; a hash holder marked dirty by a pass is written by
  // the next. Hash chains end in self-hashed metadata blocks, so the passes are bounded.
  for (std::size_t pass = 0; pass <= cache_.size() + 1; ++pass) {
    // Strong references are gathered before any write, so each pass works on a fixed list. If a
    // dirty data block has its hash in a clean metadata block, the first pass writes the data
    // block, the second the metadata block, and the third finds nothing.
    std::vector<std::shared_ptr<Block>> dirty;
    for (auto& [number, entry] : cache_) {
      if (auto live = entry.block.lock(); live && live->IsDirty()) dirty.push_back(std::move(live));
    }
    if (dirty.empty()) return;
    for (auto& block : dirty) block->Flush();
  }
}

}  // namespace orvel
