#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace testimage {

// Big-endian field access over a byte buffer; every access is bounds-checked
// so that a wrong offset in a test fails loudly instead of scribbling.
inline void CheckField(size_t buffer_size, size_t offset, size_t width) {
  if (offset > buffer_size || width > buffer_size - offset) {
    throw std::out_of_range("testimage: field outside its buffer");
  }
}

inline void PutBe16(std::span<uint8_t> out, size_t offset, uint16_t value) {
  CheckField(out.size(), offset, 2);
  out[offset] = static_cast<uint8_t>(value >> 8);
  out[offset + 1] = static_cast<uint8_t>(value);
}

inline void PutBe32(std::span<uint8_t> out, size_t offset, uint32_t value) {
  CheckField(out.size(), offset, 4);
  for (size_t i = 0; i < 4; ++i) {
    out[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  }
}

inline uint16_t GetBe16(std::span<const uint8_t> in, size_t offset) {
  CheckField(in.size(), offset, 2);
  return static_cast<uint16_t>((in[offset] << 8) | in[offset + 1]);
}

inline uint32_t GetBe32(std::span<const uint8_t> in, size_t offset) {
  CheckField(in.size(), offset, 4);
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    value = (value << 8) | in[offset + i];
  }
  return value;
}

}  // namespace testimage
