#include "freespace/ftrees_iterator.h"

#include <optional>

namespace orvel {

FTreesIterator::FTreesIterator(Positions positions, uint64_t current)
    : positions_(std::move(positions)), current_(current) {}

FTreesIterator FTreesIterator::Lowest(Positions positions) {
  FTreesIterator result(std::move(positions), 0);
  result.ForwardPick();
  return result;
}

bool FTreesIterator::IsBegin() const {
  if (!forward_) return exhausted_.all();
  for (const auto& position : positions_)
    if (position.iterator.HasLeaf() && !position.iterator.IsFirst()) return false;
  return true;
}

// The smallest start; on equal starts the lowest tree.
void FTreesIterator::ForwardPick() {
  std::optional<std::size_t> candidate;
  for (std::size_t i = 0; i < kSizeClassesCount; ++i)
    if (Qualifies(i) && (!candidate || Key(i) < Key(*candidate))) candidate = i;
  current_ = candidate.value_or(0);
}

// The greatest start; on equal starts the highest tree. A tree picked at its first entry has
// nothing more to give backward.
void FTreesIterator::BackwardPick() {
  std::optional<std::size_t> candidate;
  for (std::size_t i = 0; i < kSizeClassesCount; ++i)
    if (Qualifies(i) && (!candidate || Key(i) >= Key(*candidate))) candidate = i;
  if (candidate) {
    current_ = *candidate;
    if (positions_[current_].iterator.IsFirst()) exhausted_.set(current_);
    return;
  }
  current_ = 0;
  const auto& first = positions_[0].iterator;
  if (!first.HasLeaf() || first.IsFirst()) exhausted_.set(0);
}

FTreesIterator& FTreesIterator::operator++() {
  if (forward_) {
    ++positions_[current_].iterator;
  } else {
    // Back to the forward arrangement: every tree still in play moves to its first entry at
    // or above the current one, the current tree past it.
    const uint32_t current_key = HasEntry() ? Key(current_) : 0;
    exhausted_.reset(current_);
    for (std::size_t i = 0; i < kSizeClassesCount; ++i) {
      auto& position = positions_[i].iterator;
      if (exhausted_[i] || !position.HasEntry()) continue;
      do {
        ++position;
      } while (position.HasEntry() && position.key() < current_key);
    }
    forward_ = true;
    exhausted_.reset();
  }
  ForwardPick();
  return *this;
}

FTreesIterator FTreesIterator::operator++(int) {
  FTreesIterator copy = *this;
  ++*this;
  return copy;
}

FTreesIterator& FTreesIterator::operator--() {
  // Whether the rearrangement below already put every tree on its last entry: from the end
  // there is no current entry to step back from, and stepping the current tree once more
  // would skip its last extent.
  bool from_end = false;
  if (forward_) {
    from_end = !HasEntry();
    const uint32_t current_key = from_end ? UINT32_MAX : Key(current_);
    for (std::size_t i = 0; i < kSizeClassesCount; ++i) {
      auto& position = positions_[i].iterator;
      if (!position.HasLeaf()) {
        exhausted_.set(i);
      } else if (position.IsFirst()) {
        exhausted_.set(i, !(position.key() < current_key));
      } else {
        while (!position.IsFirst() && (!position.HasEntry() || position.key() > current_key)) --position;
        exhausted_.reset(i);
      }
    }
    forward_ = false;
  }
  if (!from_end && !exhausted_[current_]) --positions_[current_].iterator;
  BackwardPick();
  return *this;
}

FTreesIterator FTreesIterator::operator--(int) {
  FTreesIterator copy = *this;
  --*this;
  return copy;
}

bool FTreesIterator::operator==(const FTreesIterator& other) const {
  return current_ == other.current_ && positions_[current_].iterator == other.positions_[current_].iterator;
}

}  // namespace orvel
