#include "filter/limits.h"

namespace sievedrv_mod {

LiveLimits& live_limits() {
  static LiveLimits limits;
  return limits;
}

}  // namespace sievedrv_mod
