/*
 * Validates and repairs UTF-8, escapes strings, formats doubles, and builds JSON text through
 * JsonWriter, whose methods all append to the caller's string. utf8SequenceLength is the single
 * decoding step: isValidUtf8, repairUtf8 and appendJsonString all advance by its result and treat
 * 0 as one bad byte. JsonWriter keeps one flag, needComma_, which is set after each finished value
 * and consumed by separate() before the next. It also keeps one Status holding the first float64
 * failure. value() walks a boost::json tree recursively through the same public methods, so
 * nesting depth sets recursion depth.
 */
#include "core/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace ombrexa {
namespace json_detail {

// Reads p[0] unconditionally, so callers must pass n >= 1. Lead bytes 0x80 to 0xC1 return 0,
// because continuation bytes cannot start a sequence and C0 or C1 could only encode overlong
// two-byte forms.
size_t utf8SequenceLength(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2 || c > 0xF4) return 0;
  // C2 to DF lead two bytes, E0 to EF three and F0 to F4 four; a sequence cut off by the end of
  // input returns 0.
  const size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (n < len) return 0;
  // The second byte's range depends on the first (no overlong forms, no
  // surrogates, nothing above U+10FFFF); later bytes are plain continuations.
  unsigned char lo = 0x80, hi = 0xBF;
  // Examples: E0 80 80 (an overlong U+0000) fails on lo = A0, ED A0 80 (the surrogate U+D800)
  // fails on hi = 9F, and F4 90 80 80 (above U+10FFFF) fails on hi = 8F.
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
  }
  return len;
}

bool isValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // Short ASCII strings (keys, names) are the common case.
  unsigned char any = 0;
  // Scans at most the first 32 bytes, and OR-ing them leaves the high bit set if any of them is
  // non-ASCII. Longer strings fall through to the full loop, which starts again at byte 0.
  for (size_t k = 0; k < n && k < 32; ++k) any |= p[k];
  if (n <= 32 && any < 0x80) return true;
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      uint64_t w;
      // memcpy loads the eight bytes without an unaligned pointer cast, and the mask tests the
      // high bit of each one.
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    // Reached for a word containing non-ASCII bytes or for the last bytes when fewer than eight
    // remain. One invalid or truncated sequence fails the whole string.
    size_t len = utf8SequenceLength(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string repairUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    size_t len = utf8SequenceLength(p + i, s.size() - i);
    // Replaces only the first byte and resumes at the next one. A truncated E2 82 therefore yields
    // two EF BF BD sequences, because 82 on its own is also invalid.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace json_detail

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that Go's HTML-safe encoder copies unchanged.
struct SafeTable {
  bool safe[128];
  // Evaluated at compile time. Controls below 0x20 and the five characters that need escaping are
  // unsafe, while 0x7F is copied as is.
  constexpr SafeTable() : safe() {
    for (int c = 0; c < 128; ++c) {
      safe[c] = c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeTable kSafe;

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  // [start, i) is a run of bytes still to be copied unchanged. Each escape first flushes that run,
  // so plain text is appended in large pieces.
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (kSafe.safe[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      start = ++i;
      continue;
    }
    // A valid multi-byte sequence is not copied here; it stays in the pending run.
    const size_t len = json_detail::utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      out.append(s.data() + start, i - start);
      out += "\\u202";
      out += kHex[p[i + 2] & 15];
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  // Flushes the last pending run, which is the whole input when nothing needed escaping.
  out.append(s.data() + start, n - start);
  out += '"';
}

bool appendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  // Shortest round-trip digits in scientific form: "-d.ddde±XX".
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  char digits[32];
  size_t nd = 0;
  // Collects the mantissa digits without the point: 1.2345e+02 gives digits 12345 and nd = 5.
  for (size_t k = 0; k < epos; ++k) {
    if (sci[k] != '.') digits[nd++] = sci[k];
  }
  int exp10 = 0;
  // from_chars for int rejects a leading '+', so it is skipped. A '-' is parsed as part of the
  // number, and e+02 gives exp10 = 2.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);

  if (negative) out += '-';
  const double a = std::fabs(v);
  // Zero always takes the decimal path and prints as 0, or -0 when the sign bit is set. 1e-7 has
  // digits 1 and exp10 -7 and prints as 1e-7; 1e21 prints as 1e+21.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Go: 'e' format, two exponent digits at least, then "e-07" cleaned to "e-7".
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, nd - 1);
    }
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    int e = exp10 < 0 ? -exp10 : exp10;
    if (e < 10 && exp10 > 0) out += '0';
    out += std::to_string(e);
    return true;
  }
  // Plain decimal.
  if (exp10 >= static_cast<int>(nd) - 1) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(exp10 - (static_cast<int>(nd) - 1)), '0');
  } else if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out.append(digits, nd);
  } else {
    out.append(digits, static_cast<size_t>(exp10) + 1);
    out += '.';
    out.append(digits + exp10 + 1, nd - static_cast<size_t>(exp10) - 1);
  }
  return true;
}

// Leaves needComma_ false, so the first member or element gets no comma.
void JsonWriter::beginObject() {
  separate();
  out_ += '{';
}

void JsonWriter::endObject() {
  out_ += '}';
  // The closed container counts as one finished value in the enclosing object or array.
  needComma_ = true;
}

void JsonWriter::beginArray() {
  separate();
  out_ += '[';
}

void JsonWriter::endArray() {
  out_ += ']';
  needComma_ = true;
}

// separate() clears needComma_ and the key does not set it again, so the value that follows gets
// no comma.
void JsonWriter::key(std::string_view k) {
  separate();
  appendJsonString(out_, k);
  out_ += ':';
}

void JsonWriter::string(std::string_view s) {
  separate();
  appendJsonString(out_, s);
  needComma_ = true;
}

void JsonWriter::int64(int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  needComma_ = true;
}

void JsonWriter::uint64(uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  needComma_ = true;
}

void JsonWriter::float64(double v) {
  separate();
  if (!appendJsonDouble(out_, v)) {
    // Only the first failure is kept. Writing null keeps the text well-formed, so later writes
    // still line up.
    if (status_.ok()) {
      const char* text = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
      status_ = Status::Error(std::string("json: unsupported value: ") + text);
    }
    out_ += "null";
  }
  needComma_ = true;
}

void JsonWriter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  needComma_ = true;
}

void JsonWriter::null() {
  separate();
  out_ += "null";
  needComma_ = true;
}

void JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  needComma_ = true;
}

void JsonWriter::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      null();
      break;
    case boost::json::kind::bool_:
      boolean(v.get_bool());
      break;
    case boost::json::kind::int64:
      // Integers pass through double, so values beyond 2^53 can change: 9007199254740993 prints as
      // 9007199254740992.
      float64(static_cast<double>(v.get_int64()));
      break;
    case boost::json::kind::uint64:
      float64(static_cast<double>(v.get_uint64()));
      break;
    case boost::json::kind::double_:
      float64(v.get_double());
      break;
    case boost::json::kind::string:
      string(v.get_string());
      break;
    case boost::json::kind::array:
      beginArray();
      for (const auto& e : v.get_array()) value(e);
      endArray();
      break;
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      // Sorts pointers to the members rather than copying them. Keys compare as byte strings, so
      // "B" (0x42) sorts before "a" (0x61).
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      beginObject();
      for (const auto* kv : members) {
        key(kv->key());
        value(kv->value());
      }
      endObject();
      break;
    }
  }
}

}  // namespace ombrexa
