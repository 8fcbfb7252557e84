/*
 * Lays out a test image from a VolumePlan, and later reads or alters its blocks with the positions
 * and IV values noted while building. BuildImage checks the plan, creates the key files and the
 * empty image, then runs a Builder, which writes the headers first and the directory trees last,
 * when the space taken by child quotas is known. Both stages claim device blocks in one set, so
 * overlapping structures end in an exception. image.quotas, image.contents and the Builder's
 * trees_ share one index per quota, with the root at 0.
 */
#include "support/image_builder.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "support/big_endian_bytes.h"
#include "support/quota_trees.h"

namespace testimage {
namespace {

namespace dh = layout::device_header;
namespace ah = layout::area_header;
namespace ft = layout::fragment_table;
namespace im = layout::item_metadata;

constexpr uint32_t kDeviceBlockShift = 12;
constexpr uint32_t kRootParentLog2BlockSize = 12;  // root fragments count device blocks

void Require(bool condition, const std::string& what) {
  if (!condition) {
    throw std::invalid_argument("testimage: " + what);
  }
}

void CheckLog2BlockSize(uint32_t log2_block_size) {
  Require(log2_block_size == 12 || log2_block_size == 13, "area blocks are 4 KiB or 8 KiB");
}

// The area header fields every area has; the rest of the 96 bytes stays zero.
void FillAreaHeader(std::span<uint8_t> header, uint32_t iv_part, uint32_t blocks_count,
                    uint8_t depth, uint32_t log2_block_size) {
  PutBe32(header, ah::kIvPart, iv_part);
  PutBe32(header, ah::kBlocksCount, blocks_count);
  header[ah::kDepth] = depth;
  header[ah::kLog2BlockSize] = static_cast<uint8_t>(log2_block_size);
  // For 8 KiB blocks the three size bytes are 13, 16 and 19; for 4 KiB blocks 12, 15 and 18.
  header[ah::kLog2BlockSizePlus3] = static_cast<uint8_t>(log2_block_size + 3);
  header[ah::kLog2BlockSizePlus6] = static_cast<uint8_t>(log2_block_size + 6);
}

// Common input of FillQuotaHeader for the root and for child quotas. Fragments count in blocks of
// parent_log2_block_size, blocks_count in the quota's own blocks.
struct QuotaLayout {
  uint32_t iv_part;
  uint32_t blocks_count;
  uint32_t log2_block_size;
  uint32_t parent_log2_block_size;
  uint8_t depth;
  std::array<uint32_t, 3> directory_blocks;
  std::vector<Fragment> fragments;
};

// The quota's size in parent blocks, as the uncovered-blocks field measures it.
uint32_t SizeInParentBlocks(uint32_t blocks_count, uint32_t log2_block_size,
                            uint32_t parent_log2_block_size) {
  // Goes through 4 KiB units, as either side may have the larger blocks. 100 blocks of 8 KiB in a
  // 4 KiB parent give 200; 5 blocks of 4 KiB in an 8 KiB parent give 5 >> 1 = 2, as the odd block
  // is dropped.
  return (blocks_count << (log2_block_size - kDeviceBlockShift)) >>
         (parent_log2_block_size - kDeviceBlockShift);
}

// Area header of a quota at header_offset, and its fragment table behind it.
void FillQuotaHeader(std::span<uint8_t> block, size_t header_offset, const QuotaLayout& quota) {
  std::span<uint8_t> header = block.subspan(header_offset, ah::kSize);
  FillAreaHeader(header, quota.iv_part, quota.blocks_count, quota.depth, quota.log2_block_size);
  PutBe32(header, ah::kRootDirectoryBlock, quota.directory_blocks[0]);
  PutBe32(header, ah::kShadowDirectory1Block, quota.directory_blocks[1]);
  PutBe32(header, ah::kShadowDirectory2Block, quota.directory_blocks[2]);
  header[ah::kQuotaFlag] = 1;

  // The sum runs over all the plan's fragments, including those that do not fit into the header or
  // the table below.
  uint32_t fragments_total = 0;
  for (const Fragment& fragment : quota.fragments) fragments_total += fragment.count;
  const uint32_t size_in_parent_blocks =
      SizeInParentBlocks(quota.blocks_count, quota.log2_block_size, quota.parent_log2_block_size);
  // A quota of 50 parent blocks with fragments of 30 and 15 stores 5 here. The default single
  // fragment covers the whole size and gives 0. The field keeps the low 16 bits of the difference.
  PutBe16(header, ah::kUncoveredParentBlocks,
          static_cast<uint16_t>(size_in_parent_blocks - fragments_total));

  // The header takes the first kHeaderFragments entries. Each entry is 8 bytes, the start followed
  // by the count; unused entries keep the zeros of the fresh block.
  const size_t in_header = std::min(quota.fragments.size(), ah::kHeaderFragments);
  for (size_t i = 0; i < in_header; ++i) {
    PutBe32(header, ah::kFragments + 8 * i, quota.fragments[i].start);
    PutBe32(header, ah::kFragments + 8 * i + 4, quota.fragments[i].count);
  }
  PutBe32(header, ah::kParentLog2BlockSize, quota.parent_log2_block_size);

  std::span<uint8_t> table = block.subspan(header_offset + ah::kSize);
  PutBe16(table, ft::kCapacity, ft::kCapacityValue);
  PutBe16(table, ft::kParentLog2BlockSize, static_cast<uint16_t>(quota.parent_log2_block_size));
  // The table starts again at the first fragment instead of continuing where the header stopped,
  // so the header's fragments appear in both places.
  const size_t in_table = std::min<size_t>(quota.fragments.size(), ft::kCapacityValue);
  for (size_t i = 0; i < in_table; ++i) {
    PutBe32(table, ft::kFragments + 8 * i, quota.fragments[i].start);
    PutBe32(table, ft::kFragments + 8 * i + 4, quota.fragments[i].count);
  }
}

// What the directory layout of one quota needs from its plan.
struct QuotaTrees {
  // Holds pointers to the directory plans inside image_.plan, as reserved does to its block
  // ranges, so that plan must neither move nor change while the Builder runs.
  QuotaTreesPlan plan{};
  uint32_t blocks_count = 0;
  const std::vector<BlockRange>* reserved = nullptr;
  std::vector<std::vector<Fragment>> child_fragments{};  // per child, in the parent's blocks
};

uint32_t RootBlocksCount(const VolumePlan& plan) {
  // With the defaults, 0x4000 device blocks and 8 KiB root blocks give 0x4000 >> 1 = 0x2000. A
  // last device block that fills no whole root block is left out.
  return plan.root_blocks_count.value_or(plan.device_blocks >> (plan.root_log2_block_size - kDeviceBlockShift));
}

// Does the work of one BuildImage call. It holds references to the caller's image and writer, and
// Build is meant to run once on an image whose lists are still empty, since it appends the root as
// entry 0.
class Builder {
 public:
  Builder(Image& image, BlockWriter& writer) : image_(image), writer_(writer) {}

