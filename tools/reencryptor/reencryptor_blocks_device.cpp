#include "tools/reencryptor/reencryptor_blocks_device.h"

#include <fmt/core.h>

#include <atomic>
#include <deque>
#include <exception>
#include <future>
#include <stdexcept>

#include "items/orvel_item.h"
#include "tools/reencryptor/interruption.h"
#include "tools/reencryptor/progress_line.h"
#include "tools/reencryptor/worker_pool.h"

bool ReencryptorBlocksDevice::ReadBlock(uint32_t block, uint32_t size_in_4k_units, std::span<uint8_t> data,
                                        std::span<const uint8_t> hash, uint32_t iv, bool encrypted, bool check_hash) {
  if (!BlocksDevice::ReadBlock(block, size_in_4k_units, data, hash, iv, encrypted, check_hash)) return false;
  const BlockRecord record{static_cast<uint32_t>(data.size()), size_in_4k_units, iv, encrypted};
  if (held_) {
    held_->emplace_back(block, record);
  } else {
    Record(block, record);
  }
  return true;
}

void ReencryptorBlocksDevice::Record(uint32_t block, BlockRecord record) {
  // A file's path is kept once one of its blocks is recorded: most files hold none that a
  // report could name.
  if (file_ && owner_ == BlockRecord::kNoOwner) {
    owner_ = static_cast<uint32_t>(owners_.size());
    owners_.push_back(orvel::DisplayPath(*file_));
  }
  record.owner = file_ ? owner_ : BlockRecord::kNoOwner;
  auto [it, inserted] = records_.try_emplace(block, record);
  if (!inserted) {
    recorded_bytes_ -= it->second.data_size;
    it->second = record;
  }
  recorded_bytes_ += record.data_size;
}

BlockRecord ReencryptorBlocksDevice::RecordOf(const orvel::BlockLocation& location) const {
  return {TransferSize(location.data_size), uint32_t{1} << (location.log2_size - 12), location.iv, location.encrypted};
}

const std::string* ReencryptorBlocksDevice::OwnerOf(uint32_t block) const {
  const auto it = records_.find(block);
  if (it == records_.end() || it->second.owner == BlockRecord::kNoOwner) return nullptr;
  return &owners_.at(it->second.owner);
}

bool ReencryptorBlocksDevice::ReadRecorded(uint32_t block, const BlockRecord& record, std::span<uint8_t> data,
                                           bool retry) {
  for (int attempt = 0;; ++attempt) {
    try {
      // Called directly: the copy's own reads are not recorded.
      BlocksDevice::ReadBlock(block, record.size_in_4k_units, data, {}, record.iv, record.encrypted, false);
      return true;
    } catch (const std::exception&) {
      if (!retry) throw;
      if (attempt == kReadRetries) return false;
    }
  }
}

void ReencryptorBlocksDevice::CheckRecordsDisjoint() const {
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    auto next = std::next(it);
    if (next == records_.end()) break;
    const uint64_t end = uint64_t{it->first} + (uint64_t{it->second.data_size} + 4095) / 4096;
    if (end > next->first)
      throw std::runtime_error(fmt::format("Recorded blocks overlap: block 0x{:08x} runs into block 0x{:08x}",
                                           it->first, next->first));
  }
}

