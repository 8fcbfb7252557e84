/*
 * Gives each error code the fixed text that OrvelException::what() returns, looked up by the
 * code's number.
 */
#include "storage/orvel_error.h"

#include <iterator>

namespace orvel {

const char* OrvelErrorMessage(OrvelError error) noexcept {
  // The texts follow the enum's numbers; a text out of place would silently answer for another
  // code.
  static constexpr const char* kMessages[] = {
      "Item not found",
      "Not a directory",
      "Not a file",
      "Block bad hash",
      "Area header corrupted",
      "Directory corrupted",
      "Free blocks allocator corrupted",
      "File data corrupted",
      "File metadata corrupted",
      "Transactions area corrupted",
      "Invalid ORVEL version",
      "Not enough free space",
  };
  auto code = static_cast<uint32_t>(error);
  return code < std::size(kMessages) ? kMessages[code] : "";
}

}  // namespace orvel
