// Number and time texts as the daemon's log lines have always shown them (the
// %f family with Go's spelling of infinities and NaN, and the time-of-day form
// "2006-01-02 15:04:05.999999 +0000 UTC"). Pure functions, safe from any thread.
#pragma once

#include <string>

#include "core/time.h"

namespace ombrexa {

// `value` as "%<width>.<precision>f"; NaN as "NaN", infinities as "+Inf"/"-Inf",
// right-aligned in `width` like the numbers.
std::string formatFloat(double value, int width = 0, int precision = 6);

// `t` in UTC as "YYYY-MM-DD HH:MM:SS[.fraction] +0000 UTC"; the fraction has its
// trailing zeros removed and is left out when zero.
std::string timeText(Time t);

}  // namespace ombrexa
