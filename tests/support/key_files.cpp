/*
 * Makes the pseudo-random OTP and SEEPROM files of a test image and derives the image key from
 * their contents. WriteKeyFiles fills both buffers from one seed, derives the key from them in
 * memory and then writes them out, so the returned key matches the files. The derivation functions
 * also work alone on any byte spans long enough for the offsets they read.
 */
#include "support/key_files.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace testimage {
namespace {

constexpr size_t kOtpSeepromKey = 0x130;
constexpr size_t kOtpMlcKey = 0x180;
constexpr size_t kSeepromUsbKeySeed = 0xB0;

Key KeyAt(std::span<const uint8_t> bytes, size_t offset) {
  if (bytes.size() < offset + Key().size()) {
    throw std::invalid_argument("testimage: key file too short");
  }
  Key key;
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), key.size(), key.begin());
  return key;
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state and the write does nothing, so this one
  // check covers both.
  if (!out) {
    throw std::runtime_error("testimage: cannot write " + path.string());
  }
}

}  // namespace

const char* TypeName(ImageType type) {
  switch (type) {
    case ImageType::kUsb:
      return "usb";
    case ImageType::kMlc:
      return "mlc";
    case ImageType::kPlain:
      return "plain";
  }
  return "";
}

Key DeriveUsbKey(std::span<const uint8_t> otp, std::span<const uint8_t> seeprom) {
  const Key wrapping_key = KeyAt(otp, kOtpSeepromKey);
  Key key = KeyAt(seeprom, kSeepromUsbKeySeed);
  CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption aes(wrapping_key.data(), wrapping_key.size());
  // Encrypts the seed in place; it is exactly one AES block, so ECB needs no padding.
  aes.ProcessData(key.data(), key.data(), key.size());
  return key;
}

Key DeriveMlcKey(std::span<const uint8_t> otp) { return KeyAt(otp, kOtpMlcKey); }

// The SEEPROM is read only for kUsb, and kPlain reads neither span, so short or empty ones do not
// throw there.
std::optional<Key> DeriveImageKey(ImageType type, std::span<const uint8_t> otp,
                                  std::span<const uint8_t> seeprom) {
  switch (type) {
    case ImageType::kUsb:
      return DeriveUsbKey(otp, seeprom);
    case ImageType::kMlc:
      return DeriveMlcKey(otp);
    case ImageType::kPlain:
      break;
  }
  return std::nullopt;
}

KeyFiles WriteKeyFiles(const std::filesystem::path& dir, ImageType type, uint32_t seed,
                       const std::string& prefix) {
  // mt19937 is defined bit for bit by the C++ standard: the same bytes on every platform.
  std::mt19937 random(seed);
  std::vector<uint8_t> otp(kOtpSize);
  std::vector<uint8_t> seeprom(kSeepromSize);
  // The OTP is drawn before the SEEPROM from the same generator, one draw per byte. Changing the
  // order or the sizes changes the bytes, and with them the keys, that a given seed yields.
  for (auto& byte : otp) byte = static_cast<uint8_t>(random());
  for (auto& byte : seeprom) byte = static_cast<uint8_t>(random());

  KeyFiles files{dir / (prefix + "otp.bin"), dir / (prefix + "seeprom.bin"),
                 DeriveImageKey(type, otp, seeprom)};
  WriteFile(files.otp, otp);
  WriteFile(files.seeprom, seeprom);
  return files;
}

}  // namespace testimage
