// orvel-info as a user runs it: the report of a volume, option errors and damaged volumes.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"
#include "support/sample_volume.h"

namespace {

using testimage::ImageType;
using testimage::RunProgram;

// The key options follow the image's type: a plain image gets none, mlc gets --otp, and usb gets
// --otp and then --seeprom. The type itself is named for every image, because the tool takes an
// image for usb when --type is left out.
std::vector<std::string> InfoCommand(const testimage::Image& image) {
  std::vector<std::string> argv{ORVEL_INFO, "--input", image.path.string(), "--type", testimage::TypeName(image.plan.type)};
  if (image.plan.type != ImageType::kPlain) argv.insert(argv.end(), {"--otp", image.keys.otp.string()});
  if (image.plan.type == ImageType::kUsb) argv.insert(argv.end(), {"--seeprom", image.keys.seeprom.string()});
  return argv;
}

// Holds no state of its own. The parameter is the type of the image, and each run builds its
// volume in a fresh temporary directory.
class InfoReport : public ::testing::TestWithParam<ImageType> {};

TEST_P(InfoReport, EqualsTheFreeSpaceTheBuilderLaidOut) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(GetParam()), dir.path());
  auto result = RunProgram(InfoCommand(volume.image));
  // The error text is streamed into the status check, so a failed run says why at once.
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The whole output is compared, not parts of it, so a change to the report's wording or spacing
  // has to be made in ExpectedInfoReport as well.
  EXPECT_EQ(result.out, testimage::ExpectedInfoReport(volume));
}

// The type's name becomes the suffix of the test's name, so the names have to differ from each
// other and hold only characters that gtest accepts.
INSTANTIATE_TEST_SUITE_P(AllTypes, InfoReport, ::testing::Values(ImageType::kUsb, ImageType::kMlc, ImageType::kPlain),
                         [](const auto& param_info) { return std::string(testimage::TypeName(param_info.param)); });

