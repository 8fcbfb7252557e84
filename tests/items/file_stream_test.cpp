/*
 * Tests the file device and the stream over it: seeking, reading across units, resizing and
 * writing. Each test builds an image of its own, because some change it, and opens a volume on it.
 * The write test drops that volume, makes its changes in a writable one that Change opens and lets
 * go, and then opens the image again to compare contents and metadata hashes. The numbers in the
 * tests follow from StreamPlan, whose files have known sizes and seeds and in some cases spare
 * room on disk.
 */
#include <gtest/gtest.h>

#include <boost/iostreams/stream.hpp>
#include <functional>
#include <system_error>

#include "items/directory.h"
#include "items/file.h"
#include "storage/block.h"
#include "storage/device_probe.h"
#include "support/file_contents.h"
#include "support/image_builder.h"
#include "support/open_image.h"

namespace orvel {
namespace {

using testimage::EntryPlan;
using testimage::FileEntry;
using testimage::ImageType;
using testimage::VolumePlan;

// Files of a 4 KiB quota: the sizes of the worked examples, and files that own more
// units than their size fills, for the resize and write paths.
VolumePlan StreamPlan() {
  VolumePlan plan{.type = ImageType::kUsb};
  plan.quotas = {{.parent_area_block = 0x1000, .log2_block_size = 12, .blocks_count = 0x400, .iv_part = 0xF11E}};
  // 20 bytes of room: a write may take the file from 100 to 120 bytes, no further.
  EntryPlan small = FileEntry("s100", 100, 2, 0);
  small.size_on_disk = 120;
  // One of three owned 4 KiB units is filled, so the size can grow to 12288.
  EntryPlan grow = FileEntry("grow", 4096, 3, 1);
  grow.size_on_disk = 3 * 4096;
  EntryPlan units = FileEntry("units", 30000, 4, 2);
  units.size_on_disk = 2 * 32768;
  plan.quotas[0].root_directory.entries = {
      FileEntry("empty", 0, 1, 0), small, FileEntry("six", 6000, 5, 1), grow, units,
      FileEntry("indirect", 40000, 6, 4),
  };
  plan.root_directory.entries = {testimage::QuotaEntry("q", 0)};
  return plan;
}

std::vector<char> Bytes(uint32_t seed, uint64_t offset, uint64_t length) {
  auto bytes = testimage::FileContentsAt(seed, offset, length);
  return {bytes.begin(), bytes.end()};
}

// The message up to the standard suffix the library's failure type appends.
void ExpectSeekFailure(File::file_device& device, boost::iostreams::stream_offset off, std::ios_base::seekdir way,
                       const std::string& message) {
  try {
    device.seek(off, way);
    ADD_FAILURE() << "seek to " << off << " succeeded";
  } catch (const std::ios_base::failure& e) {
    EXPECT_EQ(std::string(e.what()).substr(0, message.size()), message);
    EXPECT_EQ(e.code(), std::io_errc::stream);
  }
}

class FileStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = BuildImage(StreamPlan(), dir_.path());
    volume_ = *testimage::OpenVolume(image_);
  }
  std::shared_ptr<File> Open(const std::string& name) {
    auto file = volume_->GetFile("/q/" + name);
    EXPECT_NE(file, nullptr) << name;
    return file;
  }

  // Members are destroyed in reverse order: the volume, then the image, then the directory that
  // holds its files.
  testimage::TempDir dir_;
  testimage::Image image_;
  std::shared_ptr<OrvelDevice> volume_;
};

TEST_F(FileStreams, EmptyFileEndsAtOnceAndSeeksOnlyToZero) {
  File::file_device device(Open("empty"));
  char byte;
  EXPECT_EQ(device.read(&byte, 1), -1);
  for (auto way : {std::ios_base::beg, std::ios_base::cur, std::ios_base::end}) EXPECT_EQ(device.seek(0, way), 0);
  ExpectSeekFailure(device, 1, std::ios_base::beg, "bad seek offset");
  ExpectSeekFailure(device, 1, std::ios_base::end, "bad seek offset");
}

