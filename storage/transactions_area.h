#pragma once

#include "storage/area.h"

namespace orvel {

// One of the two areas of the transactions region; its contents are not interpreted.
class TransactionsArea : public Area {
 public:
  using Area::Area;
};

}  // namespace orvel