// Each case gives the arguments after the program's name and the exact text on standard error.
// Mistakes in the options end with the hint about --help. Failures of key files or of the image
// come without it, since the options themselves were fine.
TEST(Info, OptionErrorsAndStartUpFailures) {
  testimage::TempDir dir;
  auto image = testimage::BuildImage({.type = ImageType::kUsb}, dir.path());
  auto other = testimage::WriteKeyFiles(dir.path(), ImageType::kUsb, 5, "other_");
  const std::string img = image.path.string(), otp = image.keys.otp.string(), seeprom = image.keys.seeprom.string();
  // One missing path serves as key file and as image. Where both are missing, the message is the
  // key file's, which pins the order: keys are loaded before the image is opened.
  const std::string missing = (dir.path() / "missing").string();
  // 4096 bytes is one whole device block, yet the run fails in the read and not in a later check:
  // the first read of the volume asks for more than that.
  const std::string truncated = testimage::TruncatedCopy(image.path, dir.path() / "truncated.bin", 4096).string();
  const std::string short_otp = testimage::TruncatedCopy(image.keys.otp, dir.path() / "short_otp.bin", 1000).string();
  const std::string hint = "Use --help to display program options\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"no input", {}, "Error: the option '--input' is required but missing\n" + hint},
      {"usb without anything", {"--input", img}, "Error: Missing --otp\n" + hint},
      {"usb without seeprom", {"--input", img, "--otp", otp}, "Error: Missing --seeprom\n" + hint},
      {"mlc without otp", {"--input", img, "--type", "mlc"}, "Error: Missing --otp\n" + hint},
      {"unknown type", {"--input", img, "--type", "foo"}, "Error: Invalid input type (valid types: usb/mlc/plain)\n" + hint},
      {"unknown option", {"--input", img, "--bogus"}, "Error: unrecognised option '--bogus'\n" + hint},
      {"missing key file first", {"--input", missing, "--type", "mlc", "--otp", missing},
       "Error: 3OTP: Failed to key file " + missing + "\n"},
      {"missing input", {"--input", missing, "--otp", otp, "--seeprom", seeprom},
       "Error: FileDevice: Failed to open file\n"},
      {"wrong key", {"--input", img, "--otp", other.otp.string(), "--seeprom", other.seeprom.string()},
       "Error: Incorrect ORVEL version, possible wrong keys\n"},
      {"short key file", {"--input", img, "--otp", short_otp, "--seeprom", seeprom},
       "Error: 3OTP: key flle too small (expected: 1024, actual: 1000)\n"},
      {"image shorter than block 0", {"--input", truncated, "--otp", otp, "--seeprom", seeprom},
       "Error: FileDevice: Failed to read from file.\n"},
  };
  // The checks in the loop are EXPECTs with the case's name attached, so one failing case is named
  // and the others still run.
  for (const auto& c : cases) {
    std::vector<std::string> argv{ORVEL_INFO};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = RunProgram(argv);
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_EQ(result.out, "") << c.what;
    EXPECT_EQ(result.err, c.err) << c.what;
  }
  // The type "foo" is refused in the table above; next to --help it is not even reported, and the
  // status is 0.
  auto help = RunProgram({ORVEL_INFO, "--help", "--type", "foo"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 can match only at the very start, so a result of 0 means "starts with".
  // The list of options after the heading is left open.
  EXPECT_EQ(help.out.rfind("usage: orvel-info --input <input file> [--type <type>]\n"
                           "                [--otp <path> [--seeprom <path>]]\n\noptions:\n",
                           0),
            0u)
      << help.out;
}

// The same kind of damage has two outcomes. In a child quota it costs that quota's details and the
// run still returns 0; in the root quota it ends the run with 1.
TEST(Info, DamagedAllocatorsAreReportedWhereTheyLie) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kMlc), dir.path());
  auto& image = volume.image;
  // The 4 KiB child quota's allocator block fails its hash: its line stays, its siblings are dumped.
  image.FlipStoredByte(volume.allocators[1].allocator_block.device_block, 300);
  auto result = RunProgram(InfoCommand(image));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "Error: Failed to dump /quota4k (Free blocks allocator corrupted)\n");
  // The next quota's line follows the range line directly, which shows that nothing of the damaged
  // quota's body was printed. The range counts 4 KiB device blocks: 0x6800 - 0x6000 = 0x800 of
  // them.
  EXPECT_NE(result.out.find("\tQuota /quota4k [0x00006000-0x00006800]:\n\tQuota /quota8k"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("Done!\n"), std::string::npos);

  // The root quota's allocator: the run ends.
  image.FlipStoredByte(volume.allocators[0].allocator_block.device_block, 300);
  // The child quota's block is still damaged here, but its message is missing from the expected
  // errors: the run ends at the root quota before it gets to the children.
  result = RunProgram(InfoCommand(image));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: Free blocks allocator corrupted\n");
  EXPECT_EQ(result.out.find("Done!"), std::string::npos);
}

TEST(Info, DirectoryNamingItsAncestorIsReportedOnceAndTheRunGoesOn) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
  auto& image = volume.image;
  // /Docs/deeper's record names the root directory's block: following it would never end.
  image.PointRecordAt(image.FindEntry("/Docs/deeper"), image.FindDirectory("/"));
  auto result = RunProgram(InfoCommand(image));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "Error: Failed to dump /Docs/deeper (Directory corrupted)\n");
  // The report lists quotas and not directories, so losing /Docs/deeper shows on standard error
  // alone and the output equals that of the undamaged volume.
  EXPECT_EQ(result.out, testimage::ExpectedInfoReport(volume));
}

// An image cut short inside the first child quota's header: both child quotas lie past the cut.
// Each is reported as it is met, and the root quota is dumped whole.
TEST(Info, QuotasPastTheEndOfACutImageAreReportedAndTheRunGoesOn) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
  auto& image = volume.image;
  // A block number becomes a byte offset by a shift of 12. It is widened first, because from block
  // 0x100000 on the offset no longer fits in 32 bits. The extra 100 bytes leave a header that
  // begins in the file but cannot be read whole.
  std::filesystem::resize_file(image.path, (uint64_t{image.quotas.at(1).first_block} << 12) + 100);
  auto result = RunProgram(InfoCommand(image));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err,
            "Error: Failed to dump /quota4k (Area header corrupted)\n"
            "Error: Failed to dump /quota8k (Area header corrupted)\n");
  const std::string whole = testimage::ExpectedInfoReport(volume);
  // Not even the range line of a child quota is printed when its header cannot be read, unlike a
  // quota whose allocator alone is damaged. The expected text is therefore cut before the first
  // child and closed with the last line.
  EXPECT_EQ(result.out, whole.substr(0, whole.find("\tQuota /quota4k")) + "Done!\n");
}

