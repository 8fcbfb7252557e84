#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvel {

// Big-endian integers as they lie on disk; they convert on access, so that an
// on-disk struct can be laid over a byte span and read field by field.
template <typename T>
class BigEndian {
 public:
  BigEndian() = default;
  BigEndian(T value) { set(value); }  // NOLINT(google-explicit-constructor)

  T get() const {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | bytes_[i]);
    return value;
  }
  void set(T value) {
    for (std::size_t i = sizeof(T); i-- > 0;) {
      bytes_[i] = static_cast<uint8_t>(value & 0xFF);
      value = static_cast<T>(value >> 8);
    }
  }
  operator T() const { return get(); }  // NOLINT(google-explicit-constructor)
  BigEndian& operator=(T value) {
    set(value);
    return *this;
  }

 private:
  uint8_t bytes_[sizeof(T)] = {};
};

using be16 = BigEndian<uint16_t>;
using be32 = BigEndian<uint32_t>;
using be64 = BigEndian<uint64_t>;
static_assert(sizeof(be16) == 2 && sizeof(be32) == 4 && sizeof(be64) == 8);

// Field access on a span whose length the caller has checked.
inline uint32_t LoadBE32(std::span<const uint8_t> bytes, std::size_t offset) {
  return (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) | (uint32_t{bytes[offset + 2]} << 8) |
         uint32_t{bytes[offset + 3]};
}
inline uint16_t LoadBE16(std::span<const uint8_t> bytes, std::size_t offset) {
  return static_cast<uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}
inline void StoreBE32(std::span<uint8_t> bytes, std::size_t offset, uint32_t value) {
  bytes[offset] = static_cast<uint8_t>(value >> 24);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 16);
  bytes[offset + 2] = static_cast<uint8_t>(value >> 8);
  bytes[offset + 3] = static_cast<uint8_t>(value);
}

// Lays an on-disk struct over bytes; the span must hold it (checked by the caller).
template <typename T>
const T* View(std::span<const uint8_t> bytes, std::size_t offset = 0) {
  static_assert(alignof(T) == 1);
  return reinterpret_cast<const T*>(bytes.data() + offset);
}
template <typename T>
T* MutableView(std::span<uint8_t> bytes, std::size_t offset = 0) {
  static_assert(alignof(T) == 1);
  return reinterpret_cast<T*>(bytes.data() + offset);
}

}  // namespace orvel
