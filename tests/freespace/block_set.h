/*
 * Holds numbers as half-open runs in a map sorted by start. Add joins whatever overlaps or
 * touches, Remove cuts runs at its borders, and empty ranges change nothing. That keeps the runs
 * disjoint, which Overlaps depends on, since it looks at one run alone.
 */
#pragma once

// A set of area blocks kept as disjoint, non-touching runs, for the model of the free-space
// tests.

#include <cstdint>
#include <iterator>
#include <map>

#include "freespace/block_range.h"

namespace orvel::freespace_test {

class BlockSet {
 public:
  void Add(uint64_t start, uint64_t end) {
    if (start >= end) return;
    auto it = runs_.upper_bound(start);
    if (it != runs_.begin() && std::prev(it)->second >= start) {
      --it;
      start = it->first;
      if (it->second > end) end = it->second;
      it = runs_.erase(it);
    }
    // Adding [5, 8) to {2->5, 8->10} first takes in the left run, then here the right one, and
    // stores 2->10.
    while (it != runs_.end() && it->first <= end) {
      if (it->second > end) end = it->second;
      it = runs_.erase(it);
    }
    runs_[start] = end;
  }
  void Remove(uint64_t start, uint64_t end) {
    if (start >= end) return;
    auto it = runs_.upper_bound(start);
    if (it != runs_.begin() && std::prev(it)->second > start) --it;
    while (it != runs_.end() && it->first < end) {
      const uint64_t run_start = it->first;
      const uint64_t run_end = it->second;
      it = runs_.erase(it);
      if (run_start < start) runs_[run_start] = start;
      // The tail goes in before the iterator, so the loop does not meet it again. Removing [4, 6)
      // from 2->10 leaves 2->4 and 6->10.
      if (run_end > end) runs_[end] = run_end;
    }
  }
  void Add(const BlockRange& range) { Add(range.start, range.end()); }
  void Remove(const BlockRange& range) { Remove(range.start, range.end()); }

  bool Overlaps(uint64_t start, uint64_t end) const {
    if (start >= end) return false;
    auto it = runs_.lower_bound(end);
    if (it == runs_.begin()) return false;
    --it;
    return it->second > start;
  }

  const std::map<uint64_t, uint64_t>& runs() const { return runs_; }

 private:
  std::map<uint64_t, uint64_t> runs_;  // start -> end
};

}  // namespace orvel::freespace_test
