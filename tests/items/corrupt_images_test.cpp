/*
 * Damages one structure at a time in a freshly built disk image and checks that lookups, directory
 * walks and file reads end with exactly the expected outcome. BasePlan describes the image, Cases
 * pairs each damage with an operation and its outcome, and Outcome turns success, a returned error
 * or an exception into one comparable line. Damage is done to the built image before the volume is
 * opened. Two further tests read the undamaged parts of the same image as a control, and check
 * where a reader stands after it has met a bad block.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "items/directory.h"
#include "items/directory_items_iterator.h"
#include "items/file.h"
#include "support/big_endian_bytes.h"
#include "support/file_contents.h"
#include "support/image_builder.h"
#include "support/open_image.h"
#include "thrown_orvel_error.h"

namespace orvel {
namespace {

using testimage::DirectoryBlockBytes;
using testimage::DirectoryEntry;
using testimage::DirectoryLevel;
using testimage::EntryKind;
using testimage::EntryPlan;
using testimage::FileEntry;
using testimage::Image;
using testimage::ImageType;
using testimage::QuotaPlan;
using testimage::TrieNode;
using testimage::VolumePlan;

std::vector<uint8_t> Be32(uint32_t value) {
  std::vector<uint8_t> bytes(4);
  testimage::PutBe32(bytes, 0, value);
  return bytes;
}

// A volume of 4 KiB blocks holding one of each structure the cases damage: a directory
// split over two leaf-level blocks (/split: a b | m n z), a one-block directory to lay out
// by hand (/leaf), a record whose name length disagrees with its path, files of
// categories 0, 1 and 4, and quotas whose records or headers are wrong.
VolumePlan BasePlan() {
  VolumePlan plan{.type = ImageType::kUsb, .root_log2_block_size = 12};
  EntryPlan split = DirectoryEntry("split", {FileEntry("a", 1, 1), FileEntry("b", 1, 2), FileEntry("m", 1, 3),
                                             FileEntry("n", 1, 4), FileEntry("z", 1, 5)});
  // The separator starts the second leaf-level block at m. In the block list of /split, index 0 is
  // then the upper-level root, index 1 the leaf with a and b, and index 2 the leaf with m, n and
  // z.
  split.directory.separators = {"m"};
  EntryPlan bad_length = FileEntry("abc", 1, 6, 0);
  // Byte 42 of the record is the name length; 4 contradicts the three letters of the path abc.
  bad_length.record_patches = {{42, {4}}};

  QuotaPlan size_mismatch{.parent_area_block = 0x2000, .log2_block_size = 12, .blocks_count = 0x40, .iv_part = 1};
  size_mismatch.header_patches = {{24 + 21, {13}}};  // the header says 8 KiB; the record says 4 KiB
  // The order matters: the second argument of QuotaEntry below is an index into this list, so
  // q-size gets the mismatching header and q-hash the third quota.
  plan.quotas = {
      {.parent_area_block = 0x2100, .log2_block_size = 12, .blocks_count = 0x40, .iv_part = 2},
      size_mismatch,
      {.parent_area_block = 0x2200, .log2_block_size = 12, .blocks_count = 0x40, .iv_part = 3},
  };
  EntryPlan zero_block = testimage::QuotaEntry("q-zero", 0);
  // The four bytes at 24 are the block number at which the record says the quota starts.
  zero_block.record_patches = {{24, Be32(0)}};

  // The sizes decide which units the cases can damage. /c1 has 3 * 4096 + 5 = 12293 bytes and so
  // four 4 KiB units, the last with 5 bytes in use; /short has 4096 + 904 bytes in two units. The
  // q- entries fail to load in the listing case, while z-after sorts behind them and has to be
  // passed without an error.
  plan.root_directory.entries = {
      split,
      DirectoryEntry("leaf", {FileEntry("x", 1, 7)}),
      DirectoryEntry("names", {bad_length}),
      FileEntry("c0", 100, 8, 0),
      FileEntry("c1", 3 * 4096 + 5, 9, 1),
      FileEntry("short", 5000, 10, 1),
      FileEntry("c4", 40000, 11, 4),
      DirectoryEntry("quotas", {zero_block, testimage::QuotaEntry("q-size", 1), testimage::QuotaEntry("q-hash", 2),
                                FileEntry("z-after", 1, 12)}),
  };
  return plan;
}

// What an operation ended with, as one line: "ok", "Result: <message>" for a returned
// error, "<kind>: <message>" for an exception; a walk also names each entry whose item
// failed.
template <typename Action>
std::string Outcome(Action&& action) {
  // Handlers are tried in order, so an OrvelException keeps its own label whatever its base class
  // is. The label is part of the expected outcome: it tells an error that was returned from one
  // that was thrown, even where both carry the same message. Exceptions outside these three
  // families pass through to the caller.
  try {
    return action();
  } catch (const OrvelException& e) {
    return std::string("OrvelException: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  } catch (const std::logic_error& e) {
    return std::string("logic_error: ") + e.what();
  }
}

std::string Lookup(OrvelDevice& volume, const std::string& directory, const std::string& name) {
  return Outcome([&] {
    auto item = volume.GetDirectory(directory)->GetItem(name);
    return item.has_value() ? std::string("ok") : std::string("Result: ") + OrvelErrorMessage(item.error());
  });
}

std::string Walk(OrvelDevice& volume, const std::string& directory) {
  return Outcome([&] {
    auto listed = volume.GetDirectory(directory);
    std::string failed;
    // An item that fails to load is noted and the walk goes on, but an exception from the iterator
    // discards what was collected, and the outcome is the exception's line alone. An empty
    // directory gives just "end".
    for (auto it = listed->begin(); it != listed->end(); ++it) {
      auto entry = *it;
      if (!entry.item.has_value()) failed += entry.name + ": " + OrvelErrorMessage(entry.item.error()) + "; ";
    }
    return failed + "end";
  });
}

// Reads from `first` to the end, then from the start to the end.
std::string Read(OrvelDevice& volume, const std::string& path, uint64_t first = 0) {
  return Outcome([&] {
    File::file_device device(volume.GetFile(path));
    std::vector<char> bytes(100000);
    // Starting at `first` makes a later unit the first one the device touches; the second pass
    // then covers the whole file. The contents are not compared, only whether the reads get
    // through.
    for (uint64_t start : {first, uint64_t{0}}) {
      device.seek(static_cast<boost::iostreams::stream_offset>(start), std::ios_base::beg);
      // Pieces of 3000 bytes do not line up with 4 KiB blocks, so some reads cross a unit border:
      // the second one covers 3000 to 5999 and passes 4096.
      while (device.read(bytes.data(), 3000) > 0) {
      }
    }
    return std::string("ok");
  });
}

// Directory blocks of the base image, by their place in a directory's block list.
testimage::BlockLocation BlockOf(const Image& image, const std::string& directory, std::size_t index) {
  // Gives the place where the block is stored, for damaging or rewriting it. Index 0 is the
  // directory's root block; an index past the list throws std::out_of_range.
  return image.FindDirectory(directory).blocks.at(index).block.location;
}
// Gives the block's number within its area, the form in which an upper-level block names its
// children.
uint32_t AreaBlockOf(const Image& image, const std::string& directory, std::size_t index) {
  return image.FindDirectory(directory).blocks.at(index).block.area_block;
}

void RewriteUpper(Image& image, const testimage::BlockLocation& where, std::vector<testimage::UpperRoute> routes) {
  // Unlike FlipStoredByte, which the cases use to make a hash fail, a rewrite leaves a block that
  // still loads: the lookup of b in the "child block 0" cases succeeds through a rewritten root.
  // Errors after a rewrite therefore come from the structure and not from the hash.
  image.RewriteBlock(where, testimage::EncodeUpperBlock(12, routes)->bytes);
}

// A directory block laid out by hand: its root node offset, nodes and raw bytes.
struct HandBlock {
  uint16_t root = 64;
  std::vector<std::pair<uint16_t, TrieNode>> nodes{};
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> raw{};
};

void RewriteNodes(Image& image, const testimage::BlockLocation& where, DirectoryLevel level, const HandBlock& hand) {
  // The block is built from nothing, so the entries that the plan put there are gone afterwards.
  DirectoryBlockBytes block(12, level);
  block.SetRootNode(hand.root);
  for (const auto& [offset, node] : hand.nodes) block.PutNode(offset, node);
  // Raw bytes go in after the nodes and win where both cover the same place.
  for (const auto& [offset, bytes] : hand.raw) block.PutBytes(offset, bytes);
  image.RewriteBlock(where, block.bytes());
}

std::vector<uint8_t> Run(std::size_t length, char c) { return std::vector<uint8_t>(length, static_cast<uint8_t>(c)); }

// A well-formed record for the end of an overlong path, so that the path's length is the only
// thing wrong there.
std::vector<uint8_t> SmallRecord() { return testimage::EncodeItemRecord({.name = "x"}); }

struct Case {
  const char* what;
  // Runs on the built image before the volume is opened.
  std::function<void(Image&)> damage;
  std::function<std::string(OrvelDevice&)> operation;
  const char* outcome;
};

// The same error reaches the caller in two ways: GetItem returns it, while walking with the
// iterator or resolving a path through GetDirectory throws it.
const char* const kCorrupted = "Result: Directory corrupted";
const char* const kThrownCorrupted = "OrvelException: Directory corrupted";

std::vector<Case> Cases() {
  const auto split_root = [](Image& i) { return BlockOf(i, "/split", 0); };
  const auto leaf_root = [](Image& i) { return BlockOf(i, "/leaf", 0); };
  const auto first_leaf = [](Image& i) { return AreaBlockOf(i, "/split", 1); };
  // The helpers below return closures that are stored in the cases and run later, so they capture
  // by value. The names are kept as plain pointers, which is fine for string literals but would
  // dangle for a temporary string.
  const auto lookup = [](const char* directory, const char* name) {
    return [=](OrvelDevice& v) { return Lookup(v, directory, name); };
  };
  const auto walk = [](const char* directory) { return [=](OrvelDevice& v) { return Walk(v, directory); }; };
  const auto read = [](const char* path, uint64_t first = 0) {
    return [=](OrvelDevice& v) { return Read(v, path, first); };
  };
  // An upper-level root whose slot 0 routes to the first leaf and whose slot a leads on.
  const auto routed_root = [=](Image& i, uint16_t next) {
    // Slot 0 ends a separator and holds the area block number of a child block; the slot for a
    // holds the offset of another node in the same block.
    return TrieNode{{}, {{0, first_leaf(i)}, {'a', next}}};
  };
  // Node 64 leads through a to node 128, which leads through b back to 64. Each link is valid by
  // itself, so only a bound on the descent can end it.
  const auto cycle = [=](Image& i) {
    RewriteNodes(i, split_root(i), DirectoryLevel::kUpper, {.nodes = {{64, routed_root(i, 128)}, {128, {{}, {{'b', 64}}}}}});
  };
  const auto no_slots = [=](Image& i) {
    RewriteNodes(i, split_root(i), DirectoryLevel::kUpper, {.nodes = {{64, routed_root(i, 128)}, {128, {{'x'}, {}}}}});
  };
  // The separator grows by a slot byte and a prefix at each step: q, 200 times q, r, 100 times r,
  // so 1 + 200 + 1 + 100 = 302 bytes. Slot 0 of the last node names a real child block, which
  // leaves the length as the only defect. The lookup asks for a, which sorts before all of this,
  // and is still expected to report the error.
  const auto long_separator = [=](Image& i) {
    RewriteNodes(i, split_root(i), DirectoryLevel::kUpper,
                 {.nodes = {{64, TrieNode{{}, {{0, first_leaf(i)}, {'q', 256}}}},
                            {256, {Run(200, 'q'), {{'r', 512}}}},
                            {512, {Run(100, 'r'), {{0, AreaBlockOf(i, "/split", 2)}}}}}});
  };
  // 0xFFF0 is 65520, far beyond the 4096 bytes of the block.
  const auto outside_upper = [=](Image& i) {
    RewriteNodes(i, split_root(i), DirectoryLevel::kUpper, {.nodes = {{64, routed_root(i, 0xFFF0)}}});
  };
  // Takes the layout by value and copies it into the closure, because the braced temporaries in
  // the table are gone by the time the damage is done.
  const auto leaf_nodes = [=](HandBlock hand) {
    return [=](Image& i) { RewriteNodes(i, leaf_root(i), DirectoryLevel::kLeaf, hand); };
  };
  // Flips a byte of the stored data and leaves the record as it is, so the unit no longer matches
  // its hash.
  const auto flip_unit = [](const char* path, std::size_t unit) {
    return [=](Image& i) { i.FlipStoredByte(i.FindEntry(path).units.at(unit).location.device_block, 10); };
  };
  const auto patch_record = [](const char* path, std::size_t offset, std::vector<uint8_t> bytes) {
    return [=](Image& i) { i.PatchRecord(i.FindEntry(path), {{offset, bytes}}); };
  };
  // For cases whose defect is already part of BasePlan: the name length in /names and the records
  // and headers of q-zero and q-size.
  const auto nothing = [](Image&) {};

  // Most defects appear twice, as a lookup and as a walk, since the two report errors differently.
  // A lookup fails only if its own route meets the damage: with the second leaf of /split broken,
  // n fails and a is still found, while a walk reaches every block. Some offsets are chosen just
  // inside the block: a record at 4090 starts within the 4096 bytes but has 6 left, though its
  // fields reach at least to byte 42.
  return {
      // Directory blocks that do not load.
      {"subdirectory root fails its hash", [=](Image& i) { i.FlipStoredByte(leaf_root(i).device_block, 100); },
       lookup("/", "leaf"), kCorrupted},
      {"subdirectory root fails its hash, by path",
       [=](Image& i) { i.FlipStoredByte(leaf_root(i).device_block, 100); },
       [](OrvelDevice& v) { return Outcome([&] { return v.GetDirectory("/leaf/x") ? "found" : "empty"; }); },
       kThrownCorrupted},
      {"child block fails its hash: lookup routed there",
       [](Image& i) { i.FlipStoredByte(BlockOf(i, "/split", 2).device_block, 100); }, lookup("/split", "n"),
       kCorrupted},
      {"child block fails its hash: lookup routed elsewhere",
       [](Image& i) { i.FlipStoredByte(BlockOf(i, "/split", 2).device_block, 100); }, lookup("/split", "a"), "ok"},
      {"child block fails its hash: walk", [](Image& i) { i.FlipStoredByte(BlockOf(i, "/split", 2).device_block, 100); },
       walk("/split"), kThrownCorrupted},

      // Bounded walks over blocks.
      {"upper block names itself: lookup",
       [=](Image& i) { RewriteUpper(i, split_root(i), {{"", AreaBlockOf(i, "/split", 0)}}); }, lookup("/split", "a"),
       kCorrupted},
      {"upper block names itself: walk",
       [=](Image& i) { RewriteUpper(i, split_root(i), {{"", AreaBlockOf(i, "/split", 0)}}); }, walk("/split"),
       kThrownCorrupted},
      {"child names its ancestor: lookup",
       [](Image& i) { RewriteUpper(i, BlockOf(i, "/split", 2), {{"", AreaBlockOf(i, "/split", 0)}}); },
       lookup("/split", "n"), kCorrupted},
      {"child names its ancestor: walk",
       [](Image& i) { RewriteUpper(i, BlockOf(i, "/split", 2), {{"", AreaBlockOf(i, "/split", 0)}}); },
       walk("/split"), kThrownCorrupted},
      {"child block 0: lookup", [=](Image& i) { RewriteUpper(i, split_root(i), {{"", first_leaf(i)}, {"m", 0}}); },
       lookup("/split", "n"), kCorrupted},
      {"child block 0: lookup in the other child",
       [=](Image& i) { RewriteUpper(i, split_root(i), {{"", first_leaf(i)}, {"m", 0}}); }, lookup("/split", "b"),
       "ok"},
      {"child block 0: walk", [=](Image& i) { RewriteUpper(i, split_root(i), {{"", first_leaf(i)}, {"m", 0}}); },
       walk("/split"), kThrownCorrupted},

      // Bounded walks over nodes.
      {"cycle of upper-level nodes: lookup", cycle, lookup("/split", "a"), kCorrupted},
      {"cycle of upper-level nodes: walk", cycle, walk("/split"), kThrownCorrupted},
      {"cycle of leaf-level nodes: lookup",
       leaf_nodes({.nodes = {{64, {{}, {{'a', 128}}}}, {128, {{}, {{'b', 64}}}}}}), lookup("/leaf", "abab"), kCorrupted},
      {"cycle of leaf-level nodes: walk", leaf_nodes({.nodes = {{64, {{}, {{'a', 128}}}}, {128, {{}, {{'b', 64}}}}}}),
       walk("/leaf"), kThrownCorrupted},
      {"upper-level node without slots: lookup", no_slots, lookup("/split", "a"), kCorrupted},
      {"upper-level node without slots: walk", no_slots, walk("/split"), kThrownCorrupted},
      {"leaf-level node without slots: lookup", leaf_nodes({.nodes = {{64, {{}, {{'a', 128}}}}, {128, {{}, {}}}}}),
       lookup("/leaf", "a"), kCorrupted},
      {"leaf-level node without slots: walk", leaf_nodes({.nodes = {{64, {{}, {{'a', 128}}}}, {128, {{}, {}}}}}), walk("/leaf"),
       kThrownCorrupted},
      {"separator of 302 bytes: lookup", long_separator, lookup("/split", "a"), kCorrupted},
      {"separator of 302 bytes: walk", long_separator, walk("/split"), kThrownCorrupted},
      {"leaf path of 302 bytes: walk",
       leaf_nodes({.nodes = {{64, {{}, {{'q', 256}}}}, {256, {Run(200, 'q'), {{'r', 512}}}},
                             {512, {Run(100, 'r'), {{0, 1024}}}}},
                   .raw = {{1024, SmallRecord()}}}),
       walk("/leaf"), kThrownCorrupted},

      // Offsets outside the block.
      {"upper-level child node outside the block: lookup", outside_upper, lookup("/split", "a"), kCorrupted},
      {"upper-level child node outside the block: walk", outside_upper, walk("/split"), kThrownCorrupted},
      {"leaf-level child node outside the block: lookup", leaf_nodes({.nodes = {{64, {{}, {{'a', 0xFFF0}}}}}}),
       lookup("/leaf", "ab"), kCorrupted},
      {"leaf-level child node outside the block: walk", leaf_nodes({.nodes = {{64, {{}, {{'a', 0xFFF0}}}}}}), walk("/leaf"),
       kThrownCorrupted},
      {"record outside the block: lookup", leaf_nodes({.nodes = {{64, {{}, {{0, 4090}}}}}}), lookup("/leaf", ""), kCorrupted},
      {"record outside the block: walk", leaf_nodes({.nodes = {{64, {{}, {{0, 4090}}}}}}), walk("/leaf"), kThrownCorrupted},
      {"root node outside the block: lookup", leaf_nodes({.root = 0xFFFF}), lookup("/leaf", "x"), kCorrupted},
      {"root node outside the block: walk", leaf_nodes({.root = 0xFFFF}), walk("/leaf"), kThrownCorrupted},
      {"node running past the block's end: lookup", leaf_nodes({.root = 4080, .raw = {{4080, {200, 1}}}}),
       lookup("/leaf", "x"), kCorrupted},
      {"keys out of order: walk", leaf_nodes({.nodes = {{64, {{}, {{'b', 128}, {'a', 256}}}}}}), walk("/leaf"),
       kThrownCorrupted},

      // Records.
      {"name length disagrees with the path", nothing, walk("/names"),
       "runtime_error: Unexepected filename length"},

      // Files.
      {"category 0: size above size on disk", patch_record("/c0", 20, Be32(101)), read("/c0"),
       "OrvelException: File metadata corrupted"},
      {"category 1: size above size on disk", patch_record("/c1", 20, Be32(4 * 4096 + 1)), read("/c1"),
       "OrvelException: File metadata corrupted"},
      {"category 0: inline data beyond the block", patch_record("/c0", 4, Be32(0x10000)), read("/c0"),
       "OrvelException: File metadata corrupted"},
      {"category 1: list beyond the block", patch_record("/c1", 4, Be32(0xFFFFFFFF)), read("/c1"),
       "OrvelException: File metadata corrupted"},
      {"category 4: list beyond the block", patch_record("/c4", 4, Be32(0xFFFFFFFF)), read("/c4"),
       "OrvelException: File metadata corrupted"},
      {"unit shorter than the position needs",
       [](Image& i) {
         // /short has 5000 bytes, so its second unit holds 5000 - 4096 = 904. That unit's block
         // number is written over the four bytes that begin 24 bytes before the end of the
         // record's chunk. Reading starts at 4096 and then again at 0.
         const auto& entry = i.FindEntry("/short");
         i.PatchRecord(entry, {{entry.record.chunk_length - 24, Be32(entry.units[1].area_block)}});
       },
       read("/short", 4096), "OrvelException: File data corrupted"},
      {"data block fails its hash", flip_unit("/c1", 1), read("/c1"), "OrvelException: File data corrupted"},
      {"indirect block fails its hash",
       [](Image& i) { i.FlipStoredByte(i.FindEntry("/c4").indirect_blocks[0].location.device_block, 100); },
       read("/c4"), "OrvelException: File metadata corrupted"},
      {"category byte 5", patch_record("/c1", 41, {5}), read("/c1"), "runtime_error: Unexpected file category"},

      // Child quotas.
      {"quota record names block 0", nothing, lookup("/quotas", "q-zero"), "Result: Area header corrupted"},
      {"quota header disagrees with the record's block size", nothing, lookup("/quotas", "q-size"),
       "Result: Area header corrupted"},
      {"quotas that do not load, listed",
       [](Image& i) { i.FlipStoredByte(i.quotas[3].first_block, 200); }, walk("/quotas"),
       "q-hash: Area header corrupted; q-size: Area header corrupted; q-zero: Area header corrupted; end"},
  };
}

TEST(CorruptImages, EndWithTheDefinedError) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.what);
    // A new directory and image for each case keep damage from adding up. The directory is
    // declared first and so destroyed last, after the volume and the image that use it.
    testimage::TempDir dir;
    auto image = BuildImage(BasePlan(), dir.path());
    c.damage(image);
    auto volume = testimage::OpenVolume(image);
    // The damage must leave the volume itself able to open. A failure here ends the whole test, so
    // the cases after it do not run.
    ASSERT_TRUE(volume.has_value());
    EXPECT_EQ(c.operation(**volume), c.outcome);
  }
}

// The control for the table above: without damage the same operations succeed, so the errors there
// come from the damage. /names and /quotas are left out because the plan itself makes them fail.
TEST(CorruptImages, UndamagedBaseReadsWhole) {
  testimage::TempDir dir;
  auto image = BuildImage(BasePlan(), dir.path());
  auto volume = *testimage::OpenVolume(image);
  for (const char* directory : {"/split", "/leaf"}) EXPECT_EQ(Walk(*volume, directory), "end") << directory;
  for (const char* path : {"/c0", "/c1", "/short", "/c4"}) EXPECT_EQ(Read(*volume, path), "ok") << path;
  EXPECT_EQ(Lookup(*volume, "/split", "n"), "ok");
}

TEST(CorruptImages, ReadStopsAfterThePiecesBeforeABadBlockAndGoesOnAfterIt) {
  testimage::TempDir dir;
  auto image = BuildImage(BasePlan(), dir.path());
  // Unit 1 holds bytes 4096 to 8191 of the file, so a read of 10000 bytes from the start gets
  // through unit 0 and then meets the bad one.
  image.FlipStoredByte(image.FindEntry("/c1").units[1].location.device_block, 10);
  auto volume = *testimage::OpenVolume(image);
  File::file_device device(volume->GetFile("/c1"));
  std::vector<char> bytes(10000);
  EXPECT_EQ(ThrownOrvelError([&] { device.read(bytes.data(), 10000); }), OrvelError::kFileDataCorrupted);
  // Moving by 0 from the current place only reports the position. The failed read has advanced by
  // the 4096 bytes it delivered, so the caller can tell how much of the buffer is filled.
  EXPECT_EQ(device.seek(0, std::ios_base::cur), 4096);
  // The 9 is the number that BasePlan gives /c1 as its third argument; it selects the generated
  // contents.
  const auto expected = testimage::FileContentsAt(9, 0, 4096);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reinterpret_cast<const uint8_t*>(bytes.data())));
  // The reader is still usable past the bad unit.
  device.seek(8192, std::ios_base::beg);
  // The file ends at 12293, so the read comes back short with 12293 - 8192 = 4101 bytes: one full
  // unit and the last 5 bytes.
  EXPECT_EQ(device.read(bytes.data(), 10000), 4096 + 5);
}

}  // namespace
}  // namespace orvel
