// The traces a sampling strategy has handed to an application's aggregate for the
// running report interval. Part of each interval's aggregate; owned by the monitor
// loop until the report moves it to a submission thread.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.h"

namespace ombrexa {

struct HeldTraces {
  // Traces offered to the sampling strategy in the interval.
  int64_t receivedTraces = 0;
  // Traces to submit with the report.
  std::vector<Profile> traces;
};

}  // namespace ombrexa
