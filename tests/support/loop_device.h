#pragma once

// A loop device over a file, for running the tools on a real block device; detached when the
// object goes away (also when a test fails).

#include <cstdint>
#include <filesystem>
#include <string>

namespace testimage {

class LoopDevice {
 public:
  // Attaches `file` with logical sectors of `sector_size` bytes. ok() tells whether it could;
  // where the machine cannot (no loop devices, no losetup, not root), failure() says why.
  explicit LoopDevice(const std::filesystem::path& file, uint32_t sector_size = 512);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  const std::string& failure() const { return failure_; }

 private:
  std::filesystem::path path_;
  std::string failure_;
};

}  // namespace testimage