  void Build() {
    const VolumePlan& plan = image_.plan;
    const uint32_t root_log2 = plan.root_log2_block_size;
    // The root has to be entry 0 of both lists before the next steps, because the transactions
    // areas and the child quotas look up their parent there.
    trees_.push_back({.plan = {.quota = 0,
                               .root_directory = &plan.root_directory,
                               .shadow_directories = &plan.root_shadow_directories,
                               .directory_blocks = plan.root_directory_blocks},
                      .blocks_count = RootBlocksCount(plan),
                      .reserved = &plan.root_reserved_blocks});
    image_.quotas.push_back(AreaInfo{.first_block = 0,
                                     .log2_block_size = root_log2,
                                     .iv_part = plan.root_iv_part,
                                     .header_offset = ah::kRootOffset,
                                     .header_log2_size = root_log2,
                                     .header_iv_value = 0,  // block 0 is always IV value 0
                                     .parent = -1});
    // Claimed before the other structures, so that a plan placing one of them on block 0 is
    // reported against that structure.
    Claim(0, root_log2, "block 0");
    WriteTransactionsAreas();
    for (const QuotaPlan& child : plan.quotas) WriteQuota(child, 0);
    WriteBlock0();
    WriteDirectoryTrees();
  }

 private:
  // Records the device blocks a metadata block covers, so that a plan placing
  // two structures on one block is refused instead of silently overwritten.
  void Claim(uint32_t device_block, uint32_t log2_size, const std::string& what) {
    // An 8 KiB block (log2 13) covers two device blocks, a 4 KiB block one.
    const uint64_t units = uint64_t{1} << (log2_size - kDeviceBlockShift);
    // units is 64 bits wide, so the sum cannot wrap for a block number near the top of the 32-bit
    // range.
    Require(device_block + units <= image_.plan.device_blocks, what + " lies beyond the device");
    for (uint64_t i = 0; i < units; ++i) {
      // insert reports false in second when the number is already in the set, which means another
      // structure has claimed it.
      Require(claimed_.insert(static_cast<uint32_t>(device_block + i)).second,
              what + " overlaps another structure at device block " +
                  std::to_string(device_block + i));
    }
  }

