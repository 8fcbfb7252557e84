/*
 * Checks the image builder's building blocks against fixed answers, then whole images by reading
 * them back. The fixed-answer tests cover SHA-1, the USB key derivation, the layout of a block IV
 * and the mapping from area blocks to device blocks and IV values. The round-trip suite builds one
 * image per combination of type, sector size and block 0 size in its own temporary folder, reads
 * block 0 decrypted and raw, and for encrypted types reads it again under a deliberately wrong IV.
 */
#include "support/image_builder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/big_endian_bytes.h"

namespace testimage {
namespace {

// Two digits make one byte, so "abc" gives the single byte 0xAB and a lone last digit is dropped.
// A pair that does not start as a number makes std::stoul throw, which fails the test.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Turns the fixed-size arrays of keys and digests into vectors, so that they compare with FromHex
// results and gtest prints both sides alike.
template <typename Bytes>
std::vector<uint8_t> AsVector(const Bytes& bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TEST(ImageBuilderCrypto, Sha1MatchesKnownAnswer) {
  const std::string abc = "abc";
  const std::vector<uint8_t> message(abc.begin(), abc.end());
  EXPECT_EQ(AsVector(Sha1(message)), FromHex("a9993e364706816aba3e25717850c26c9cd0d89d"));
}

TEST(ImageBuilderCrypto, UsbKeyIsSeepromSeedEncryptedUnderOtpKey) {
  // The two files get different fill bytes, so a key or seed read from a wrong offset or from the
  // wrong file changes the result. The key, plaintext and ciphertext are the AES-128 example of
  // FIPS 197.
  std::vector<uint8_t> otp(kOtpSize, 0xAA);
  std::vector<uint8_t> seeprom(kSeepromSize, 0x55);
  const std::vector<uint8_t> aes_key = FromHex("009e604a6e419cd6a010ed980eea3d8a");
  const std::vector<uint8_t> plaintext = FromHex("00112233445566778899aabbccddeeff");
  std::copy(aes_key.begin(), aes_key.end(), otp.begin() + 0x130);
  std::copy(plaintext.begin(), plaintext.end(), seeprom.begin() + 0xB0);

  EXPECT_EQ(AsVector(DeriveUsbKey(otp, seeprom)), FromHex("69c4e0d86a7b0430d8cdb78070b4c55a"));
}

TEST(ImageBuilderCrypto, BlockIvHoldsLengthIvValueSectorsCountAndSectorSize) {
  EXPECT_EQ(AsVector(MakeBlockIv(4096, 0x12345678, 0x8010, 9)),
            FromHex("00001000123456780000801000000200"));
}

struct AreaBlockCase {
  uint32_t combination;
  uint32_t area_first_block;
  uint32_t log2_block_size;
  uint32_t area_block;
  uint32_t log2_sector_size;
  uint32_t device_block;
  uint32_t iv_value;
};

TEST(ImageBuilderAreas, AreaBlockMapsToDeviceBlockAndIvValue) {
  const AreaBlockCase cases[] = {
      // The sum wraps modulo 2^32: all bits set plus 8 sectors.
      {0xFFFFFFFF, 0, 12, 1, 9, 1, 7},
      {0xFFFFFFFF, 0, 12, 8, 12, 8, 7},
      // 8 KiB area blocks span two device blocks; 10 device blocks are 80 sectors of 512.
      {0x00C0FFEE, 4096, 13, 5, 9, 4106, 0x00C0FFEE + 80},
  };
  for (const AreaBlockCase& c : cases) {
    SCOPED_TRACE(c.device_block);
    const uint32_t device_block =
        AreaDeviceBlock(c.area_first_block, c.log2_block_size, c.area_block);
    EXPECT_EQ(device_block, c.device_block);
    EXPECT_EQ(AreaIvValue(c.combination, c.area_first_block, device_block, c.log2_sector_size),
              c.iv_value);
  }
}

struct RoundTripCase {
  ImageType type;
  uint32_t log2_sector_size;
  uint32_t root_log2_block_size;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of
// RoundTripCase; otherwise a failure may show the parameter as raw bytes.
void PrintTo(const RoundTripCase& c, std::ostream* out) {
  *out << TypeName(c.type) << ", sectors of " << (1u << c.log2_sector_size) << ", block 0 of "
       << (1u << c.root_log2_block_size);
}

class ImageBuilderRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ImageBuilderRoundTrip, Block0ReadsBackWithVersionAndValidHash) {
  const RoundTripCase& c = GetParam();
  TempDir dir;
  const Image image = BuildImage({.type = c.type,
                                  .log2_sector_size = c.log2_sector_size,
                                  .root_log2_block_size = c.root_log2_block_size},
                                 dir.path());

  const std::vector<uint8_t> block0 = image.ReadBlock0();
  ASSERT_EQ(block0.size(), size_t{1} << c.root_log2_block_size);
  EXPECT_EQ(std::vector<uint8_t>(block0.begin() + 28, block0.begin() + 32),
            FromHex("01010800"));
  EXPECT_TRUE(MetadataHashValid(block0));

  // The same block without decryption: it must equal block0 for a plain image and differ for the
  // encrypted types, so one comparison catches both missing and unwanted encryption.
  const std::vector<uint8_t> stored =
      image.ReadBlock(0, static_cast<uint32_t>(block0.size()), 0, /*encrypted=*/false);
  EXPECT_EQ(stored == block0, c.type == ImageType::kPlain);

  if (c.type != ImageType::kPlain) {
    // Read with a trial IV of 512-byte sectors covering block 0 only, the
    // stored hash words differ from the recomputed ones by exactly the IV words
    // that the tools' probe recovers the geometry from.
    const uint32_t trial_sectors = 1u << (c.root_log2_block_size - 9);
    std::vector<uint8_t> trial = BlockWriter(image.path, image.keys.image_key, 9, trial_sectors)
                                     .ReadBlock(0, static_cast<uint32_t>(block0.size()), 0);
    // Both words lie inside the hash at bytes 4 to 23, which SealMetadataBlock overwrites in
    // place, so they have to be saved before the call.
    const uint32_t stored_sectors = GetBe32(trial, 8);
    const uint32_t stored_sector_size = GetBe32(trial, 12);
    SealMetadataBlock(trial);
    EXPECT_EQ(stored_sectors ^ GetBe32(trial, 8), trial_sectors ^ image.sectors_count);
    // With 4096-byte sectors the difference is 0x200 ^ 0x1000 = 0x1200; with 512-byte sectors it
    // is 0, as the trial guess was right.
    EXPECT_EQ(stored_sector_size ^ GetBe32(trial, 12), 512u ^ (1u << c.log2_sector_size));
  }
}

INSTANTIATE_TEST_SUITE_P(
    TypesAndGeometries, ImageBuilderRoundTrip,
    ::testing::Values(RoundTripCase{ImageType::kUsb, 9, 13}, RoundTripCase{ImageType::kMlc, 12, 12},
                      RoundTripCase{ImageType::kUsb, 12, 13},
                      RoundTripCase{ImageType::kPlain, 9, 12}),
    [](const ::testing::TestParamInfo<RoundTripCase>& param_info) {
      // gtest needs unique names of letters, digits and underscores, such as
      // usb_sector512_block8192. A new case that repeats all three values would clash.
      const RoundTripCase& c = param_info.param;
      return std::string(TypeName(c.type)) + "_sector" + std::to_string(1u << c.log2_sector_size) +
             "_block" + std::to_string(1u << c.root_log2_block_size);
    });

}  // namespace
}  // namespace testimage