TEST_F(FileStreams, SeeksStayWithinTheFileAndLeaveThePositionOnFailure) {
  File::file_device device(Open("s100"));
  char bytes[10];
  // The position one past the last byte is a valid target, though nothing can be read from it.
  EXPECT_EQ(device.seek(0, std::ios_base::end), 100);
  EXPECT_EQ(device.read(bytes, 10), -1);
  EXPECT_EQ(device.seek(-1, std::ios_base::end), 99);
  EXPECT_EQ(device.read(bytes, 10), 1);
  EXPECT_EQ(bytes[0], Bytes(2, 99, 1)[0]);
  // The read above moved the position from 99 to 100, so 40 back is 60. From there 41 forward
  // would be 101, one more than the size allows.
  EXPECT_EQ(device.seek(-40, std::ios_base::cur), 60);
  ExpectSeekFailure(device, 101, std::ios_base::beg, "bad seek offset");
  ExpectSeekFailure(device, -1, std::ios_base::beg, "bad seek offset");
  ExpectSeekFailure(device, 41, std::ios_base::cur, "bad seek offset");
  ExpectSeekFailure(device, 0, static_cast<std::ios_base::seekdir>(7), "bad seek direction");
  EXPECT_EQ(device.seek(0, std::ios_base::cur), 60);
  EXPECT_EQ(device.optimal_buffer_size(), 0x80000);
}

TEST_F(FileStreams, ReadBeyondTheEndReturnsWhatThereIsInUnitPieces) {
  auto file = Open("six");
  File::file_device device(file);
  std::vector<char> bytes(10000);
  // One read call goes over the unit boundary, 4096 + 1904 bytes, while a chunk below ends at its
  // unit.
  EXPECT_EQ(device.read(bytes.data(), 10000), 6000);
  bytes.resize(6000);
  EXPECT_EQ(bytes, Bytes(5, 0, 6000));
  EXPECT_EQ(device.read(bytes.data(), 10000), -1);

  auto reader = File::CreateReader(file);
  EXPECT_EQ(reader->GetDataChunk(0, 10000).length, 4096u);
  EXPECT_EQ(reader->GetDataChunk(4096, 5904).length, 1904u);
  // 5000 - 4096 = 904 is the offset in the second unit, and 1904 - 904 = 1000 bytes are left
  // there.
  auto chunk = reader->GetDataChunk(5000, 10000);
  EXPECT_EQ(chunk.offset, 904u);
  EXPECT_EQ(chunk.length, 1000u);

  // The same through the stream, with seeks back and forth.
  boost::iostreams::stream<File::file_device> stream(file);
  std::vector<char> tail(2000);
  stream.seekg(4000);
  stream.read(tail.data(), 2000);
  EXPECT_EQ(stream.gcount(), 2000);
  EXPECT_EQ(tail, Bytes(5, 4000, 2000));
  // The read before took exactly the bytes left, so no end-of-file state is set that would block
  // this seek.
  stream.seekg(10);
  stream.read(tail.data(), 10);
  EXPECT_EQ(std::vector<char>(tail.begin(), tail.begin() + 10), Bytes(5, 10, 10));
}

TEST_F(FileStreams, ResizeGrowsUnitByUnitWithinTheSizeOnDiskAndShrinksInOneStep) {
  volume_ = *DetectAndOpen(testimage::OpenFile(image_, false), testimage::LibraryKey(image_));
  auto file = Open("grow");
  file->Resize(10000);
  EXPECT_EQ(file->GetSize(), 10000u);
  {
    auto reader = File::CreateReader(file);
    EXPECT_EQ(reader->GetDataChunk(4096, 1).block->DataSize(), 4096u);
    EXPECT_EQ(reader->GetDataChunk(8192, 1).block->DataSize(), 1808u);
  }
  // Back to 4096 + 904 bytes, one unit fewer in use. The braces above have already ended the
  // reader made for the old size.
  file->Resize(5000);
  EXPECT_EQ(file->GetSize(), 5000u);
  EXPECT_EQ(File::CreateReader(file)->GetDataChunk(4999, 1).block->DataSize(), 904u);
  // 1 GiB is far more than the file owns, so the size stops at the size on disk, 3 * 4096, without
  // an error.
  file->Resize(1u << 30);
  EXPECT_EQ(file->GetSize(), 3u * 4096u);
  file->Resize(3 * 4096);
  EXPECT_EQ(file->GetSize(), 3u * 4096u);
}

// A writable volume that goes away, with everything it loaded, at the end of `change`.
void Change(const testimage::Image& image, const std::function<void(OrvelDevice&)>& change) {
  auto volume = DetectAndOpen(testimage::OpenFile(image, false), testimage::LibraryKey(image));
  ASSERT_TRUE(volume.has_value());
  change(**volume);
}

std::vector<char> ReadBack(OrvelDevice& volume, const std::string& path) {
  auto file = volume.GetFile(path);
  EXPECT_NE(file, nullptr) << path;
  if (!file) return {};
  boost::iostreams::stream<File::file_device> stream(file);
  // One byte more than the size, so that a stream that ran past the end would give a longer
  // result. The short read sets the fail and end bits; the bad bit would mean that the device
  // threw.
  std::vector<char> bytes(file->GetSize() + 1);
  stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(stream.gcount()));
  EXPECT_FALSE(stream.bad()) << path;
  return bytes;
}

