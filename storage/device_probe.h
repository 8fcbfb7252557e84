#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "storage/orvel_error.h"
#include "storage/result.h"

namespace orvel {

class BlocksDevice;
class Device;
class OrvelDevice;

// Whether the key decrypts block 0's format version.
bool ProbeVersion(const std::shared_ptr<Device>& device, std::optional<std::vector<uint8_t>> key);

// Derives the sector size and sectors count from block `block` of an area whose first block
// is `area_first_block`, by comparing its stored hash (garbled by a trial IV) with the hash
// recomputed over it. On success the device has the derived geometry and `mix` holds the
// area's combined IV part (without a key, 512-byte sectors up to the end of its file); on
// failure the device keeps the geometry it had.
bool RecoverBlockIVParameters(const std::shared_ptr<Device>& device, const std::shared_ptr<BlocksDevice>& blocks_device,
                              uint32_t block, uint32_t area_first_block, uint32_t log2_block_size, uint32_t& mix);

// Checks the version and sets the image device's sector size and sectors count.
OptionalError DetectDeviceParameters(const std::shared_ptr<Device>& device,
                                     const std::optional<std::vector<uint8_t>>& key);

Result<std::shared_ptr<OrvelDevice>> DetectAndOpen(std::shared_ptr<Device> device,
                                                   std::optional<std::vector<uint8_t>> key);

}  // namespace orvel
