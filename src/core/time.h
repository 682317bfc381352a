// Points in time as the daemon keeps them: microseconds since 1970 UTC, wide
// enough to hold the zero time (0001-01-01) that unset times carry.
#pragma once

#include <chrono>
#include <cstdint>

namespace ombrexa {

using Time = std::chrono::sys_time<std::chrono::microseconds>;

// The zero time, 0001-01-01T00:00:00Z: earlier than any real time.
inline constexpr Time kZeroTime{std::chrono::seconds(-62135596800LL)};

// The current wall-clock time in UTC.
Time UTCNow();

inline int64_t unixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace ombrexa
