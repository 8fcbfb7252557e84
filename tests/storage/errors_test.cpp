/*
 * Checks the message and code of OrvelException and the two states of Result. An error travels as
 * a value in Result until ValueOrThrow turns it into an exception.
 */
#include <gtest/gtest.h>

#include "storage/orvel_error.h"
#include "storage/result.h"

namespace orvel {
namespace {

TEST(OrvelException, WhatGivesTheMessageOfEachCodeAndEmptyTextOutsideTheTable) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "Item not found"},
      {1, "Not a directory"},
      {2, "Not a file"},
      {3, "Block bad hash"},
      {4, "Area header corrupted"},
      {5, "Directory corrupted"},
      {6, "Free blocks allocator corrupted"},
      {7, "File data corrupted"},
      {8, "File metadata corrupted"},
      {9, "Transactions area corrupted"},
      {10, "Invalid ORVEL version"},
      {11, "Not enough free space"},
      {12, ""},
      {0xFFFFFFFF, ""},
  };
  // Code 12 is the first past the table and 0xFFFFFFFF the largest possible, so the bounds check
  // must hold for both and still give a valid, empty string.
  for (auto [code, message] : cases) {
    OrvelException e(static_cast<OrvelError>(code));
    ASSERT_NE(e.what(), nullptr);
    EXPECT_STREQ(e.what(), message) << code;
    EXPECT_EQ(static_cast<uint32_t>(e.error()), code);
  }
}

TEST(Result, HoldsEitherAValueOrAnError) {
  Result<int> value(7);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);
  Result<int> error(OrvelError::kBlockBadHash);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error(), OrvelError::kBlockBadHash);
  EXPECT_THROW(ValueOrThrow(std::move(error)), OrvelException);
}

}  // namespace
}  // namespace orvel
