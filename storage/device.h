#pragma once

#include <cstdint>
#include <span>

namespace orvel {

// An image seen as an array of fixed-size sectors.
class Device {
 public:
  virtual ~Device() = default;
  virtual void ReadSectors(std::span<uint8_t> data, uint32_t first_sector, uint32_t count) = 0;
  virtual void WriteSectors(std::span<const uint8_t> data, uint32_t first_sector, uint32_t count) = 0;
  virtual uint32_t SectorsCount() const = 0;
  virtual uint32_t Log2SectorSize() const = 0;
  virtual bool IsReadOnly() const = 0;
};

}  // namespace orvel
