/*
 * Checks helpers that need no image: restoring the case of a stored name from its record,
 * formatting a path for display, and sizing a tree node from its leading bytes. Records and nodes
 * are assembled by hand as raw bytes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "items/directory_node.h"
#include "items/orvel_item.h"

namespace orvel {
namespace {

// A record of `length` name bytes whose case bitmap holds `bitmap`.
std::vector<uint8_t> Record(std::size_t length, std::vector<uint8_t> bitmap) {
  // Zero filling leaves unset bitmap bits meaning lower case. The 32 bitmap bytes give 256 bits,
  // enough for the longest name of 255 that the length byte can hold.
  std::vector<uint8_t> record(ItemMetadata::kFixedSize + 32, 0);
  record[42] = static_cast<uint8_t>(length);
  std::copy(bitmap.begin(), bitmap.end(), record.begin() + 43);
  return record;
}

const ItemMetadata& AsRecord(const std::vector<uint8_t>& bytes) { return *View<ItemMetadata>(bytes); }

// Bits count from the lowest of each byte, one per character. In "readme.txt", 0x01 raises
// character 0 and 0x02 in the second byte raises character 8 + 1 = 9, the last t.
TEST(RestoreNameCase, TakesEachLettersCaseFromItsBit) {
  const std::string long_name(255, 'q');
  std::vector<uint8_t> all_upper(32, 0xFF);
  struct Case {
    std::string stored;
    std::vector<uint8_t> bitmap;
    std::string expected;
  } cases[] = {
      {"readme.txt", {0x01, 0x02}, "Readme.txT"},
      {"abc-1_z", {0x7F}, "ABC-1_Z"},            // 7 letters; digits and punctuation stay
      {"abcdefgh", {0x81}, "AbcdefgH"},          // 8: one full bitmap byte
      {"abcdefghi", {0x00, 0x01}, "abcdefghI"},  // 9: the ninth letter in the second byte
      {"", {}, ""},
      {long_name, all_upper, std::string(255, 'Q')},
  };
  for (const auto& c : cases) {
    auto record = Record(c.stored.size(), c.bitmap);
    EXPECT_EQ(RestoreNameCase(AsRecord(record), c.stored), c.expected) << c.stored;
  }
}

TEST(RestoreNameCase, RefusesANameOfAnotherLength) {
  auto record = Record(6, {0});
  EXPECT_THROW(
      {
        try {
          RestoreNameCase(AsRecord(record), "hello");
        } catch (const std::runtime_error& e) {
          // The message is checked inside, then the exception is rethrown so that EXPECT_THROW can
          // check its type.
          EXPECT_STREQ(e.what(), "Unexepected filename length");
          throw;
        }
      },
      std::runtime_error);
}

TEST(DisplayPath, PrefixesTheGenericForm) {
  const std::pair<const char*, const char*> cases[] = {{"", "/"}, {"a", "/a"}, {"a/b", "/a/b"}, {"a//b", "/a/b"}};
  for (auto [path, expected] : cases) EXPECT_EQ(DisplayPath(path), expected) << path;
}

// The first byte is the prefix length and the second the key count. l3_n2 lists 7 bytes yet needs
// 16, so the size covers more than those bytes. In an upper node a first key of 0 raises 8 to 16.
TEST(NodeChunkSize, RoundsTheNodesBytesUpToAPowerOfTwo) {
  const uint8_t l3_n2[] = {3, 2, 'a', 'b', 'c', 1, 2};
  const uint8_t l0_n2[] = {0, 2, 1, 2};
  const uint8_t l0_n2_key0[] = {0, 2, 0, 5};
  EXPECT_EQ(NodeChunkSize(l3_n2), 16u);
  EXPECT_EQ(NodeChunkSize(l0_n2), 8u);
  EXPECT_EQ(UpperNodeChunkSize(l0_n2_key0), 16u);
  EXPECT_EQ(UpperNodeChunkSize(l0_n2), 8u);
}

}  // namespace
}  // namespace orvel
