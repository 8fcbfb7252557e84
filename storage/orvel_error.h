#pragma once

#include <cstdint>
#include <exception>
#include <optional>

namespace orvel {

enum class OrvelError : uint32_t {
  kItemNotFound = 0,
  kNotADirectory = 1,
  kNotAFile = 2,
  kBlockBadHash = 3,
  kAreaHeaderCorrupted = 4,
  kDirectoryCorrupted = 5,
  kFreeBlocksAllocatorCorrupted = 6,
  kFileDataCorrupted = 7,
  kFileMetadataCorrupted = 8,
  kTransactionsAreaCorrupted = 9,
  kInvalidVersion = 10,
  kNotEnoughFreeSpace = 11,
};

// The message of a code; the empty text for a code outside the table.
const char* OrvelErrorMessage(OrvelError error) noexcept;

class OrvelException : public std::exception {
 public:
  explicit OrvelException(OrvelError error) noexcept : error_(error) {}
  ~OrvelException() override = default;
  const char* what() const noexcept override { return OrvelErrorMessage(error_); }
  OrvelError error() const noexcept { return error_; }

 private:
  OrvelError error_;
};

// What an operation with nothing to return gives: empty on success.
using OptionalError = std::optional<OrvelError>;

}  // namespace orvel
