// A streaming JSON writer that produces exactly the text the backend expects
// from every body the daemon sends: strings escaped as Go's encoding/json does
// (with "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd) and
// doubles in Go's float format. A JsonWriter appends to a string it does not
// own; use one writer per thread. The free helpers are safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.h"

namespace ombrexa {

namespace json_detail {
// Length of the valid UTF-8 sequence starting at p[0] (1 to 4), or 0 when
// p[0] starts none: Go's utf8.DecodeRune returning RuneError with size 1.
// `n` is the number of bytes available (at least 1).
size_t utf8SequenceLength(const unsigned char* p, size_t n);
// Whether `s` is valid UTF-8.
bool isValidUtf8(std::string_view s);
// `s` with every byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view s);
}  // namespace json_detail

// Appends `s` as a quoted JSON string: \" \\ \n \r \t, other control bytes
// as \u00XX (so \b is \u0008), "<" ">" "&" as \u003c \u003e \u0026, U+2028 and
// U+2029 as \u2028 \u2029, and each byte of invalid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view s);

// Appends a finite double in Go's JSON form: the shortest digits that read
// back to the same double, plain decimal when 1e-6 <= |v| < 1e21 (or v is 0),
// otherwise exponent form with a two-digit minimum only for positive
// exponents ("1e+21", "1e-7", "1.5e-10"). Returns false, appending nothing,
// for NaN and infinities, which JSON cannot carry.
bool appendJsonDouble(std::string& out, double v);

// Writes JSON text into `out`. Commas are placed automatically; a key must be
// followed by exactly one value (scalar, raw text or a whole object/array).
// The writer does not check nesting: callers write well-formed sequences.
//
//   std::string body;
//   JsonWriter w(body);
//   w.beginObject();
//   w.key("count"); w.int64(3);
//   w.key("names"); w.beginArray(); w.string("a"); w.endArray();
//   w.endObject();
//   if (!w.ok()) logJsonError(w.status().message());
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);

  void string(std::string_view s);
  void int64(int64_t v);
  void uint64(uint64_t v);
  // NaN and infinities cannot be encoded: the writer writes null in their place
  // and remembers the failure ("json: unsupported value: NaN"), as Go's
  // json.Marshal refuses such a body.
  void float64(double v);
  void boolean(bool v);
  void null();
  // Inserts `json`, which must be one complete, valid JSON value, unchanged.
  void raw(std::string_view json);
  // Writes a parsed JSON value the way Go writes a decoded interface{}: numbers
  // as doubles in Go's float format (8 stays 8, 0.5 stays 0.5), object members
  // in ascending byte order of their keys, strings escaped as above.
  void value(const boost::json::value& v);

  // False once a value could not be encoded; the text is then not to be sent.
  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  std::string& out() { return out_; }

 private:
  void separate() {
    if (needComma_) out_ += ',';
    needComma_ = false;
  }

  std::string& out_;
  bool needComma_ = false;
  Status status_;
};

}  // namespace ombrexa