// The builder's contents of a file of `size` bytes, zeros from `written` on, with pieces laid over.
std::vector<char> Expected(uint32_t seed, uint64_t written, uint64_t size,
                           const std::vector<std::pair<uint64_t, uint64_t>>& pieces) {
  auto bytes = Bytes(seed, 0, written);
  // For s100 this gives 100 bytes of the builder and zeros up to 120, then the pieces. Pieces must
  // end within size, since fill_n checks nothing.
  bytes.resize(size, 0);
  for (auto [at, length] : pieces) std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), length, 'w');
  return bytes;
}

// A stream reads whole units past the block cache, but not a unit that a user holds there,
// whose changes may not be written yet.
TEST_F(FileStreams, ReadsSeeChangesStillHeldInTheBlockCache) {
  // Lets go of the volume from SetUp before the writable one is opened on the same image.
  volume_.reset();
  Change(image_, [&](OrvelDevice& volume) {
    auto file = volume.GetFile("/q/six");
    // chunk keeps the changed block in use while ReadBack opens the file anew.
    auto chunk = File::CreateReader(file)->GetDataChunk(0, 10);
    std::fill_n(chunk.block->MutableData().begin(), 10, 'c');
    auto expected = Bytes(5, 0, 6000);
    std::fill_n(expected.begin(), 10, 'c');
    EXPECT_EQ(ReadBack(volume, "/q/six"), expected);
  });
}

TEST_F(FileStreams, WritesAndResizesReachTheImageWithValidHashes) {
  volume_.reset();
  const std::vector<char> patch(5000, 'w');
  Change(image_, [&](OrvelDevice& volume) {
    File::file_device small(volume.GetFile("/q/s100"));
    EXPECT_EQ(small.seek(90, std::ios_base::beg), 90);
    // From 90 to the size on disk, 120, there is room for 30 of the 50 bytes. At 120 nothing more
    // fits, and write returns -1.
    EXPECT_EQ(small.write(patch.data(), 50), 30);
    EXPECT_EQ(small.seek(0, std::ios_base::cur), 120);
    EXPECT_EQ(small.write(patch.data(), 1), -1);
    EXPECT_EQ(small.seek(20, std::ios_base::beg), 20);
    EXPECT_EQ(small.write(patch.data(), 10), 10);  // inside the file: no growth
    EXPECT_EQ(small.file()->GetSize(), 120u);

    auto grow = volume.GetFile("/q/grow");
    grow->Resize(10000);
    File::file_device grown(grow);
    grown.seek(3000, std::ios_base::beg);
    EXPECT_EQ(grown.write(patch.data(), 3000), 3000);  // across a unit boundary

    File::file_device units(volume.GetFile("/q/units"));
    units.seek(29000, std::ios_base::beg);
    EXPECT_EQ(units.write(patch.data(), 5000), 5000);  // grows into the next 32 KiB unit
    EXPECT_EQ(units.file()->GetSize(), 34000u);

    File::file_device indirect(volume.GetFile("/q/indirect"));
    indirect.seek(32000, std::ios_base::beg);
    // Bytes 32000 to 33500 touch both 32 KiB units and stay inside the file, so its size remains
    // 40000.
    EXPECT_EQ(indirect.write(patch.data(), 1500), 1500);  // its hashes lie in an indirect block
  });

  // A new volume holds nothing from the old one's cache, so the contents compared come from the
  // image.
  auto volume = *testimage::OpenVolume(image_);
  EXPECT_EQ(ReadBack(*volume, "/q/s100"), Expected(2, 100, 120, {{20, 10}, {90, 30}}));
  EXPECT_EQ(ReadBack(*volume, "/q/grow"), Expected(3, 4096, 10000, {{3000, 3000}}));
  EXPECT_EQ(ReadBack(*volume, "/q/units"), Expected(4, 30000, 34000, {{29000, 5000}}));
  EXPECT_EQ(ReadBack(*volume, "/q/indirect"), Expected(6, 40000, 40000, {{32000, 1500}}));
  // The metadata blocks the writes changed carry their own hashes, as the builder checks them.
  for (const char* path : {"/q/s100", "/q/grow", "/q/units", "/q/indirect"}) {
    EXPECT_TRUE(testimage::MetadataHashValid(image_.ReadBlock(image_.FindEntry(path).record.block.location))) << path;
  }
  // The indirect block holds hashes of data units, so the write had to update it too, and with it
  // its own hash.
  EXPECT_TRUE(testimage::MetadataHashValid(image_.ReadBlock(image_.FindEntry("/q/indirect").indirect_blocks[0].location)));
}

}  // namespace
}  // namespace orvel
