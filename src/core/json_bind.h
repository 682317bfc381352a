// The daemon's one JSON binding layer: JSON text (or a parsed boost::json
// value) is flattened into a token list (JsonDocument), and generic code binds
// the tokens to any record that describes its fields once (JsonRecord<T>).
// The same descriptions drive the writer (writeJson / encodeJson).
// A JsonDocument, JsonBinder or JsonStreamDecoder belongs to one thread at a
// time; the free functions are safe from any thread.
//
// Reader rules (those of Go's encoding/json):
//  - keys match a field exactly or, failing that, ASCII case-insensitively;
//    unknown members are ignored; when a key occurs twice, the later wins;
//  - a missing member or null leaves a scalar or nested record unchanged and
//    makes an optional list/map (and a raw value) absent;
//  - a value of the wrong kind, a number with a fraction or exponent (12.5,
//    1e2, 12.0) for an integer, a number out of range, a negative number (or
//    "-0") for an unsigned field fail the record; binding still fills all
//    other fields and reports the first error, as Go does;
//  - a bad RFC 3339 time stops binding at once (Go aborts there);
//  - invalid UTF-8 inside strings and keys becomes U+FFFD, one per bad byte;
//    so does an escaped lone UTF-16 surrogate ("\ud800") in whole-buffer
//    text (a stream with one fails to decode);
//  - whole-buffer text: white space may surround the value, nothing else;
//  - lists and maps inside records start every element from its zero value
//    (all described fields zero/absent), not from the C++ defaults.
//
// Adding a record of your own folder (in your header, inside namespace ombrexa):
//
//   struct ConfigResponse { bool Ok = false; int64_t Revision = 0; ... };
//   template <>
//   struct JsonRecord<ConfigResponse> {
//     static constexpr std::string_view kName = "ConfigResponse";
//     static constexpr auto kFields = std::make_tuple(
//         jsonField("ok", &ConfigResponse::Ok),
//         jsonField("rev", &ConfigResponse::Revision),
//         jsonField("config", &ConfigResponse::Config),  // optional<map<string,
//         ApplicationConfig>> jsonField("uid", &ConfigResponse::Uid, kJsonOmitEmpty));
//   };
//
// Then `decodeJson(text, resp)`, `doc.bind(resp)` and `encodeJson(resp, out)`
// work. Supported member types: bool, any integer type, double, std::string,
// Time (RFC 3339 text), boost::json::value (kept raw), described records,
// std::optional<T> (absent = null), std::vector<T>, std::map<std::string, T>,
// std::unordered_map<std::string, T> (written in key order), and
// std::optional of a vector or map. A plain vector or map is always written as
// [] / {}; wrap it in std::optional to write null when absent. For any other
// type, specialise JsonCodec<T> (see the built-in ones below for the shape).
#pragma once

#include <algorithm>
#include <boost/json/value.hpp>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/json_writer.h"
#include "core/status.h"
#include "core/time.h"

namespace ombrexa {

// Deepest nesting of arrays and objects accepted. No record of the daemon nests
// more than a handful of levels; the bound keeps every walk of a raw value
// (which may recurse) far from the end of a thread's stack.
inline constexpr size_t kMaxJsonDepth = 1000;

// ---------------------------------------------------------------------------
// Tokens

enum class JsonTokenKind : uint8_t {
  kObjectBegin,
  kObjectEnd,
  kArrayBegin,
  kArrayEnd,
  kKey,
  kString,
  kInt64,
  kUInt64,
  kDouble,
  kBool,
  kNull,
};

// One token of a flattened JSON value. Strings point into the parsed text, the
// parsed boost::json value, or the document's own arena; they are valid UTF-8.
struct JsonToken {
  struct Str {
    const char* p;
    size_t n;
  };
  JsonTokenKind kind = JsonTokenKind::kNull;
  bool negative = false;  // the number's text began with '-' (tells "-0" from "0")
  // kObjectBegin/kArrayBegin: index of the matching end token.
  // kObjectEnd/kArrayEnd: number of members / elements.
  uint32_t link = 0;
  union {
    int64_t i;
    uint64_t u;
    double d;
    bool b;
    Str s;
  };
  JsonToken() : u(0) {}
  std::string_view str() const { return {s.p, s.n}; }
};

// Storage a thread keeps for its next document once one is destroyed: one
// token array of at most this many tokens (24 bytes each, 384 KiB). A socket
// worker decoding message after message then neither grows nor faults in a
// fresh array per message; a larger array (a rare huge message) is freed.
inline constexpr size_t kMaxReusedJsonTokens = 16384;
// ... and one string arena block of at most this many bytes.
inline constexpr size_t kMaxReusedJsonArenaBlock = 256 * 1024;

// Growable token array with an append that inlines (std::vector's
// emplace_back does not on the datagram path). Memory is kept across clear()
// and handed to the thread's reuse cache on destruction.
class JsonTokenList {
 public:
  JsonTokenList() = default;
  JsonTokenList(const JsonTokenList&) = delete;
  JsonTokenList& operator=(const JsonTokenList&) = delete;
  ~JsonTokenList();

