#pragma once

#include <cstdint>
#include <memory>

#include "storage/area.h"
#include "storage/result.h"

namespace orvel {

// One of the two areas of the transactions region; its contents are not interpreted.
class TransactionsArea : public Area {
 public:
  using Area::Area;

  // A new transactions area of blocks_count 4 KiB blocks whose header is device block `block`,
  // taken as a new block through the parent (with the parent's IV value).
  static Result<std::shared_ptr<TransactionsArea>> Create(std::shared_ptr<OrvelDevice> device,
                                                          const std::shared_ptr<Area>& parent, uint32_t block,
                                                          uint32_t blocks_count);
  void Init(const std::shared_ptr<Area>& parent, uint32_t blocks_count);
};

}  // namespace orvel
