#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "storage/result.h"

namespace orvel {

class Device;
class OrvelDevice;

// Opens an image whose first 4096 device blocks (block 0, the root area's fixed blocks and
// the transactions region) are lost. The root directory must survive at device block 4096
// and a quota must lie under /save/system: the geometry and the IV parts block 0 held are
// derived from them, and the volume is opened over a block device that serves a rebuilt
// block 0, fails every other block below 4096 and never writes there. `device` must be a
// FileDevice; it keeps the derived geometry.
Result<std::shared_ptr<OrvelDevice>> OpenWithHeaderFix(const std::shared_ptr<Device>& device,
                                                       const std::optional<std::vector<uint8_t>>& key);

}  // namespace orvel
