// Points in time as the daemon keeps them: microseconds since 1970 UTC, wide
// enough to hold the zero time (0001-01-01) that unset times carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.h"

namespace ombrexa {

using Time = std::chrono::sys_time<std::chrono::microseconds>;

// The zero time, 0001-01-01T00:00:00Z: earlier than any real time.
inline constexpr Time kZeroTime{std::chrono::seconds(-62135596800LL)};

// The current wall-clock time in UTC.
Time UTCNow();

inline int64_t unixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// Parses RFC 3339 text as Go's time.Parse(time.RFC3339, s) does:
// "2006-01-02T15:04:05Z" or "...05+07:00", with an optional fraction of
// seconds (digits beyond microseconds are cut off). Safe from any thread.
Result<Time> parseRfc3339(std::string_view s);

// Go's RFC3339Nano form in UTC: "2006-01-02T15:04:05.123456Z", fraction
// digits only as far as needed (none for whole seconds).
std::string formatRfc3339Utc(Time t);

// Go's RFC3339 form in the process's local time zone, whole seconds:
// "2006-01-02T15:04:05+02:00", or with "Z" when local time is UTC.
std::string formatRfc3339Local(Time t);

}  // namespace ombrexa