TEST(Info, DamagedTransactionsAreaEndsTheRunAfterTheFirstLine) {
  testimage::TempDir dir;
  auto volume = testimage::BuildSampleVolume(testimage::SampleVolumePlan(ImageType::kUsb), dir.path());
  volume.image.FlipStoredByte(volume.image.transactions[0].first_block, 1000);
  auto result = RunProgram(InfoCommand(volume.image));
  EXPECT_EQ(result.status, 1);
  // The heading is printed before the transactions area is read, so it is there although the run
  // fails.
  EXPECT_EQ(result.out, "Allocator state:\n");
  EXPECT_EQ(result.err, "Error: Transactions area corrupted\n");
}

}  // namespace

namespace {

TEST(Info, QuotasBelowPlainDirectoriesAndQuotasWithoutFreeSpace) {
  testimage::TempDir dir;
  testimage::VolumePlan plan{.type = ImageType::kUsb};
  // The parent area block counts the root quota's 8 KiB blocks: 0x1000 of them put the quota at
  // device block 0x2000. Its own blocks are 4 KiB, so 0x400 of them end it at 0x2400.
  plan.quotas = {{.parent_area_block = 0x1000, .log2_block_size = 12, .blocks_count = 0x400, .iv_part = 9}};
  // The quota lies two plain directories deep, yet its line is indented by one tab: the indent
  // follows the nesting of quotas, while the path names every directory.
  plan.root_directory.entries = {testimage::DirectoryEntry(
      "a", {testimage::DirectoryEntry("b", {testimage::QuotaEntry("q", 0)}), testimage::FileEntry("f", 10, 1)})};
  auto image = testimage::BuildImage(plan, dir.path());
  // Touching extents of two classes make one range; the next one stands apart.
  testimage::WriteAllocator(image, image.quotas[0],
                            {.extents = {{0x1800, 8, 1}, {0x1808, 8, 1}, {0x1840, 64, 2}, {0x1900, 1, 0}}});
  // An allocator with nothing free: the counts are zero and the "Free ranges:" heading stands with
  // no line below it.
  testimage::WriteAllocator(image, image.quotas[1], {});
  auto result = RunProgram(InfoCommand(image));
  EXPECT_EQ(result.status, 0) << result.err;
  // Extents are in 8 KiB area blocks, ranges in device blocks, so numbers double. 0x1800 and
  // 0x1808 with 8 blocks each join to 0x1800-0x1810, printed as 0x3000-0x3020; 0x1840 with 64
  // gives 0x3080-0x3100. The free count stays in area blocks: 8 + 8 + 64 + 1 = 81 = 0x51.
  EXPECT_EQ(result.out,
            "Allocator state:\n"
            "Transactions [0x0000000c-0x00000ff4]\n"
            "Quota / [0x00000000-0x00004000]:\n"
            "\tFree blocks: 0x00000051\n"
            "\tFree metadata blocks: 0x00000000\n"
            "\tFree metadata block: 0x00000000\n"
            "\tFree ranges:\n"
            "\t\t[0x00003000-0x00003020]\n"
            "\t\t[0x00003080-0x00003100]\n"
            "\t\t[0x00003200-0x00003202]\n"
            "\tQuota /a/b/q [0x00002000-0x00002400]:\n"
            "\t\tFree blocks: 0x00000000\n"
            "\t\tFree metadata blocks: 0x00000000\n"
            "\t\tFree metadata block: 0x00002000\n"
            "\t\tFree ranges:\n"
            "Done!\n");
}

}  // namespace
