#pragma once

// Images formatted by the library itself: a sparse file with key files beside it, formatted
// through a FileDevice, and opened again from disk the way the tools open an image.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/device_probe.h"
#include "storage/file_device.h"
#include "storage/key_file.h"
#include "storage/orvel_device.h"
#include "support/key_files.h"

namespace testimage {

struct BlankImage {
  std::filesystem::path path{};
  ImageType type = ImageType::kUsb;
  KeyFiles keys{};
  std::optional<std::vector<uint8_t>> key{};  // as the library loads it from the key files
  uint32_t log2_sector_size = 9;              // of the device the image is formatted through

  uint64_t Bytes() const { return std::filesystem::file_size(path); }
};

// A sparse file of `bytes` bytes at dir/name and key files <stem>_otp.bin, <stem>_seeprom.bin.
inline BlankImage MakeBlankImage(const std::filesystem::path& dir, const std::string& name, uint64_t bytes,
                                 ImageType type, uint32_t log2_sector_size = 9, uint32_t key_seed = 1) {
  BlankImage image;
  image.path = dir / name;
  image.type = type;
  image.log2_sector_size = log2_sector_size;
  std::ofstream(image.path, std::ios::binary).close();
  std::filesystem::resize_file(image.path, bytes);
  image.keys = WriteKeyFiles(dir, type, key_seed, image.path.stem().string() + "_");
  image.key = orvel::LoadKey(TypeName(type), image.keys.otp.string(), image.keys.seeprom.string());
  return image;
}

// The whole file as a writable device of the image's sector size.
inline std::shared_ptr<orvel::FileDevice> OpenImageFile(const BlankImage& image) {
  const auto sectors = static_cast<uint32_t>(image.Bytes() >> image.log2_sector_size);
  return std::make_shared<orvel::FileDevice>(image.path.string(), image.log2_sector_size, sectors, false, false);
}

inline orvel::Result<std::shared_ptr<orvel::OrvelDevice>> FormatImage(const BlankImage& image,
                                                                       uint32_t log2_root_block_size) {
  return orvel::OrvelDevice::Create(OpenImageFile(image), image.key, log2_root_block_size);
}

// Probes and opens the image from disk as the tools do: 512-byte sectors and no count at first.
inline orvel::Result<std::shared_ptr<orvel::OrvelDevice>> ReopenImage(const BlankImage& image,
                                                                       bool writable = false) {
  std::shared_ptr<orvel::Device> file = std::make_shared<orvel::FileDevice>(image.path.string(), 9, 0, !writable, false);
  return orvel::DetectAndOpen(std::move(file), image.key);
}

}  // namespace testimage
