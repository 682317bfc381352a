#include "core/time.h"

namespace ombrexa {

Time UTCNow() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace ombrexa