  void WriteTransactionsAreas() {
    const VolumePlan& plan = image_.plan;
    const AreaInfo& root = image_.quotas[0];
    for (size_t i = 0; i < plan.transactions.size(); ++i) {
      const TransactionsAreaPlan& area = plan.transactions[i];
      const uint32_t first = plan.transactions_block + static_cast<uint32_t>(i);
      // A transactions header is a 4 KiB block loaded through the root area,
      // whatever the root's block size.
      image_.transactions[i] = AreaInfo{.first_block = first,
                                        .log2_block_size = kDeviceBlockShift,
                                        .iv_part = area.iv_part,
                                        .header_offset = ah::kChildOffset,
                                        .header_log2_size = kDeviceBlockShift,
                                        .header_iv_value = image_.IvValue(root, first),
                                        .parent = 0};
      // The AreaInfo above is filled in even for an absent area, so a test can still locate its
      // header block. That block is neither claimed nor written.
      if (!area.present) continue;
      Claim(first, kDeviceBlockShift, "transactions area header");

      std::vector<uint8_t> block(size_t{1} << kDeviceBlockShift);
      // The second header lies one block further into the region, so its default is one smaller:
      // 4084 and 4083 with the default plan.
      const uint32_t blocks_count =
          area.blocks_count.value_or(plan.transactions_blocks - static_cast<uint32_t>(i));
      // Transactions areas hang below the root quota (depth 0) and carry quota flag 0.
      FillAreaHeader(std::span(block).subspan(ah::kChildOffset, ah::kSize), area.iv_part,
                     blocks_count, 1, kDeviceBlockShift);
      // Patches go on after the regular fields, so they win over them, and before the writer gets
      // the block.
      ApplyPatches(block, area.header_patches);
      writer_.WriteMetadataBlock(first, kDeviceBlockShift, image_.transactions[i].header_iv_value,
                                 std::move(block));
    }
  }

