#pragma once

#include <string>

// Sets the kernel's readahead window of the FUSE mount at `mount_point` (absolute, as the
// kernel lists it) to `kib` KiB through the mount's backing device in sysfs. False when the
// mount is not found or the setting cannot be written (no right to, no sysfs): the mount
// then keeps the kernel's window.
bool SetMountReadahead(const std::string& mount_point, unsigned kib);