void ReencryptorBlocksDevice::Reencrypt(const std::shared_ptr<orvel::BlocksDevice>& output, WorkerPool& pool,
                                        ProgressLine& progress, uint64_t& written,
                                        const std::function<void(uint64_t, uint64_t)>& written_range,
                                        std::vector<uint32_t>* left_unread) {
  const double total = static_cast<double>(recorded_bytes_);
  constexpr double kGiB = 1.0 / (1 << 30);
  // Enough work per task that handing it out costs little beside it.
  constexpr uint64_t kBatchBytes = 256 << 10;
  using Records = std::map<uint32_t, BlockRecord>::const_iterator;
  struct Copied {
    std::size_t blocks = 0;
    uint64_t bytes = 0;  // of the blocks written or left as they are
    std::exception_ptr failure;
    std::vector<uint32_t> unread;  // blocks left as they are
  };
  std::atomic<bool> failed{false};
  const bool leave_unread = left_unread != nullptr;
  // One run of blocks, in ascending order, up to the first that fails. Blocks that lie one
  // after the other are written with one transfer.
  auto copy = [this, &output, &failed, leave_unread](Records first, Records last) {
    thread_local std::vector<uint8_t> buffer;
    Copied copied;
    // Writes the blocks from `from` up to `to`, which lie one after the other in `stored`.
    auto write = [&output, &copied](Records from, Records to, std::span<const uint8_t> stored) {
      if (from == to) return;
      try {
        output->WriteStored(from->first, stored);
        copied.blocks += static_cast<std::size_t>(std::distance(from, to));
        copied.bytes += stored.size();
      } catch (...) {
        // Written again block by block, so that the count says exactly how far the copy got.
        uint64_t at = 0;
        for (auto it = from; it != to; at += it->second.data_size, ++it) {
          output->WriteStored(it->first, stored.subspan(at, it->second.data_size));
          ++copied.blocks;
          copied.bytes += it->second.data_size;
        }
      }
    };
    try {
      while (first != last) {
        auto end = first;
        uint64_t bytes = 0;
        do {
          bytes += end->second.data_size;
          ++end;
        } while (end != last && (uint64_t{first->first} << 12) + bytes == uint64_t{end->first} << 12);
        buffer.resize(bytes);  // the reads fill it whole
        auto unwritten = first;  // the first block read and not yet written
        uint64_t at = 0, unwritten_at = 0;
        for (auto it = first; it != end; at += it->second.data_size, ++it) {
          const auto& [block, record] = *it;
          const auto stored = std::span(buffer).subspan(at, record.data_size);
          if (ReadRecorded(block, record, stored, leave_unread)) {
            output->EncryptInPlace(stored, record.iv, record.encrypted);
            continue;
          }
          // Named even when the write of the blocks before it fails.
          copied.unread.push_back(block);
          copied.bytes += record.data_size;
          write(unwritten, it, std::span(buffer).subspan(unwritten_at, at - unwritten_at));
          unwritten = std::next(it);
          unwritten_at = at + record.data_size;
        }
        write(unwritten, end, std::span(buffer).subspan(unwritten_at, bytes - unwritten_at));
        first = end;
      }
    } catch (...) {
      copied.failure = std::current_exception();
      failed.store(true);
    }
    return copied;
  };

  // Runs handed out, in ascending block order; enough to keep every thread busy while the
  // oldest is awaited.
  struct Run {
    std::future<Copied> copied;
    uint64_t begin, end;  // the bytes of the output it covers
  };
  std::deque<Run> in_flight;
  // The tasks use this frame: whatever ends the copy, none outlives it.
  struct WaitForAll {
    std::deque<Run>& runs;
    ~WaitForAll() {
      for (auto& run : runs) {
        if (run.copied.valid()) run.copied.wait();
      }
    }
  } wait_for_all{in_flight};
  const std::size_t window = std::size_t{pool.threads()} * 2;
  // Finished runs are told in spans of a few MiB: fewer and larger ranges to write back cost
  // the copy less than one for each run.
  constexpr uint64_t kWrittenSpan = 8 << 20;
  uint64_t span_begin = 0, span_end = 0;
  auto tell_written = [&] {
    if (written_range && span_end > span_begin) written_range(span_begin, span_end - span_begin);
    span_begin = span_end;
  };
  std::exception_ptr first_failure;
  uint64_t done = 0;
  auto finish_oldest = [&] {
    Run oldest = std::move(in_flight.front());
    in_flight.pop_front();
    const Copied copied = oldest.copied.get();
    written += copied.blocks;
    done += copied.bytes;
    if (left_unread) left_unread->insert(left_unread->end(), copied.unread.begin(), copied.unread.end());
    if (copied.failure && !first_failure) first_failure = copied.failure;
    if (span_begin == span_end) span_begin = oldest.begin;
    span_end = oldest.end;
    if (span_end - span_begin >= kWrittenSpan) tell_written();
    if (copied.bytes == 0 || !(progress.Due() || done == recorded_bytes_)) return;
    // A progress line that cannot be written fails the copy as a failed write does: the runs
    // in flight are still counted.
    try {
      progress.Write(fmt::format("Reencrypting: {: 6.2f}/{:.2f} GB [{:.2f}%]\r", static_cast<double>(done) * kGiB,
                                 total * kGiB, static_cast<double>(done) / total * 100));
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
      failed.store(true);
    }
  };
  // Blocks are disjoint (CheckRecordsDisjoint), so no thread reads what another writes, in
  // place included.
  for (auto first = records_.cbegin(); first != records_.cend();) {
    if (failed.load() || InterruptingSignal()) break;
    auto last = first;
    for (uint64_t bytes = 0; last != records_.cend() && bytes < kBatchBytes; ++last) bytes += last->second.data_size;
    const auto& [last_block, last_record] = *std::prev(last);
    in_flight.push_back({pool.Submit([&copy, first, last] { return copy(first, last); }), uint64_t{first->first} << 12,
                         (uint64_t{last_block} << 12) + last_record.data_size});
    first = last;
    if (in_flight.size() >= window) finish_oldest();
  }
  while (!in_flight.empty()) finish_oldest();
  tell_written();
  if (first_failure) std::rethrow_exception(first_failure);
  // A signal that came with the last blocks stops nothing: the copy is whole.
  if (done < recorded_bytes_) ThrowIfInterrupted();
}
