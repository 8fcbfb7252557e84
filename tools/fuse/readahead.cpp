#include "tools/fuse/readahead.h"

#include <fstream>
#include <sstream>

namespace {

// mountinfo writes a blank, a tab, a line end and a backslash in a path as \ooo.
std::string Unescape(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        text += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    text += field[i];
  }
  return text;
}

// The "major:minor" of the file system mounted last at `mount_point`, or empty.
std::string DeviceOfMount(const std::string& mount_point) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string device;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    if (fields >> id >> parent >> numbers >> root >> point && Unescape(point) == mount_point) device = numbers;
  }
  return device;
}

}  // namespace

bool SetMountReadahead(const std::string& mount_point, unsigned kib) {
  const std::string device = DeviceOfMount(mount_point);
  if (device.empty()) return false;
  std::ofstream setting("/sys/class/bdi/" + device + "/read_ahead_kb");
  setting << kib << '\n';
  setting.flush();
  return static_cast<bool>(setting);
}
