/*
 * Checks how LoadKey picks the key files for a type, rejects bad input and derives the key. Write
 * and Pattern produce the key files; the derived keys are compared with the support code's
 * derivation and with a published AES example. A plain image has no key, which is a valid result
 * and not an error.
 */
#include "storage/key_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "support/key_files.h"
#include "support/temp_dir.h"

namespace orvel {
namespace {

std::string Write(const testimage::TempDir& dir, const std::string& name, std::vector<uint8_t> bytes) {
  auto path = (dir.path() / name).string();
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before its path is used.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::vector<uint8_t> Pattern(std::size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed);
  return bytes;
}

std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  // Differs from the expected messages, so a load that wrongly succeeds fails the comparison.
  return "(no exception)";
}

TEST(LoadKey, FailuresCarryTheirMessages) {
  testimage::TempDir dir;
  const auto otp = Write(dir, "otp", Pattern(1024, 1));
  const auto seeprom = Write(dir, "seeprom", Pattern(512, 2));
  const auto short_otp = Write(dir, "short_otp", Pattern(1000, 1));
  const auto empty = Write(dir, "empty", {});
  const auto short_seeprom = Write(dir, "short_seeprom", Pattern(511, 2));
  const auto missing = (dir.path() / "missing").string();
  // Type names are case-sensitive. Absent arguments are reported before a file is opened, and with
  // both files missing the OTP is reported, so it is loaded first. For mlc the SEEPROM plays no
  // part.
  struct Case {
    std::string type;
    std::optional<std::string> otp, seeprom;
    std::string message;
  } cases[] = {
      {"mlc", std::nullopt, seeprom, "missing otp"},
      {"usb", std::nullopt, std::nullopt, "missing otp"},
      {"usb", otp, std::nullopt, "missing seeprom"},
      {"MLC", otp, seeprom, "unexpected type"},
      {"Usb", otp, seeprom, "unexpected type"},
      {"mlc", missing, std::nullopt, "3OTP: Failed to key file " + missing},
      {"usb", missing, missing, "3OTP: Failed to key file " + missing},
      {"usb", otp, missing, "7SEEPROM: Failed to key file " + missing},
      {"mlc", short_otp, std::nullopt, "3OTP: key flle too small (expected: 1024, actual: 1000)"},
      {"mlc", empty, std::nullopt, "3OTP: key flle too small (expected: 1024, actual: 0)"},
      {"usb", otp, short_seeprom, "7SEEPROM: key flle too small (expected: 512, actual: 511)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MessageOf([&] { LoadKey(c.type, c.otp, c.seeprom); }), c.message) << c.type;
}

TEST(LoadKey, DerivesTheKeyOfEachType) {
  testimage::TempDir dir;
  auto otp_bytes = Pattern(1100, 5);  // longer files are accepted; their first bytes count
  auto seeprom_bytes = Pattern(600, 6);
  const auto otp = Write(dir, "otp", otp_bytes);
  const auto seeprom = Write(dir, "seeprom", seeprom_bytes);
  // Expected keys come from just the first 1024 and 512 bytes, so a derivation that let the extra
  // bytes in would not match.
  std::span<const uint8_t> otp_used(otp_bytes.data(), 1024), seeprom_used(seeprom_bytes.data(), 512);

  auto mlc = LoadKey("mlc", otp, std::nullopt);
  auto expected_mlc = testimage::DeriveMlcKey(otp_used);
  EXPECT_EQ(mlc, std::vector<uint8_t>(expected_mlc.begin(), expected_mlc.end()));

  auto usb = LoadKey("usb", otp, seeprom);
  auto expected_usb = testimage::DeriveUsbKey(otp_used, seeprom_used);
  EXPECT_EQ(usb, std::vector<uint8_t>(expected_usb.begin(), expected_usb.end()));

  // The path does not exist, yet nothing is thrown: for plain the key files are not opened.
  EXPECT_EQ(LoadKey("plain", (dir.path() / "missing").string(), std::nullopt), std::nullopt);
}

TEST(LoadKey, UsbKeyMatchesTheAesKnownAnswer) {
  // OTP bytes 0x130.. hold the AES-128 example key, SEEPROM bytes 0xB0.. its example plaintext.
  std::vector<uint8_t> otp(1024), seeprom(512);
  // Gives the key 00 01 .. 0F and the plaintext 00 11 .. FF.
  for (int i = 0; i < 16; ++i) {
    otp[0x130 + i] = static_cast<uint8_t>(i);
    seeprom[0xB0 + i] = static_cast<uint8_t>(i * 0x11);
  }
  const KeyBytes expected = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                             0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  // Matching the ciphertext shows the direction: the SEEPROM bytes are encrypted, not decrypted,
  // under the key from the OTP.
  EXPECT_EQ(SEEPROM(seeprom).GetUsbKey(OTP(otp)), expected);
  // One byte below the required 1024, so the constructor itself enforces the size and not just the
  // file loader.
  EXPECT_THROW(OTP(std::vector<uint8_t>(1023)), std::runtime_error);
}

}  // namespace
}  // namespace orvel
