/*
 * Tests how a FileDevice opens, reads, writes, syncs and describes its file, using real files in a
 * temporary directory that each test makes for itself. WriteFile lays down a byte pattern the read
 * tests can compute again, and MessageOf turns a thrown error into text for the table of failures.
 * The constructor arguments are the path, the log2 of the sector size, the sectors count,
 * read-only and create.
 */
#include "storage/file_device.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <vector>

#include "support/loop_device.h"
#include "support/temp_dir.h"

namespace orvel {
namespace {

std::string WriteFile(const testimage::TempDir& dir, const std::string& name, std::size_t size) {
  auto path = (dir.path() / name).string();
  std::ofstream out(path, std::ios::binary);
  std::vector<char> bytes(size);
  // The cast keeps the low 8 bits, so byte 1 holds 7 and byte 37 holds 259 - 256 = 3.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
  out.write(bytes.data(), static_cast<std::streamsize>(size));
  return path;
}

// An action that throws nothing gives an empty string, which equals none of the expected messages.
// Exceptions not derived from std::runtime_error pass through and fail the test.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(FileDevice, FailuresCarryTheirMessages) {
  testimage::TempDir dir;
  const auto path = WriteFile(dir, "image", 16 * 512);
  const auto missing = (dir.path() / "missing").string();
  std::vector<uint8_t> sector(512), two(1024), short_buffer(511);
  // Each action builds its own device, so no row depends on another. Rows with two faults pin the
  // order of the checks: sector 99 on a read-only device must report the mode, not the range. In
  // the wrapping row 15 + 0xFFFFFFF2 is 1 in 32 bits, which a 32-bit sum would accept. Sector 20
  // of a declared 32 passes the range check, but the file ends after 16.
  struct Case {
    const char* what;
    std::function<void()> action;
    const char* message;
  } cases[] = {
      {"missing file", [&] { FileDevice(missing, 9, 0, true, false); }, "FileDevice: Failed to open file"},
      {"sector size 256 after open", [&] { FileDevice(path, 8, 0, true, false); },
       "FileDevice: Invalid sector size (<512)"},
      {"missing file before sector size", [&] { FileDevice(missing, 8, 0, true, false); },
       "FileDevice: Failed to open file"},
      {"read at the end", [&] { FileDevice(path, 9, 16, true, false).ReadSectors(sector, 16, 1); },
       "FileDevice: Read out of file."},
      {"read across the end", [&] { FileDevice(path, 9, 16, true, false).ReadSectors(two, 15, 2); },
       "FileDevice: Read out of file."},
      {"buffer longer than count", [&] { FileDevice(path, 9, 16, true, false).ReadSectors(two, 15, 1); },
       "FileDevice: Read out of file."},
      {"count wrapping 32 bits", [&] { FileDevice(path, 9, 16, true, false).ReadSectors(sector, 15, 0xFFFFFFF2); },
       "FileDevice: Read out of file."},
      {"past the physical end", [&] { FileDevice(path, 9, 32, true, false).ReadSectors(sector, 20, 1); },
       "FileDevice: Failed to read from file."},
      {"write read-only before range", [&] { FileDevice(path, 9, 16, true, false).WriteSectors(sector, 99, 1); },
       "FileDevice: Can't write - read only mode"},
      {"write out of range", [&] { FileDevice(path, 9, 16, false, false).WriteSectors(sector, 16, 1); },
       "FileDevice: Write out of file."},
      {"write short buffer", [&] { FileDevice(path, 9, 16, false, false).WriteSectors(short_buffer, 0, 1); },
       "FileDevice: Not enough data for writing."},
      {"sync of a file that cannot sync", [&] { FileDevice("/dev/null", 9, 16, false, false).Sync(); },
       "FileDevice: Failed to sync file."},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf(c.action), c.message) << c.what;
}

TEST(FileDevice, ReadsTheLastSectorAndAZeroCountMovesTheBuffer) {
  testimage::TempDir dir;
  FileDevice device(WriteFile(dir, "image", 16 * 512), 9, 16, true, false);
  std::vector<uint8_t> sector(512);
  device.ReadSectors(sector, 15, 1);
  // 7681 * 7 = 53767, whose low byte is 7; the buffer started as zeros.
  EXPECT_EQ(sector[1], static_cast<uint8_t>((15 * 512 + 1) * 7));
  device.ReadSectors(sector, 3, 0);
  EXPECT_EQ(sector[0], static_cast<uint8_t>(3 * 512 * 7));
}

TEST(FileDevice, ZeroSectorsCountMeansSixteen) {
  testimage::TempDir dir;
  // The file holds a single sector, so the 16 does not come from its length.
  EXPECT_EQ(FileDevice(WriteFile(dir, "image", 512), 9, 0, true, false).SectorsCount(), 16u);
}

TEST(FileDevice, AFailedReadDoesNotFailLaterReads) {
  testimage::TempDir dir;
  // Declares twice the file's 16 sectors, so that sector 20 gets past the range check and fails in
  // the read itself.
  FileDevice device(WriteFile(dir, "image", 16 * 512), 9, 32, true, false);
  std::vector<uint8_t> sector(512);
  EXPECT_THROW(device.ReadSectors(sector, 20, 1), std::runtime_error);
  EXPECT_NO_THROW(device.ReadSectors(sector, 2, 1));
  EXPECT_EQ(sector[0], static_cast<uint8_t>(2 * 512 * 7));
}

TEST(FileDevice, CreateMakesAMissingFileAndKeepsAnExistingOne) {
  testimage::TempDir dir;
  const auto fresh = (dir.path() / "fresh").string();
  {
    FileDevice device(fresh, 9, 4, false, true);
    EXPECT_TRUE(device.Created());
    EXPECT_NO_THROW(device.Sync());  // its directory's entry too
  }
  // Creating does not extend the file to the 4 * 512 bytes declared.
  EXPECT_EQ(std::filesystem::file_size(fresh), 0u);
  EXPECT_FALSE(FileDevice(fresh, 9, 4, false, true).Created());
  const auto existing = WriteFile(dir, "existing", 2048);
  FileDevice device(existing, 9, 4, false, true);
  EXPECT_FALSE(device.Created());
  EXPECT_EQ(std::filesystem::file_size(existing), 2048u);
  // Two sectors written at sector 1 cover bytes 512 to 1535. Sector 2 begins at byte 1024, where
  // the pattern has 0, so 0xAB there can only come from the write.
  std::vector<uint8_t> two(1024, 0xAB);
  device.WriteSectors(two, 1, 1);  // a larger buffer than count writes all of it
  std::vector<uint8_t> back(512);
  device.ReadSectors(back, 2, 1);
  EXPECT_EQ(back[0], 0xAB);
}

// A block device's length is its own size, which its st_size does not tell; what has no
// length has none.
TEST(FileDevice, LengthAndTypeOfWhatItOpened) {
  testimage::TempDir dir;
  // Declared after dir and therefore destroyed before it.
  testimage::LoopDevice loop(WriteFile(dir, "backing", 1 << 20), 4096);
  struct Case {
    std::string path;
    uint64_t length;
    mode_t type;
  };
  // 12388 bytes is no multiple of 512, so a length rounded to sectors would not match.
  std::vector<Case> cases{{WriteFile(dir, "image", 3 * 4096 + 100), 3 * 4096 + 100, S_IFREG},
                          {"/dev/null", 0, S_IFCHR}};
  if (loop.ok()) cases.push_back({loop.path().string(), 1 << 20, S_IFBLK});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const FileDevice device(c.path, 9, 0, true, false);
    EXPECT_EQ(device.FileLength(), c.length);
    EXPECT_EQ(device.FileType(), c.type);
  }
  // Skipping comes last so that the regular file and /dev/null are checked even where no loop
  // device can be set up.
  if (!loop.ok()) GTEST_SKIP() << "no block device: " << loop.failure();
}

}  // namespace
}  // namespace orvel
