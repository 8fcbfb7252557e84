#pragma once

#include <stdexcept>
#include <utility>
#include <variant>

#include "storage/orvel_error.h"

namespace orvel {

// Either a value or one OrvelError. Callers test has_value() before reading either side.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(OrvelError error) : state_(std::in_place_index<1>, error) {}        // NOLINT

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(checked()); }
  const T& value() const& { return std::get<0>(checked()); }
  T&& value() && { return std::get<0>(std::move(checked())); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  OrvelError error() const {
    if (has_value()) throw std::logic_error("Result holds a value");
    return std::get<1>(state_);
  }

 private:
  std::variant<T, OrvelError>& checked() {
    if (!has_value()) throw std::logic_error("Result holds an error");
    return state_;
  }
  const std::variant<T, OrvelError>& checked() const {
    if (!has_value()) throw std::logic_error("Result holds an error");
    return state_;
  }

  std::variant<T, OrvelError> state_;
};

// Throws the error of a Result the caller cannot do without, else hands its value on.
template <typename T>
T ValueOrThrow(Result<T> result) {
  if (!result.has_value()) throw OrvelException(result.error());
  return std::move(result).value();
}

}  // namespace orvel