  // Writes one quota's header block and then, by recursion, those of its children. Registering the
  // quota before descending gives the depth-first order, parents first, on which
  // WriteDirectoryTrees relies.
  void WriteQuota(const QuotaPlan& plan, int parent_index) {
    CheckLog2BlockSize(plan.log2_block_size);
    // A copy, not a reference: the push_back on image_.quotas below may move the elements, and
    // parent is still used after it.
    const AreaInfo parent = image_.quotas[static_cast<size_t>(parent_index)];
    // In the root area with 8 KiB blocks, parent_area_block 10 is device block 0 + (10 << 1) = 20.
    const uint32_t first = parent.DeviceBlock(plan.parent_area_block);
    const AreaInfo area{.first_block = first,
                        .log2_block_size = plan.log2_block_size,
                        .iv_part = plan.iv_part,
                        .header_offset = ah::kChildOffset,
                        .header_log2_size = plan.log2_block_size,
                        // Read through the parent, so stored under the parent's IV value.
                        .header_iv_value = image_.IvValue(parent, first),
                        .parent = parent_index};
    Claim(first, plan.log2_block_size, "quota header");
    image_.quotas.push_back(area);
    const int index = static_cast<int>(image_.quotas.size() - 1);
    // Pushed together with the AreaInfo, so that index names the same quota in both lists.
    trees_.push_back({.plan = {.quota = index,
                               .root_directory = &plan.root_directory,
                               .shadow_directories = &plan.shadow_directories,
                               .directory_blocks = plan.directory_blocks},
                      .blocks_count = plan.blocks_count,
                      .reserved = &plan.reserved_blocks});

    QuotaLayout quota{.iv_part = plan.iv_part,
                      .blocks_count = plan.blocks_count,
                      .log2_block_size = plan.log2_block_size,
                      .parent_log2_block_size = parent.log2_block_size,
                      .depth = static_cast<uint8_t>(Depth(parent_index) + 1),
                      .directory_blocks = plan.directory_blocks,
                      .fragments = plan.fragments};
    // Without given fragments the quota gets one run from its header block on. 100 blocks of 4 KiB
    // below an 8 KiB parent become 50 parent blocks.
    if (quota.fragments.empty()) {
      quota.fragments.push_back(
          {plan.parent_area_block,
           SizeInParentBlocks(plan.blocks_count, plan.log2_block_size, parent.log2_block_size)});
    }
    std::vector<uint8_t> block(size_t{1} << plan.log2_block_size);
    PutBe32(block, layout::metadata_block::kFlags, plan.block_flags);
    FillQuotaHeader(block, ah::kChildOffset, quota);
    ApplyPatches(block, plan.header_patches);
    writer_.WriteMetadataBlock(first, plan.log2_block_size, area.header_iv_value,
                               std::move(block));

    // Taken after the push_back on trees_, which could have left an earlier reference dangling.
    // For the same reason it must not be used after the recursion below.
    QuotaTrees& parent_trees = trees_[static_cast<size_t>(parent_index)];
    parent_trees.plan.children.push_back({index, plan.parent_area_block, plan.log2_block_size});
    // Passes on the fragments actually written, the default one included, so that the parent's
    // allocator keeps its own directories and files out of the child's space.
    parent_trees.child_fragments.push_back(quota.fragments);

    for (const QuotaPlan& child : plan.children) WriteQuota(child, index);
  }

  // Every quota's directories and files, parents first so that a child
  // quota's root knows the path of the entry naming it.
  void WriteDirectoryTrees() {
    const VolumePlan& plan = image_.plan;
    // Sized once, after all quotas are registered, so that every index of trees_ has its entry
    // here.
    image_.contents.assign(image_.quotas.size(), QuotaContents{});
    image_.contents[0].path.assign(1, '/');
    // Blocks placed by BuildQuotaTrees go through the same claimed_ set as the headers, so a clash
    // between quotas is caught too.
    const ClaimBlocks claim = [this](uint32_t device_block, uint32_t log2_size, const std::string& what) {
      Claim(device_block, log2_size, what);
    };
    // Index order is enough for parents first, because WriteQuota registers a quota before its
    // children.
    for (size_t i = 0; i < trees_.size(); ++i) {
      const QuotaTrees& trees = trees_[i];
      // Blocks 0 to 5 are fixed: header, allocator, first free-space trees
      // block and the three directory roots of a new quota.
      AreaBlockAllocator allocator(trees.blocks_count, 6);
      allocator.Reserve({0, 6});
      // A plan may put the directory roots elsewhere than in blocks 3 to 5, so they are reserved
      // by number as well.
      for (uint32_t block : trees.plan.directory_blocks) allocator.Reserve({block, 1});
      for (const BlockRange& range : *trees.reserved) allocator.Reserve(range);
      for (const std::vector<Fragment>& fragments : trees.child_fragments) {
        for (const Fragment& fragment : fragments) allocator.Reserve({fragment.start, fragment.count});
      }
      if (i == 0) {
        // The transactions region lies in the root area; reserve the root
        // blocks it touches.
        const uint32_t shift = plan.root_log2_block_size - kDeviceBlockShift;
        // 64-bit values keep first + transactions_blocks from wrapping.
        const uint64_t first = plan.transactions_block;
        const uint64_t end = first + plan.transactions_blocks;
        // The start rounds down and the end up, so a root block the region touches in part is
        // reserved whole. By default, with 8 KiB root blocks, device blocks 12 to 4095 give start
        // 12 >> 1 = 6 and end 4097 >> 1 = 2048, thus 2042 blocks from block 6 on.
        const uint64_t start_block = first >> shift;
        const uint64_t end_block = (end + (uint64_t{1} << shift) - 1) >> shift;
        allocator.Reserve({static_cast<uint32_t>(std::min<uint64_t>(start_block, UINT32_MAX)),
                           static_cast<uint32_t>(std::min<uint64_t>(end_block - start_block, UINT32_MAX))});
      }
      BuildQuotaTrees(image_, writer_, trees.plan, allocator, claim);
      // Read after the trees are built, when the allocator has handed out the blocks they needed.
      image_.contents[i].used_blocks = allocator.Used();
      image_.contents[i].next_free_block = allocator.next_block();
    }
  }