  JsonToken& push(JsonTokenKind kind) {
    if (size_ == cap_) grow();
    JsonToken& t = data_[size_++];
    t.kind = kind;
    t.negative = false;
    t.link = 0;
    t.u = 0;
    return t;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  JsonToken& operator[](size_t i) { return data_[i]; }
  const JsonToken& operator[](size_t i) const { return data_[i]; }
  const JsonToken* data() const { return data_.get(); }

 private:
  void grow();
  std::unique_ptr<JsonToken[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Stable storage for strings that cannot point into the input (escaped,
// repaired, or read from a stream in pieces). Memory is kept across clear().
class JsonStringArena {
 public:
  JsonStringArena() = default;
  JsonStringArena(const JsonStringArena&) = delete;
  JsonStringArena& operator=(const JsonStringArena&) = delete;
  ~JsonStringArena();

  // Copies `s` into the arena; the copy lives until clear().
  std::string_view store(std::string_view s);
  void clear();

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };
  std::vector<Block> blocks_;
  size_t used_ = 0;  // bytes used in blocks_.back()
};

// What a whole-buffer decode found, beside its Status.
struct JsonDecodeInfo {
  bool parsed = false;  // the text was one well-formed JSON value
  bool isNull = false;  // that value was the literal null: the record is untouched
};

// One JSON value as tokens. Refers to the text or value it was loaded from:
// keep that alive (and unchanged) while binding.
class JsonDocument {
 public:
  JsonDocument() = default;
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  // Parses `text` as exactly one JSON value with optional white space around
  // it. On failure the document is empty and the Status tells why.
  Status parse(std::string_view text);
  // Loads an already parsed value (e.g. SocketMessage.Payload).
  Status load(const boost::json::value& v);

  void clear();
  bool empty() const { return tokens_.empty(); }
  bool isNull() const { return !empty() && tokens_[0].kind == JsonTokenKind::kNull; }
  std::span<const JsonToken> tokens() const { return {tokens_.data(), tokens_.size()}; }

  // Binds the value to `out` by the reader rules. Returns the first error;
  // fields that could be bound are filled all the same. Binding null leaves
  // `out` untouched and succeeds.
  template <class T>
  Status bind(T& out) const;
  // The same for the value that starts at token `pos` (a position taken from
  // tokens(), e.g. a member's value).
  template <class T>
  Status bindAt(size_t pos, T& out) const;

 private:
  friend class JsonTapeBuilder;
  friend class JsonStreamDecoder;
  JsonTokenList tokens_;
  JsonStringArena arena_;
};

// Reads exactly one JSON value from the start of a byte stream fed in chunks
// (leading white space allowed). Bytes after the value are not consumed.
//
//   JsonStreamDecoder dec;
//   while (!dec.done() && !dec.failed()) {
//     n = read(fd, buf, sizeof buf);
//     if (n <= 0) { dec.finish(); break; }
//     dec.write({buf, n});
//   }
//   if (dec.done()) status = dec.document().bind(msg);
class JsonStreamDecoder {
 public:
  // `maxBytes` > 0 fails the stream once that many bytes were fed without a
  // complete value ("json: message too large").
  explicit JsonStreamDecoder(size_t maxBytes = 0);
  ~JsonStreamDecoder();
  JsonStreamDecoder(const JsonStreamDecoder&) = delete;
  JsonStreamDecoder& operator=(const JsonStreamDecoder&) = delete;

  // Feeds the next bytes. Returns how many were consumed: all of them until
  // the value is complete; bytes after the value are left over. Does nothing
  // once done() or failed().
  size_t write(std::string_view chunk);
  // The stream ended. Completes a value that needed no more bytes (a
  // top-level number); otherwise fails with "EOF" (nothing but white space
  // came) or "unexpected EOF".
  void finish();

  bool done() const { return done_; }
  bool failed() const { return !status_.ok(); }
  const Status& status() const { return status_; }
  size_t bytesConsumed() const { return consumed_; }
  // The value read; only meaningful once done().
  const JsonDocument& document() const { return doc_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  JsonDocument doc_;
  size_t maxBytes_;
  size_t consumed_ = 0;
  bool done_ = false;
  bool sawValueByte_ = false;
  Status status_;
};

// ---------------------------------------------------------------------------
// Record descriptions

enum JsonFieldFlags : unsigned {
  kJsonNoFlags = 0,
  // Left out when false, 0, empty text, null raw value, or an absent or
  // empty list or map (Go's omitempty).
  kJsonOmitEmpty = 1,
};

template <class C, class M>
struct JsonField {
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr JsonField<C, M> jsonField(std::string_view key, M C::*member,
                                    unsigned flags = kJsonNoFlags) {
  return JsonField<C, M>{key, member, flags};
}

// Specialise for each record: kName (for error texts) and kFields, a tuple of
// jsonField(...) in the order the members are written.
template <class T>
struct JsonRecord;

template <class T>
concept JsonDescribed = requires {
  JsonRecord<T>::kName;
  JsonRecord<T>::kFields;
};

// Per-type read/write. Each specialisation provides:
//   static void read(JsonBinder&, T&);        // consumes exactly one value
//   static void write(JsonWriter&, const T&);
//   static bool isEmpty(const T&);            // for kJsonOmitEmpty
//   static void zero(T&);                     // Go's zero value
//   static std::string typeName();            // for error texts
template <class T, class Enable = void>
struct JsonCodec;

// ---------------------------------------------------------------------------
// Binder: a cursor over a document's tokens that keeps the first error.

class JsonBinder {
 public:
  explicit JsonBinder(const JsonDocument& doc, size_t pos = 0)
      : toks_(doc.tokens().data()), n_(doc.tokens().size()), pos_(pos) {}

  const JsonToken& token() const { return toks_[pos_]; }
  size_t pos() const { return pos_; }
  void advance() { ++pos_; }
  void seek(size_t pos) { pos_ = pos; }
  // Moves past the current value (a whole object or array at once).
  void skipValue() {
    const JsonToken& t = toks_[pos_];
    pos_ = (t.kind == JsonTokenKind::kObjectBegin || t.kind == JsonTokenKind::kArrayBegin)
               ? t.link + 1
               : pos_ + 1;
  }
  // Number of elements of the array starting at the current token.
  size_t arrayLength() const { return toks_[toks_[pos_].link].link; }

  // The record and key being bound, for error texts.
  struct Context {
    std::string_view record;
    std::string_view key;
  };
  Context context() const { return ctx_; }
  void setContext(Context c) { ctx_ = c; }

  // The current value does not fit a field of type `typeName`: remember the
  // first such error and skip the value. Binding goes on.
  void typeError(const std::string& typeName);
  // Remember `message` (when it is the first error) and stop binding.
  void fatal(std::string message);
  bool stopped() const { return stopped_; }
  const Status& status() const { return status_; }

  // The current value as a boost::json value (heap-allocated); advances past it.
  boost::json::value rawValue();

 private:
  const JsonToken* toks_;
  size_t n_;
  size_t pos_ = 0;
  Context ctx_;
  bool stopped_ = false;
  Status status_;
};

namespace json_detail {

// Exact equality, cheaper than memcmp for the short keys of records.
inline bool equalKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// ASCII case-insensitive equality.
inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

template <class T>
using Bare = std::remove_cvref_t<T>;

}  // namespace json_detail

// ---------------------------------------------------------------------------
// Built-in codecs

template <>
struct JsonCodec<bool> {
  static void read(JsonBinder& b, bool& out) {
    const JsonToken& t = b.token();
    if (t.kind == JsonTokenKind::kBool) {
      out = t.b;
      b.advance();
    } else if (t.kind == JsonTokenKind::kNull) {
      b.advance();
    } else {
      b.typeError("bool");
    }
  }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
  static bool isEmpty(bool v) { return !v; }
  static void zero(bool& v) { v = false; }
  static std::string typeName() { return "bool"; }
};

template <class I>
struct JsonCodec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static void read(JsonBinder& b, I& out) {
    const JsonToken& t = b.token();
    using L = std::numeric_limits<I>;
    switch (t.kind) {
      case JsonTokenKind::kInt64:
        if constexpr (std::is_signed_v<I>) {
          if (t.i < static_cast<int64_t>(L::min()) || t.i > static_cast<int64_t>(L::max())) break;
        } else {
          if (t.i < 0 || t.negative || static_cast<uint64_t>(t.i) > static_cast<uint64_t>(L::max()))
            break;
        }
        out = static_cast<I>(t.i);
        b.advance();
        return;
      case JsonTokenKind::kUInt64:
        if (t.u > static_cast<uint64_t>(L::max())) break;
        out = static_cast<I>(t.u);
        b.advance();
        return;
      case JsonTokenKind::kNull:
        b.advance();
        return;
      default:
        break;
    }
    b.typeError(typeName());
  }
  static void write(JsonWriter& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.int64(static_cast<int64_t>(v));
    } else {
      w.uint64(static_cast<uint64_t>(v));
    }
  }
  static bool isEmpty(I v) { return v == 0; }
  static void zero(I& v) { v = 0; }
  static std::string typeName() {
    return (std::is_signed_v<I> ? "int" : "uint") + std::to_string(sizeof(I) * 8);
  }
};

template <>
struct JsonCodec<double> {
  static void read(JsonBinder& b, double& out) {
    const JsonToken& t = b.token();
    switch (t.kind) {
      case JsonTokenKind::kDouble:
        if (!std::isfinite(t.d)) {
          b.typeError("float64");
          return;
        }
        out = t.d;
        break;
      case JsonTokenKind::kInt64:
        out = t.negative && t.i == 0 ? -0.0 : static_cast<double>(t.i);
        break;
      case JsonTokenKind::kUInt64:
        out = static_cast<double>(t.u);
        break;
      case JsonTokenKind::kNull:
        break;
      default:
        b.typeError("float64");
        return;
    }
    b.advance();
  }
  static void write(JsonWriter& w, double v) { w.float64(v); }
  static bool isEmpty(double v) { return v == 0; }
  static void zero(double& v) { v = 0; }
  static std::string typeName() { return "float64"; }
};

template <>
struct JsonCodec<std::string> {
  static void read(JsonBinder& b, std::string& out) {
    const JsonToken& t = b.token();
    if (t.kind == JsonTokenKind::kString) {
      out.assign(t.s.p, t.s.n);
      b.advance();
    } else if (t.kind == JsonTokenKind::kNull) {
      b.advance();
    } else {
      b.typeError("string");
    }
  }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
  static bool isEmpty(const std::string& v) { return v.empty(); }
  static void zero(std::string& v) { v.clear(); }
  static std::string typeName() { return "string"; }
};

// Any JSON value, kept as received; null makes it null.
template <>
struct JsonCodec<boost::json::value> {
  static void read(JsonBinder& b, boost::json::value& out) {
    // Replaced, not assigned: assignment would copy the value into the memory
    // of `out`; the new value keeps the memory it was built in.
    boost::json::value v = b.rawValue();
    std::destroy_at(&out);
    std::construct_at(&out, std::move(v));
  }
  static void write(JsonWriter& w, const boost::json::value& v) { w.value(v); }
  static bool isEmpty(const boost::json::value& v) { return v.is_null(); }
  static void zero(boost::json::value& v) { v = nullptr; }
  static std::string typeName() { return "interface {}"; }
};

// Where a value sits in the document being bound, for binding it later with
// JsonDocument::bindAt instead of turning it into a boost::json value now (a
// lazily decoded member such as a message payload). Null gives position 0,
// which no member value can have.
struct JsonValuePosition {
  size_t pos = 0;
  bool present() const { return pos != 0; }
};

template <>
struct JsonCodec<JsonValuePosition> {
  static void read(JsonBinder& b, JsonValuePosition& out) {
    out.pos = b.token().kind == JsonTokenKind::kNull ? 0 : b.pos();
    b.skipValue();
  }
  static void write(JsonWriter& w, const JsonValuePosition&) { w.null(); }  // never written
  static bool isEmpty(const JsonValuePosition& v) { return !v.present(); }
  static void zero(JsonValuePosition& v) { v.pos = 0; }
  static std::string typeName() { return "json.RawMessage"; }
};

// A point in time as RFC 3339 text (written with up to 6 fraction digits, in
// UTC, as Go's time.Time does). A malformed text stops binding.
template <>
struct JsonCodec<Time> {
  static void read(JsonBinder& b, Time& out);
  static void write(JsonWriter& w, Time v);
  static bool isEmpty(Time) { return false; }  // Go never omits a time
  static void zero(Time& v) { v = kZeroTime; }
  static std::string typeName() { return "time.Time"; }
};

// A described record.
template <class T>
struct JsonCodec<T, std::enable_if_t<JsonDescribed<T>>> {
  static void read(JsonBinder& b, T& out) {
    const JsonToken& t = b.token();
    if (t.kind == JsonTokenKind::kNull) {
      b.advance();
      return;
    }
    if (t.kind != JsonTokenKind::kObjectBegin) {
      b.typeError(typeName());
      return;
    }
    const size_t end = t.link;
    b.advance();
    while (b.pos() < end && !b.stopped()) {
      std::string_view key = b.token().str();
      b.advance();
      if (!bindField(b, out, key)) b.skipValue();
    }
    b.seek(end + 1);
  }

  static void write(JsonWriter& w, const T& v) {
    w.beginObject();
    std::apply([&](const auto&... f) { (writeField(w, v, f), ...); }, JsonRecord<T>::kFields);
    w.endObject();
  }
  static bool isEmpty(const T&) { return false; }
  static void zero(T& v) {
    std::apply(
        [&](const auto&... f) {
          (JsonCodec<json_detail::Bare<decltype(v.*(f.member))>>::zero(v.*(f.member)), ...);
        },
        JsonRecord<T>::kFields);
  }
  static std::string typeName() { return std::string(JsonRecord<T>::kName); }

 private:
  template <class F>
  static bool readInto(JsonBinder& b, T& out, const F& f) {
    b.setContext({JsonRecord<T>::kName, f.key});
    JsonCodec<json_detail::Bare<decltype(out.*(f.member))>>::read(b, out.*(f.member));
    return true;
  }
  static bool bindField(JsonBinder& b, T& out, std::string_view key) {
    // An exact match is preferred; a case-insensitive one is accepted.
    bool hit = std::apply(
        [&](const auto&... f) {
          return ((json_detail::equalKey(f.key, key) && readInto(b, out, f)) || ...);
        },
        JsonRecord<T>::kFields);
    if (hit) return true;
    return std::apply(
        [&](const auto&... f) {
          return ((json_detail::equalFold(f.key, key) && readInto(b, out, f)) || ...);
        },
        JsonRecord<T>::kFields);
  }
  template <class F>
  static void writeField(JsonWriter& w, const T& v, const F& f) {
    using M = json_detail::Bare<decltype(v.*(f.member))>;
    if ((f.flags & kJsonOmitEmpty) && JsonCodec<M>::isEmpty(v.*(f.member))) return;
    w.key(f.key);
    JsonCodec<M>::write(w, v.*(f.member));
  }
};

// A list: null clears it; elements start from their zero value.
template <class V>
struct JsonCodec<std::vector<V>> {
  static constexpr JsonTokenKind kOpens = JsonTokenKind::kArrayBegin;
  static void read(JsonBinder& b, std::vector<V>& out) {
    const JsonToken& t = b.token();
    if (t.kind == JsonTokenKind::kNull) {
      out.clear();
      b.advance();
      return;
    }
    if (t.kind != JsonTokenKind::kArrayBegin) {
      b.typeError(typeName());
      return;
    }
    const size_t end = t.link;
    out.clear();
    out.reserve(b.arrayLength());
    const JsonBinder::Context ctx = b.context();
    b.advance();
    while (b.pos() < end && !b.stopped()) {
      V& e = out.emplace_back();
      JsonCodec<V>::zero(e);
      JsonCodec<V>::read(b, e);
      b.setContext(ctx);
    }
    b.seek(end + 1);
  }
  static void write(JsonWriter& w, const std::vector<V>& v) {
    w.beginArray();
    for (const V& e : v) JsonCodec<V>::write(w, e);
    w.endArray();
  }
  static bool isEmpty(const std::vector<V>& v) { return v.empty(); }
  static void zero(std::vector<V>& v) { v.clear(); }
  static std::string typeName() { return "[]" + JsonCodec<V>::typeName(); }
};

namespace json_detail {

// Shared by the map codecs: binds the object's members into `out` (later
// duplicates win), each value starting from its zero value.
template <class Map>
void readMapMembers(JsonBinder& b, Map& out) {
  using V = typename Map::mapped_type;
  const size_t end = b.token().link;
  const JsonBinder::Context ctx = b.context();
  b.advance();
  while (b.pos() < end && !b.stopped()) {
    std::string_view key = b.token().str();
    b.advance();
    V e{};
    JsonCodec<V>::zero(e);
    JsonCodec<V>::read(b, e);
    b.setContext(ctx);
    out.insert_or_assign(std::string(key), std::move(e));
  }
  b.seek(end + 1);
}

template <class Map>
void writeSortedMap(JsonWriter& w, const Map& m) {
  using V = typename Map::mapped_type;
  std::vector<const typename Map::value_type*> items;
  items.reserve(m.size());
  for (const auto& kv : m) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  w.beginObject();
  for (const auto* kv : items) {
    w.key(kv->first);
    JsonCodec<V>::write(w, kv->second);
  }
  w.endObject();
}

}  // namespace json_detail

namespace json_detail {

// What the codecs of maps keyed by text share; they differ only in writing.
template <class Map>
struct StringMapCodecBase {
  using V = typename Map::mapped_type;
  static constexpr JsonTokenKind kOpens = JsonTokenKind::kObjectBegin;
  static void read(JsonBinder& b, Map& out) {
    const JsonToken& t = b.token();
    if (t.kind == JsonTokenKind::kNull) {
      out.clear();
      b.advance();
    } else if (t.kind != JsonTokenKind::kObjectBegin) {
      b.typeError(typeName());
    } else {
      readMapMembers(b, out);
    }
  }
  static bool isEmpty(const Map& m) { return m.empty(); }
  static void zero(Map& m) { m.clear(); }
  static std::string typeName() { return "map[string]" + JsonCodec<V>::typeName(); }
};

}  // namespace json_detail

// A map keyed by text (std::map iterates in byte order of the keys already).
template <class V>
struct JsonCodec<std::map<std::string, V>>
    : json_detail::StringMapCodecBase<std::map<std::string, V>> {
  static void write(JsonWriter& w, const std::map<std::string, V>& m) {
    w.beginObject();
    for (const auto& [k, v] : m) {
      w.key(k);
      JsonCodec<V>::write(w, v);
    }
    w.endObject();
  }
};

template <class V>
struct JsonCodec<std::unordered_map<std::string, V>>
    : json_detail::StringMapCodecBase<std::unordered_map<std::string, V>> {
  static void write(JsonWriter& w, const std::unordered_map<std::string, V>& m) {
    json_detail::writeSortedMap(w, m);
  }
};

// Absent (written as null) or present. Reading null makes it absent; reading
// into an absent value first creates its zero value (a present map is added
// to, as Go does).
template <class V>
struct JsonCodec<std::optional<V>> {
  static void read(JsonBinder& b, std::optional<V>& out) {
    const JsonToken& t = b.token();
    if (t.kind == JsonTokenKind::kNull) {
      out.reset();
      b.advance();
      return;
    }
    if constexpr (requires { JsonCodec<V>::kOpens; }) {
      // A list or map stays absent when the value has the wrong kind.
      if (t.kind != JsonCodec<V>::kOpens) {
        b.typeError(typeName());
        return;
      }
    }
    if (!out) {
      out.emplace();
      JsonCodec<V>::zero(*out);
    }
    JsonCodec<V>::read(b, *out);
  }
  static void write(JsonWriter& w, const std::optional<V>& v) {
    if (v) {
      JsonCodec<V>::write(w, *v);
    } else {
      w.null();
    }
  }
  static bool isEmpty(const std::optional<V>& v) {
    if (!v) return true;
    if constexpr (requires { v->empty(); }) {
      return v->empty();
    } else {
      return false;
    }
  }
  static void zero(std::optional<V>& v) { v.reset(); }
  static std::string typeName() { return "*" + JsonCodec<V>::typeName(); }
};

// ---------------------------------------------------------------------------
// Entry points

template <class T>
Status JsonDocument::bind(T& out) const {
  return bindAt(0, out);
}

template <class T>
Status JsonDocument::bindAt(size_t pos, T& out) const {
  if (pos >= tokens_.size()) return Status::Error("json: no value to decode");
  JsonBinder b(*this, pos);
  JsonCodec<T>::read(b, out);
  return b.status();
}

// Decodes `text` (one JSON value, white space around it allowed) into `out`
// using this thread's reusable document: no allocation beyond what `out`
// itself needs. `info`, when given, tells a syntax error (nothing bound)
// from a binding error (the rest bound) and flags the literal null.
template <class T>
Status decodeJson(std::string_view text, T& out, JsonDecodeInfo* info = nullptr);

// Binds an already parsed value (e.g. SocketMessage.Payload) into `out`.
template <class T>
Status bindJson(const boost::json::value& v, T& out);

// Writes `v` as JSON.
template <class T>
void writeJson(JsonWriter& w, const T& v) {
  JsonCodec<T>::write(w, v);
}

// Appends `v` as JSON to `out`. Fails (Go's "json: unsupported value: NaN")
// when a double is NaN or infinite; `out` then holds unusable text.
template <class T>
Status encodeJson(const T& v, std::string& out) {
  JsonWriter w(out);
  JsonCodec<T>::write(w, v);
  return w.status();
}

namespace json_detail {
// This thread's reusable document for decodeJson. Not re-entrant: it is only
// held inside decodeJson.
JsonDocument& threadDocument();

// This thread's reusable document for bindJson, or nullptr while it is in use
// (a bindJson inside another one); release it with releaseBindDocument().
JsonDocument* acquireBindDocument();
void releaseBindDocument();
}  // namespace json_detail

template <class T>
Status decodeJson(std::string_view text, T& out, JsonDecodeInfo* info) {
  JsonDocument& doc = json_detail::threadDocument();
  Status st = doc.parse(text);
  if (info) {
    info->parsed = st.ok();
    info->isNull = st.ok() && doc.isNull();
  }
  if (st.ok()) st = doc.bind(out);
  doc.clear();
  return st;
}

namespace json_detail {
// Holds this thread's bindJson document for one call, if it is free.
class BindDocumentLease {
 public:
  BindDocumentLease() : doc_(acquireBindDocument()) {}
  ~BindDocumentLease() {
    if (doc_ != nullptr) {
      doc_->clear();
      releaseBindDocument();
    }
  }
  BindDocumentLease(const BindDocumentLease&) = delete;
  BindDocumentLease& operator=(const BindDocumentLease&) = delete;
  JsonDocument* get() const { return doc_; }

 private:
  JsonDocument* doc_;
};
}  // namespace json_detail

template <class T>
Status bindJson(const boost::json::value& v, T& out) {
  json_detail::BindDocumentLease lease;
  if (lease.get() == nullptr) {
    JsonDocument own;
    Status st = own.load(v);
    if (!st.ok()) return st;
    return own.bind(out);
  }
  Status st = lease.get()->load(v);
  if (!st.ok()) return st;
  return lease.get()->bind(out);
}

}  // namespace ombrexa
