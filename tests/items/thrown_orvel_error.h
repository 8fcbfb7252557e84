#pragma once

#include <optional>

#include "storage/orvel_error.h"

namespace orvel {

// The code of the OrvelException that `action` throws; nothing when it returns normally.
// Any other exception passes on to the test.
template <typename Action>
std::optional<OrvelError> ThrownOrvelError(Action&& action) {
  try {
    action();
  } catch (const OrvelException& e) {
    return e.error();
  }
  return std::nullopt;
}

}  // namespace orvel