  // Counts the parent links up to the root, whose parent is -1. The root itself gives 0, so
  // WriteQuota's + 1 puts its direct children at depth 1.
  uint32_t Depth(int index) const {
    uint32_t depth = 0;
    for (int i = index; image_.quotas[static_cast<size_t>(i)].parent >= 0;
         i = image_.quotas[static_cast<size_t>(i)].parent) {
      ++depth;
    }
    return depth;
  }

  // Writes the block shared by the device header, the root directory's record and the root quota's
  // header with its fragment table. They go into one buffer because the block is stored as a
  // whole.
  void WriteBlock0() {
    const VolumePlan& plan = image_.plan;
    const uint32_t root_log2 = plan.root_log2_block_size;
    std::vector<uint8_t> block(size_t{1} << root_log2);
    PutBe32(block, layout::metadata_block::kFlags, plan.block0_flags);

    PutBe32(block, dh::kIvPart, plan.device_iv_part);
    std::copy(plan.version.begin(), plan.version.end(), block.begin() + dh::kVersion);
    PutBe16(block, dh::kFormatTag, dh::kFormatTagValue);

    // The root directory's record: the root quota is a directory flagged as a
    // quota, its block-size code telling the tools the size of block 0; its
    // size field holds the device's size in 8 KiB blocks and its block field
    // the quota's first block, 0.
    std::span<uint8_t> root_record = std::span(block).subspan(dh::kRootDirectory);
    const uint32_t default_flags =
        im::kDirectory | im::kQuota | (root_log2 == 13 ? im::kBlockSizeCode8K : 0);
    PutBe32(root_record, im::kFlags, plan.root_directory_flags.value_or(default_flags));
    // Sectors to 8 KiB units: the default device has 0x20000 sectors of 512 bytes, and 0x20000 >>
    // 4 = 0x2000.
    PutBe32(root_record, im::kSize, image_.sectors_count >> (13 - plan.log2_sector_size));
    PutBe32(root_record, im::kBlock, 0);

    PutBe32(block, dh::kTransactionsBlock, plan.transactions_block);
    PutBe32(block, dh::kTransactionsBlocks, plan.transactions_blocks);

    QuotaLayout root{
        .iv_part = plan.root_iv_part,
        .blocks_count = RootBlocksCount(plan),
        .log2_block_size = root_log2,
        .parent_log2_block_size = kRootParentLog2BlockSize,
        .depth = 0,
        .directory_blocks = plan.root_directory_blocks,
        .fragments = plan.root_fragments};
    // The default root of 0x2000 blocks of 8 KiB becomes one fragment of 0x4000 device blocks from
    // block 0 on.
    if (root.fragments.empty()) {
      root.fragments.push_back(
          {0, SizeInParentBlocks(root.blocks_count, root_log2, kRootParentLog2BlockSize)});
    }
    FillQuotaHeader(block, ah::kRootOffset, root);
    ApplyPatches(block, plan.block0_patches);
    // The IV value 0 has to match the header_iv_value noted for quota 0 in Build, with which
    // ReadBlock0 loads the block.
    writer_.WriteMetadataBlock(0, root_log2, 0, std::move(block));
  }

