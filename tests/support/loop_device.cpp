#include "support/loop_device.h"

#include <unistd.h>

#include <exception>

#include "support/process.h"

namespace testimage {

LoopDevice::LoopDevice(const std::filesystem::path& file, uint32_t sector_size) {
  if (geteuid() != 0) {
    failure_ = "loop devices need root";
    return;
  }
  if (!std::filesystem::exists("/dev/loop-control")) {
    failure_ = "/dev/loop-control is missing: this machine has no loop devices";
    return;
  }
  ProcessResult attached;
  try {
    attached = RunProgram({"losetup", "-f", "--show", "--sector-size", std::to_string(sector_size), file.string()});
  } catch (const std::exception& e) {
    failure_ = e.what();
    return;
  }
  if (attached.status != 0 || !attached.out.ends_with('\n')) {
    failure_ = "losetup failed: " + attached.err;
    return;
  }
  path_ = attached.out.substr(0, attached.out.size() - 1);
}

LoopDevice::~LoopDevice() {
  if (!path_.empty()) RunProgram({"losetup", "-d", path_.string()});
}

}  // namespace testimage
