#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvel {

using KeyBytes = std::array<uint8_t, 16>;

// The OTP key file: its first 1024 bytes.
class OTP {
 public:
  static constexpr std::size_t kSize = 1024;
  static constexpr const char* kTypeName = "3OTP";
  explicit OTP(std::vector<uint8_t> data);
  ~OTP();
  static std::unique_ptr<OTP> Load(const std::string& path);
  KeyBytes GetMlcKey() const;
  KeyBytes GetSeepromKey() const;

 private:
  std::vector<uint8_t> data_;
};

// The SEEPROM key file: its first 512 bytes.
class SEEPROM {
 public:
  static constexpr std::size_t kSize = 512;
  static constexpr const char* kTypeName = "7SEEPROM";
  explicit SEEPROM(std::vector<uint8_t> data);
  ~SEEPROM();
  static std::unique_ptr<SEEPROM> Load(const std::string& path);
  KeyBytes GetUsbKeySeed() const;
  // The key seed encrypted with AES-128-ECB under the OTP's SEEPROM key.
  KeyBytes GetUsbKey(const OTP& otp) const;

 private:
  std::vector<uint8_t> data_;
};

template <typename T>
class KeyFileException : public std::exception {
 public:
  explicit KeyFileException(const std::string& text) : message_(std::string(T::kTypeName) + ": " + text) {}
  ~KeyFileException() override = default;
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

template <typename T>
std::unique_ptr<T> LoadKeyFile(const std::string& path, std::size_t size);

// The image key for an image type: none for "plain", 16 bytes for "usb" and "mlc".
std::optional<std::vector<uint8_t>> LoadKey(const std::string& type, const std::optional<std::string>& otp_path,
                                            const std::optional<std::string>& seeprom_path);

}  // namespace orvel
