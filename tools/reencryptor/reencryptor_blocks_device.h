#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/blocks_device.h"

class ProgressLine;
class WorkerPool;

// What is remembered of one block read: enough to read it again, and whose block it is.
struct BlockRecord {
  static constexpr uint32_t kNoOwner = UINT32_MAX;
  uint32_t data_size;  // bytes read, a whole number of sectors
  uint32_t size_in_4k_units;
  uint32_t iv;
  bool encrypted;
  uint32_t owner = kNoOwner;  // the file being read when it was recorded, by its index in the device
  bool operator==(const BlockRecord&) const = default;
};

using RecordedRead = std::pair<uint32_t, BlockRecord>;

// A block device that records every block read through it, so that the blocks a volume walk
// reached can be copied, re-encrypted, to another device. Recording happens on the walk's
// thread only; the copy reads and writes on the pool's threads.
class ReencryptorBlocksDevice : public orvel::BlocksDevice {
 public:
  using BlocksDevice::BlocksDevice;

  bool ReadBlock(uint32_t block, uint32_t size_in_4k_units, std::span<uint8_t> data, std::span<const uint8_t> hash,
                 uint32_t iv, bool encrypted, bool check_hash) override;

  // The last record of a block wins. It belongs to the file being read, if any.
  void Record(uint32_t block, BlockRecord record);
  // What a read of a located block records.
  BlockRecord RecordOf(const orvel::BlockLocation& location) const;
  // While one lives, successful reads are appended to `into` instead of being recorded, so
  // that the walk can record them once the reads that came before them have been checked.
  class HeldReads {
   public:
    HeldReads(ReencryptorBlocksDevice& device, std::vector<RecordedRead>& into) : device_(device) {
      device_.held_ = &into;
    }
    ~HeldReads() { device_.held_ = nullptr; }
    HeldReads(const HeldReads&) = delete;
    HeldReads& operator=(const HeldReads&) = delete;

   private:
    ReencryptorBlocksDevice& device_;
  };

  // While one lives, what is recorded belongs to the file at `path` (below the volume root).
  class FileReads {
   public:
    FileReads(ReencryptorBlocksDevice& device, const std::filesystem::path& path) : device_(device) {
      device_.file_ = &path;
    }
    ~FileReads() {
      device_.file_ = nullptr;
      device_.owner_ = BlockRecord::kNoOwner;
    }
    FileReads(const FileReads&) = delete;
    FileReads& operator=(const FileReads&) = delete;

   private:
    ReencryptorBlocksDevice& device_;
  };
  // The path of the file whose read recorded `block`, or null.
  const std::string* OwnerOf(uint32_t block) const;

  // Refuses, before anything is written, recorded blocks whose ranges run into the next one.
  void CheckRecordsDisjoint() const;
  // Reads every recorded block once more, decrypted with this device's key, and writes it
  // through `output`, encrypted with its key: runs of blocks handed to the pool's threads in
  // ascending block order, the progress line written at a bounded rate. Stops handing out
  // runs at the first failure or interruption, lets those in flight finish, then throws the
  // failure that comes first in block order, or Interrupted. `written` counts the blocks
  // written, also when it throws. `written_range`, when given, is told on this thread, in
  // ascending order, the byte ranges of the output that the copy has written (with the gaps
  // between blocks), a few MiB at a time. With `left_unread` (in place, where a copy that stops
  // leaves an image that opens under neither key), a block whose read fails is read again a
  // few times; one that still cannot be read is left as it is, its number added to
  // `left_unread` in ascending order, and the copy goes on.
  void Reencrypt(const std::shared_ptr<orvel::BlocksDevice>& output, WorkerPool& pool, ProgressLine& progress,
                 uint64_t& written, const std::function<void(uint64_t offset, uint64_t length)>& written_range = {},
                 std::vector<uint32_t>* left_unread = nullptr);

  const std::map<uint32_t, BlockRecord>& records() const { return records_; }
  uint64_t recorded_bytes() const { return recorded_bytes_; }

 private:
  // Reads a recorded block again as it was recorded, for the copy. A failed read throws, or
  // with `retry` is tried again up to kReadRetries times, then gives false.
  bool ReadRecorded(uint32_t block, const BlockRecord& record, std::span<uint8_t> data, bool retry);
  static constexpr int kReadRetries = 3;

  std::map<uint32_t, BlockRecord> records_;
  uint64_t recorded_bytes_ = 0;
  std::vector<RecordedRead>* held_ = nullptr;
  std::vector<std::string> owners_;  // display paths of files, indexed by BlockRecord::owner
  const std::filesystem::path* file_ = nullptr;  // the file being read
  uint32_t owner_ = BlockRecord::kNoOwner;        // its index, once it has one
};
