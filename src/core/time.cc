/*
 * Converts between the daemon's microsecond UTC `Time` and RFC 3339 text. `parseRfc3339` checks
 * the fixed-width date and clock fields with `digits()`, then an optional fraction and a `Z` or
 * ±hh:mm zone, and subtracts the zone offset to land in UTC. `civil()` turns a time shifted by an
 * offset into calendar fields; both formatters use it, and the local one gets its offset from
 * `localtime_r`.
 */
#include "core/time.h"

#include <ctime>

#include "core/log.h"

namespace ombrexa {

Time UTCNow() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

namespace {

using namespace std::chrono;

// Reads exactly `n` decimal digits at s[pos].
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // A short string fails here instead of indexing past its end.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

Status badTime(std::string_view s) {
  return Status::Error(stringPrintf(
      "parsing time %s as \"2006-01-02T15:04:05Z07:00\": cannot parse", quoteString(s).c_str()));
}

std::string civil(Time t, int64_t offsetSeconds, bool withFraction) {
  // The offset is added before splitting, so the fields are wall time in that zone; `floor<days>`
  // keeps pre-1970 times on the right day (-1 µs gives 1969-12-31T23:59:59.999999).
  const Time local = t + seconds(offsetSeconds);
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> tod{local - day};
  std::string out =
      stringPrintf("%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                   static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                   static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                   static_cast<int>(tod.seconds().count()));
  if (withFraction && tod.subseconds().count() != 0) {
    // Six digits, then trailing zeros dropped: 120000 µs prints as ".12".
    std::string frac = stringPrintf("%06lld", static_cast<long long>(tod.subseconds().count()));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out;
}

}  // namespace

Result<Time> parseRfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // `s.size() < 20` makes the fixed indices up to 17 safe and leaves at least one character for
  // the zone.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return badTime(s);
  }
  const year_month_day ymd{std::chrono::year(year),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // `ymd.ok()` rejects dates like February 30; a leap second (60) is rejected too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return Status::Error(
        stringPrintf("parsing time %s: day, month or time out of range", quoteString(s).c_str()));
  }
  size_t pos = 19;
  int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t nd = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the sixth are consumed but ignored, so ".1234567" gives 123456 µs.
      if (nd < 6) micros = micros * 10 + (s[pos] - '0');
      ++nd;
      ++pos;
    }
    if (nd == 0) return badTime(s);
    // Short fractions are scaled up: ".5" gives 500000 µs.
    for (size_t k = nd; k < 6; ++k) micros *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return badTime(s);
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return badTime(s);
  }
  if (pos != s.size()) return badTime(s);
  const Time t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) +
                 microseconds(micros) - seconds(offset);
  return t;
}

std::string formatRfc3339Utc(Time t) { return civil(t, 0, true) + "Z"; }

std::string formatRfc3339Local(Time t) {
  const time_t secs = static_cast<time_t>(unixSeconds(t));
  struct tm tm;
  // `tm_gmtoff` is the offset in force at that instant, so daylight saving time is honoured.
  localtime_r(&secs, &tm);
  const int64_t offset = tm.tm_gmtoff;
  std::string out = civil(floor<seconds>(t), offset, false);
  if (offset == 0) return out + "Z";
  const int64_t a = offset < 0 ? -offset : offset;
  // An offset of -19800 s prints as "-05:30".
  out += stringPrintf("%c%02d:%02d", offset < 0 ? '-' : '+', static_cast<int>(a / 3600),
                      static_cast<int>(a / 60 % 60));
  return out;
}

}  // namespace ombrexa
