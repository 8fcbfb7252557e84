#pragma once

// Opens a built image through the library the way the tools do: key files, a
// FileDevice with 512-byte sectors and no count, the probe, then the volume.

#include <memory>
#include <optional>
#include <vector>

#include "storage/device_probe.h"
#include "storage/file_device.h"
#include "storage/key_file.h"
#include "storage/orvel_device.h"
#include "support/image_builder.h"

namespace testimage {

inline std::optional<std::vector<uint8_t>> LibraryKey(const Image& image) {
  return orvel::LoadKey(TypeName(image.plan.type), image.keys.otp.string(), image.keys.seeprom.string());
}

inline std::shared_ptr<orvel::FileDevice> OpenFile(const Image& image, bool read_only = true) {
  return std::make_shared<orvel::FileDevice>(image.path.string(), 9, 0, read_only, false);
}

// The opened volume, or the error of the probe or the open.
inline orvel::Result<std::shared_ptr<orvel::OrvelDevice>> OpenVolume(const Image& image) {
  return orvel::DetectAndOpen(OpenFile(image), LibraryKey(image));
}

}  // namespace testimage
