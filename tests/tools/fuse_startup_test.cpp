// orvel-fuse's command line as a user meets it: usage, option checks and start-up errors.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/image_builder.h"
#include "support/process.h"

namespace {

using testimage::RunProgram;

// Does two jobs: it is the expected text of the help cases, and the loop below compares against it
// to decide how strictly to check standard error. A case expecting any other text must match in
// full.
const std::string kUsageFirstLine =
    "usage: orvel-fuse <device_file> <mountpoint> [--type <file type>] [--otp <otp_path> [--seeprom "
    "<seeprom_path>]] [fuse options]\n";

TEST(FuseStartup, CommandLineErrorsAndTheirMessages) {
  testimage::TempDir dir;
  auto image = testimage::BuildImage({.type = testimage::ImageType::kUsb}, dir.path());
  auto other = testimage::WriteKeyFiles(dir.path(), testimage::ImageType::kUsb, 77, "other_");
  const std::string img = image.path.string(), otp = image.keys.otp.string(), seeprom = image.keys.seeprom.string();
  const std::string mnt = (dir.path() / "mnt").string();
  const std::string missing = (dir.path() / "missing.img").string();
  const std::string truncated = testimage::TruncatedCopy(image.path, dir.path() / "truncated.bin", 4096).string();
  const std::string short_otp = testimage::TruncatedCopy(image.keys.otp, dir.path() / "short_otp.bin", 1000).string();
  const std::string afile = short_otp, empty = (dir.path() / "empty").string();
  std::filesystem::create_directory(empty);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole of standard error, or its first line for the usage text
  } cases[] = {
      {"help alone", {"-h"}, 1, kUsageFirstLine},
      {"no arguments", {}, 1, kUsageFirstLine},
      {"help with a device", {img, "-h"}, 0, kUsageFirstLine},
      {"no type means usb", {img, mnt}, 1, "Missing otp file (--otp)\n"},
      {"usb without seeprom", {img, mnt, "--type", "usb", "--otp", otp}, 1, "Missing seeprom file (--seeprom)\n"},
      {"mlc without otp", {img, mnt, "--type", "mlc"}, 1, "Missing otp file (--otp)\n"},
      {"type in capitals", {img, mnt, "--type", "USB"}, 1, "Unsupported type (--type=usb/mlc/plain)\n"},
      {"missing otp file", {img, mnt, "--type", "mlc", "--otp", missing}, 1,
       "Error: 3OTP: Failed to key file " + missing + "\n"},
      {"missing image", {missing, mnt, "--type", "usb", "--otp", otp, "--seeprom", seeprom}, 1,
       "Error: FileDevice: Failed to open file\n"},
      {"no device file", {"--type", "plain", "-f"}, 1, "Error: FileDevice: Failed to open file\n"},
      {"wrong key", {img, mnt, "--otp", other.otp.string(), "--seeprom", other.seeprom.string()}, 1,
       "Error: Incorrect ORVEL version, possible wrong keys\n"},
      {"wrong type", {img, mnt, "--type", "mlc", "--otp", otp}, 1,
       "Error: Incorrect ORVEL version, possible wrong keys\n"},
      {"short key file", {img, mnt, "--otp", short_otp, "--seeprom", seeprom}, 1,
       "Error: 3OTP: key flle too small (expected: 1024, actual: 1000)\n"},
      {"image shorter than block 0", {truncated, mnt, "--otp", otp, "--seeprom", seeprom}, 1,
       "Error: FileDevice: Failed to read from file.\n"},
      {"a third word before the key files", {img, mnt, "third", "--type", "mlc", "--otp", missing}, 1,
       "Error: unexpected argument 'third'\n"},
      {"the value of -o is no word", {img, mnt, "-o", "ro", "--type", "mlc", "--otp", missing}, 1,
       "Error: 3OTP: Failed to key file " + missing + "\n"},
      {"a file as the mount point before the key files", {img, afile, "--type", "mlc", "--otp", missing}, 1,
       "Error: the mount point " + afile + " is not a directory\n"},
      {"the last type counts", {img, mnt, "--type", "plain", "--type", "foo"}, 1,
       "Unsupported type (--type=usb/mlc/plain)\n"},
      {"the last otp counts", {img, mnt, "--type", "mlc", "--otp", missing, "--otp", otp}, 1,
       "Error: Incorrect ORVEL version, possible wrong keys\n"},
      {"the last seeprom counts", {img, mnt, "--otp", otp, "--seeprom", missing, "--seeprom", other.seeprom.string()},
       1, "Error: Incorrect ORVEL version, possible wrong keys\n"},
      {"--type=plain is libfuse's", {img, empty, "--type=plain", "--otp", otp, "--seeprom", seeprom}, 1,
       "fuse: unknown option `--type=plain'\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{ORVEL_FUSE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = RunProgram(argv);
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_EQ(result.out, "") << c.what;
    EXPECT_EQ(result.err.substr(0, c.err.size()), c.err) << c.what;
    if (c.err != kUsageFirstLine) {
      EXPECT_EQ(result.err, c.err) << c.what;
    }
  }
}

}  // namespace
