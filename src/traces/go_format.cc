/*
 * Formats floats and times for log lines. Finite floats go through printf's %f, and NaN and the
 * infinities become a word padded to the same width. A time is split into its calendar day and the
 * microseconds since that midnight.
 */
#include "traces/go_format.h"

#include <chrono>
#include <cmath>

#include "core/log.h"

namespace ombrexa {

std::string formatFloat(double value, int width, int precision) {
  if (std::isfinite(value)) return stringPrintf("%*.*f", width, precision, value);
  const char* text = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
  return stringPrintf("%*s", width, text);
}

std::string timeText(Time t) {
  using namespace std::chrono;
  // Flooring to whole days keeps sinceMidnight non-negative for any t, so the field arithmetic
  // below needs no sign handling.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto sinceMidnight = t - day;
  const int64_t micros = sinceMidnight.count();
  // The count is in microseconds. For 09:07:03.12 this gives secs 32823, hours 32823 / 3600 = 9,
  // minutes 547 % 60 = 7, seconds 3 and fraction 120000.
  const int64_t secs = micros / 1000000;
  const int64_t fraction = micros % 1000000;
  std::string text =
      stringPrintf("%04d-%02u-%02u %02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                   static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                   static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                   static_cast<long long>(secs % 60));
  if (fraction != 0) {
    // 120000 prints as .120000 and trims to .12; the fraction is non-zero, so trimming stops
    // before the dot.
    std::string digits = stringPrintf(".%06lld", static_cast<long long>(fraction));
    while (digits.back() == '0') digits.pop_back();
    text += digits;
  }
  text += " +0000 UTC";
  return text;
}

}  // namespace ombrexa
