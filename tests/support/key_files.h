#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace testimage {

enum class ImageType { kUsb, kMlc, kPlain };

// The type's name as the tools take it on the command line: "usb", "mlc", "plain".
const char* TypeName(ImageType type);

using Key = std::array<uint8_t, 16>;

constexpr size_t kOtpSize = 1024;
constexpr size_t kSeepromSize = 512;

// "usb": SEEPROM bytes 0xB0..0xBF encrypted with AES-128-ECB under OTP bytes 0x130..0x13F.
Key DeriveUsbKey(std::span<const uint8_t> otp, std::span<const uint8_t> seeprom);
// "mlc": OTP bytes 0x180..0x18F.
Key DeriveMlcKey(std::span<const uint8_t> otp);
// The image key of a type; none for "plain".
std::optional<Key> DeriveImageKey(ImageType type, std::span<const uint8_t> otp,
                                  std::span<const uint8_t> seeprom);

struct KeyFiles {
  std::filesystem::path otp{};
  std::filesystem::path seeprom{};
  std::optional<Key> image_key{};  // empty for "plain"
};

// Writes <prefix>otp.bin (1024 bytes) and <prefix>seeprom.bin (512 bytes) of
// pseudo-random bytes drawn from seed into dir, and derives the type's key from
// them. Both files are written for every type, "plain" included.
KeyFiles WriteKeyFiles(const std::filesystem::path& dir, ImageType type, uint32_t seed,
                       const std::string& prefix = "");

}  // namespace testimage