  Image& image_;
  BlockWriter& writer_;
  std::set<uint32_t> claimed_;
  std::vector<QuotaTrees> trees_;  // per quota, as image_.quotas
};

}  // namespace

uint32_t AreaIvValue(uint32_t combination, uint32_t area_first_block, uint32_t device_block,
                     uint32_t log2_sector_size) {
  // One device block is 8 sectors of 512 bytes, so the block 5 places after the area's first adds
  // 5 << 3 = 40 to the combination. With 4096-byte sectors it adds 5.
  return combination + ((device_block - area_first_block) << (kDeviceBlockShift - log2_sector_size));
}

uint32_t AreaDeviceBlock(uint32_t area_first_block, uint32_t log2_block_size,
                         uint32_t area_block) {
  return area_first_block + (area_block << (log2_block_size - kDeviceBlockShift));
}

BlockWriter Image::Writer() const {
  // Each call makes a new writer from the path, key and sector numbers, so these four must be set
  // before the first use.
  return BlockWriter(path, keys.image_key, plan.log2_sector_size, sectors_count);
}

uint32_t Image::IvValue(const AreaInfo& area, uint32_t device_block) const {
  // Holds for blocks inside the area. The area's own header block is stored under the parent's
  // value, kept in header_iv_value.
  return AreaIvValue(Combination(area), area.first_block, device_block, plan.log2_sector_size);
}

std::vector<uint8_t> Image::ReadBlock(uint32_t device_block, uint32_t length, uint32_t iv_value,
                                      bool encrypted) const {
  return Writer().ReadBlock(device_block, length, iv_value, encrypted);
}

// at throws std::out_of_range for an Image that has no quotas yet.
std::vector<uint8_t> Image::ReadBlock0() const { return ReadHeaderBlock(quotas.at(0)); }

std::vector<uint8_t> Image::ReadHeaderBlock(const AreaInfo& area) const {
  // Takes the stored header_iv_value, since IvValue(area, area.first_block) would mix in this
  // area's IV part instead of the parent's.
  return ReadBlock(area.first_block, 1u << area.header_log2_size, area.header_iv_value);
}

std::vector<uint8_t> Image::ReadAreaBlock(const AreaInfo& area, uint32_t area_block,
                                          uint32_t log2_size) const {
  const uint32_t device_block = area.DeviceBlock(area_block);
  return ReadBlock(device_block, 1u << log2_size, IvValue(area, device_block));
}

void Image::FlipStoredByte(uint32_t device_block, size_t offset_in_block, uint8_t mask) {
  BlockWriter writer = Writer();
  // Widened before the shift, as byte offsets pass 32 bits from device block 0x100000 (4 GiB) on.
  // An offset_in_block above 4095 reaches the next device block, for instance the second half of
  // an 8 KiB block.
  const uint64_t offset = (uint64_t{device_block} << kDeviceBlockShift) + offset_in_block;
  std::vector<uint8_t> byte = writer.ReadRaw(offset, 1);
  // Flipping with the same mask a second time restores the byte.
  byte[0] ^= mask;
  writer.WriteRaw(offset, byte);
}

void Image::RewriteMetadataBlock(uint32_t device_block, uint32_t log2_size, uint32_t iv_value,
                                 std::vector<uint8_t> plaintext, bool fix_hash) {
  Writer().WriteMetadataBlock(device_block, log2_size, iv_value, std::move(plaintext), fix_hash);
}

void Image::RewriteHeaderBlock(const AreaInfo& area, std::vector<uint8_t> plaintext,
                               bool fix_hash) {
  RewriteMetadataBlock(area.first_block, area.header_log2_size, area.header_iv_value,
                       std::move(plaintext), fix_hash);
}

// Searches in order and returns the first match. The reference points into entries and lasts as
// long as that vector is left alone.
const EntryInfo& Image::FindEntry(const std::string& entry_path) const {
  for (const EntryInfo& entry : entries) {
    if (entry.path == entry_path) return entry;
  }
  throw std::out_of_range("testimage: no entry " + entry_path);
}

const DirectoryInfo& Image::FindDirectory(const std::string& directory_path) const {
  for (const DirectoryInfo& directory : directories) {
    if (directory.path == directory_path) return directory;
  }
  throw std::out_of_range("testimage: no directory " + directory_path);
}

std::vector<uint8_t> Image::ReadBlock(const BlockLocation& block) const {
  return ReadBlock(block.device_block, 1u << block.log2_size, block.iv_value);
}

void Image::RewriteBlock(const BlockLocation& block, std::vector<uint8_t> plaintext, bool fix_hash) {
  RewriteMetadataBlock(block.device_block, block.log2_size, block.iv_value, std::move(plaintext), fix_hash);
}

void Image::PatchBlock(const BlockLocation& block, const std::vector<BytePatch>& patches, bool fix_hash) {
  // Reads, patches and stores the block under the same location and IV value, so the other bytes
  // of its plaintext stay as they were.
  std::vector<uint8_t> bytes = ReadBlock(block);
  ApplyPatches(bytes, patches);
  RewriteBlock(block, std::move(bytes), fix_hash);
}

void Image::PatchRecord(const EntryInfo& entry, const std::vector<BytePatch>& patches, bool fix_hash) {
  std::vector<uint8_t> bytes = ReadBlock(entry.record.block.location);
  // The record's offset is added to each patch, because the block read here can hold more than
  // this record.
  ApplyPatches(bytes, patches, entry.record.offset);
  RewriteBlock(entry.record.block.location, std::move(bytes), fix_hash);
}

void Image::PointRecordAt(const EntryInfo& entry, const DirectoryInfo& directory) {
  // Block numbers in a record count in the area blocks of its own quota, so a number from another
  // quota would name a different block.
  Require(entry.quota == directory.quota, "the record and the directory must lie in one quota");
  std::vector<uint8_t> block(4);
  PutBe32(block, 0, directory.blocks.at(0).block.area_block);
  // Changes the four bytes of the block field and leaves the record's flags and other fields
  // alone.
  PatchRecord(entry, {{im::kBlock, block}});
}

Image BuildImage(const VolumePlan& plan, const std::filesystem::path& dir,
                 const std::string& name) {
  // Checked before the shift below, whose amount would be negative for sectors above 4096 bytes.
  Require(plan.log2_sector_size >= 9 && plan.log2_sector_size <= kDeviceBlockShift,
          "sector size must be 512 to 4096 bytes");
  CheckLog2BlockSize(plan.root_log2_block_size);
  const uint64_t sectors = uint64_t{plan.device_blocks}
                           << (kDeviceBlockShift - plan.log2_sector_size);
  // At 512 bytes per sector, 0x20000000 device blocks make exactly 2^32 sectors and are refused;
  // one block less passes.
  Require(sectors <= std::numeric_limits<uint32_t>::max(),
          "the sectors count must fit in 32 bits");

  Image image;
  image.path = dir / name;
  image.plan = plan;
  image.sectors_count = static_cast<uint32_t>(sectors);
  // The default name image.bin gives the key files the prefix image_, so images with different
  // stems can share a directory.
  image.keys = WriteKeyFiles(dir, plan.type, plan.key_seed,
                             std::filesystem::path(name).stem().string() + "_");
  {
    // Full length at once; only the blocks written below take space on disk.
    std::ofstream create(image.path, std::ios::binary | std::ios::trunc);
    if (!create) {
      throw std::runtime_error("testimage: cannot create " + image.path.string());
    }
  }
  // Runs after the stream above is closed. The extended range reads as zeros until a block is
  // written.
  std::filesystem::resize_file(image.path, uint64_t{plan.device_blocks} << kDeviceBlockShift);

  // Needs the path, keys, plan and sectors_count set above. The Builder keeps references to both
  // objects and is gone before the image is returned.
  BlockWriter writer = image.Writer();
  Builder(image, writer).Build();
  return image;
}

}  // namespace testimage
