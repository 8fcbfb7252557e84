/*
 * Manages the 32-byte nodes of a tree block through a list of free runs stored in the free nodes
 * themselves, with the list head and the in-use count in the last 8 bytes of the block. Allocation
 * takes the front of the first run that is long enough; freeing puts one node back and merges it
 * with the runs it touches. Links are node indices in ascending order, and the node count ends the
 * list. Init must have prepared the block, since the other list operations throw when the stored
 * header does not match the area.
 */
#include "freespace/tree_nodes_allocator.h"

#include <algorithm>

#include "storage/orvel_error.h"

namespace orvel {

namespace {

[[noreturn]] void ThrowCorrupted() { throw OrvelException(OrvelError::kFreeBlocksAllocatorCorrupted); }

}  // namespace

// The size keeps a tail too short for a node, which NodesCount rounds away: a 4096-byte block with
// a 32-byte header and a 16-byte footer has a size of 4048, so 126 nodes and 16 spare bytes.
NodeArea::NodeArea(Block& block, std::size_t header_size, std::size_t footer_size)
    : block_(block), offset_(static_cast<uint16_t>(header_size)), size_(0) {
  const std::size_t block_size = block.DataSize();
  if (block_size >= header_size + footer_size) size_ = static_cast<uint16_t>(block_size - header_size - footer_size);
}

// With the area at 32, offset 96 is node 2, while 100 is refused because its distance of 68 is no
// multiple of 32. The first test keeps the unsigned distance from wrapping.
bool NodeArea::IsNodeOffset(uint16_t offset) const {
  if (offset < offset_) return false;
  const std::size_t distance = offset - offset_;
  return distance % kNodeSize == 0 && distance / kNodeSize < NodesCount();
}

void NodeArea::Init(std::size_t footer_size) {
  if (NodesCount() == 0) return;
  auto data = block_.MutableData();
  const std::size_t header_at = HeaderOffset();
  // The tree headers in front of the allocator header: every tree of the block is empty.
  std::fill(data.begin() + static_cast<std::ptrdiff_t>(data.size() - footer_size),
            data.begin() + static_cast<std::ptrdiff_t>(header_at), uint8_t{0});
  auto* header = MutableView<TreeNodesAllocatorHeader>(data, header_at);
  header->first_free_run = 0;
  header->nodes_in_use = 0;
  header->node_area_offset = offset_;
  header->node_area_size = size_;
  // One run covers the whole area; its next_run equals the node count, which marks it as the last.
  auto* run = MutableView<FreeNodesRun>(data, offset_);
  run->zero = 0;
  run->next_run = NodesCount();
  run->length = NodesCount();
}

// The stored offset and size must equal those computed from the block's shape, so node indices
// mean the same bytes on every access. A first_free_run equal to the node count is valid and means
// that nothing is free; nodes_in_use is not checked.
const TreeNodesAllocatorHeader& NodeArea::CheckedHeader() const {
  if (NodesCount() == 0) ThrowCorrupted();
  const auto& header = *View<TreeNodesAllocatorHeader>(block_.Data(), HeaderOffset());
  if (header.node_area_offset.get() != offset_ || header.node_area_size.get() != size_ ||
      header.first_free_run.get() > NodesCount())
    ThrowCorrupted();
  return header;
}

TreeNodesAllocatorHeader& NodeArea::MutableHeader() {
  return *MutableView<TreeNodesAllocatorHeader>(block_.MutableData(), HeaderOffset());
}

FreeNodesRun& NodeArea::RunRecord(uint32_t index) {
  return *MutableView<FreeNodesRun>(block_.MutableData(), NodeOffset(index));
}

NodeArea::Run NodeArea::ReadRun(uint32_t index) const {
  const uint32_t count = NodesCount();
  if (index >= count) ThrowCorrupted();
  const auto* record = View<FreeNodesRun>(block_.Data(), NodeOffset(index));
  const Run run{static_cast<uint16_t>(index), record->next_run.get(), record->length.get()};
  // A run lies inside the area, and the next one begins after it: the walks then always end.
  if (run.length == 0 || index + run.length > count || run.next > count ||
      (run.next != count && run.next < index + run.length))
    ThrowCorrupted();
  return run;
}

// Applies the same count limits and the same length test as AllocNodes, and throws on a corrupted
// run met on the way.
bool NodeArea::CanAllocNodes(std::size_t count) const {
  const uint32_t nodes = NodesCount();
  const uint32_t first = CheckedHeader().first_free_run.get();
  if (count == 0 || count > nodes || first == nodes) return false;
  for (Run run = ReadRun(first);; run = ReadRun(run.next)) {
    if (run.length >= count) return true;
    if (run.next == nodes) return false;
  }
}

// Sums the runs themselves rather than subtracting nodes_in_use, so a wrong counter does not
// affect the result.
std::size_t NodeArea::FreeNodesCount() const {
  const uint32_t nodes = NodesCount();
  uint32_t index = CheckedHeader().first_free_run.get();
  std::size_t free = 0;
  while (index != nodes) {
    const Run run = ReadRun(index);
    free += run.length;
    index = run.next;
  }
  return free;
}

std::optional<uint16_t> NodeArea::AllocNodes(std::size_t count) {
  const uint32_t nodes = NodesCount();
  const uint32_t first = CheckedHeader().first_free_run.get();
  if (count == 0 || count > nodes || first == nodes) return std::nullopt;

  // First fit from the lowest index; every run on the way is checked before anything is written.
  std::optional<Run> previous;
  Run current = ReadRun(first);
  while (current.length < count) {
    if (current.next == nodes) return std::nullopt;
    previous = current;
    current = ReadRun(current.next);
  }

  auto link_to = [&](uint32_t next) {
    if (previous) {
      RunRecord(previous->index).next_run = next;
    } else {
      MutableHeader().first_free_run = static_cast<uint16_t>(next);
    }
  };
  // An exact fit drops out of the list: its predecessor, or the header when it was the first run,
  // takes over its link.
  if (current.length == count) {
    link_to(current.next);
  } else {
    // Taking 2 nodes from a run of 5 at index 4 returns node 4 and leaves a run of 3 at index 6.
    // The remainder keeps the old successor, so the order of the list is unchanged.
    const uint32_t rest = current.index + static_cast<uint32_t>(count);
    FreeNodesRun& remainder = RunRecord(rest);
    remainder.next_run = current.next;
    remainder.length = static_cast<uint16_t>(current.length - count);
    link_to(rest);
  }
  TreeNodesAllocatorHeader& header = MutableHeader();
  header.nodes_in_use = static_cast<uint16_t>(header.nodes_in_use.get() + count);
  return NodeOffset(current.index);
}

void NodeArea::FreeNode(uint16_t offset) {
  const uint32_t nodes = NodesCount();
  const uint32_t first = CheckedHeader().first_free_run.get();
  if (!IsNodeOffset(offset)) ThrowCorrupted();
  const uint32_t index = (offset - offset_) / kNodeSize;

  // The run that will hold the node: its start, length and successor.
  uint32_t start = index;
  uint32_t length = 1;
  uint32_t next = first;
  std::optional<uint32_t> link_from;  // run whose next becomes index
  // With no free run, first is the node count and lies above any index, so this branch is skipped
  // and the node becomes the list head. Otherwise the walk stops at the last run that starts at or
  // before the node.
  if (index >= first) {
    Run run = ReadRun(first);
    while (run.next < index) run = ReadRun(run.next);
    // A node inside a free run is free already: the tree that named it does not own it.
    if (index < run.index + run.length || run.next == index) ThrowCorrupted();
    // Freeing node 7 after a run of 3 at index 4 extends that run to 4 nodes. If another run of 2
    // starts at 8, the merge below makes it 6 nodes, still starting at 4, so no link to it has to
    // change.
    if (run.index + run.length == index) {
      start = run.index;
      length = run.length + 1u;
    } else {
      link_from = run.index;
    }
    next = run.next;
  }
  // Merge with the run that follows when it touches.
  std::optional<Run> following;
  if (next != nodes && next == start + length) following = ReadRun(next);

  // The list checks are done by now, so a corrupted run throws before the header or a link is
  // altered.
  TreeNodesAllocatorHeader& header = MutableHeader();
  header.nodes_in_use = static_cast<uint16_t>(header.nodes_in_use.get() - 1);
  if (index < first) header.first_free_run = static_cast<uint16_t>(index);
  if (link_from) RunRecord(*link_from).next_run = index;
  if (following) {
    length += following->length;
    next = following->next;
  }
  FreeNodesRun& record = RunRecord(start);
  record.next_run = next;
  record.length = static_cast<uint16_t>(length);
}

}  // namespace orvel
