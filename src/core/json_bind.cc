/*
 * Turns JSON into a flat token tape that the binder templates walk. Whole buffers and streamed
 * chunks both go through boost::json::basic_parser with JsonTapeBuilder as its handler. Already
 * parsed boost::json values are flattened by ValueLoader into the same token list. Strings point
 * into stable input where they can and are otherwise copied into the document's arena. Each thread
 * keeps its parser, two reusable documents, and one cached token array and arena block, so
 * repeated decodes mostly reuse memory. JsonBinder turns token ranges back into boost::json values
 * for raw fields and builds Go-style error texts, and the Time codec reads and writes RFC 3339
 * text.
 */
#include "core/json_bind.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/log.h"

namespace ombrexa {

namespace {

// First arena block; a block twice the last one follows when it is full.
constexpr size_t kArenaFirstBlock = 4096;

// The four JSON white-space bytes; used for the trailing-text check in parse and for spotting the
// first value byte of a stream.
bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Used by both the per-thread parser and each stream decoder, so the two kinds of input follow the
// same depth limit and UTF-8 handling.
boost::json::parse_options parseOptions() {
  boost::json::parse_options opt;
  opt.max_depth = kMaxJsonDepth;
  // Invalid UTF-8 is repaired (U+FFFD per bad byte) instead of rejected.
  opt.allow_invalid_utf8 = true;
  return opt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Per-thread reuse of token arrays and arena blocks. The cache is plain
// (trivially destructible) thread-local data, so documents that are destroyed
// late in a thread's exit still find it; `ReuseCacheOwner` frees what it
// holds at thread exit and closes it for the documents destroyed after that.

namespace {

// At most one token array and one arena block per thread; each size field is 0 while its pointer
// is null.
struct ReuseCache {
  JsonToken* tokens = nullptr;
  size_t tokenCap = 0;
  char* block = nullptr;
  size_t blockSize = 0;
  bool closed = false;  // the thread is exiting: keep nothing more
};
thread_local ReuseCache tReuse;

struct ReuseCacheOwner {
  bool armed = false;
  ~ReuseCacheOwner() {
    delete[] tReuse.tokens;
    delete[] tReuse.block;
    tReuse = ReuseCache{};
    tReuse.closed = true;
  }
};
thread_local ReuseCacheOwner tReuseOwner;

// Registers the owner's destructor the first time a thread caches something.
void armReuseCache() {
  // Writing to the thread-local owner is what brings it into use, so its destructor runs when the
  // thread exits.
  if (!tReuseOwner.armed) tReuseOwner.armed = true;
}

}  // namespace

// ---------------------------------------------------------------------------
// JsonTokenList

JsonTokenList::~JsonTokenList() {
  // Caches the array only when it exists, holds no more than kMaxReusedJsonTokens, is larger than
  // the one already cached, and the thread is not exiting. For example, a 128-token array replaces
  // a cached 64-token one, while a second 64-token array is simply freed.
  if (!data_ || cap_ > kMaxReusedJsonTokens || cap_ <= tReuse.tokenCap || tReuse.closed) return;
  armReuseCache();
  // Checked again after arming, so nothing is stored once the owner's destructor has already run.
  if (tReuse.closed) return;
  delete[] tReuse.tokens;
  tReuse.tokens = data_.release();
  tReuse.tokenCap = cap_;
}

void JsonTokenList::grow() {
  // The first growth of an empty list takes the whole cached array; size_ is 0, so there is
  // nothing to copy.
  if (cap_ == 0 && tReuse.tokens != nullptr) {
    data_.reset(tReuse.tokens);
    cap_ = tReuse.tokenCap;
    tReuse.tokens = nullptr;
    tReuse.tokenCap = 0;
    return;
  }
  // Capacity goes 64, 128, 256 and so on. Only the size_ live tokens are copied into the new
  // array.
  const size_t cap = cap_ == 0 ? 64 : cap_ * 2;
  auto data = std::make_unique<JsonToken[]>(cap);
  if (size_ > 0)
    std::memcpy(static_cast<void*>(data.get()), data_.get(), size_ * sizeof(JsonToken));
  data_ = std::move(data);
  cap_ = cap;
}

// ---------------------------------------------------------------------------
// JsonStringArena

JsonStringArena::~JsonStringArena() {
  if (blocks_.empty() || tReuse.closed) return;
  // Every new block is at least twice the previous one, and clear() keeps only the last block, so
  // the last block is also the largest.
  Block& last = blocks_.back();  // the largest
  // Same policy as the token list: a block bigger than kMaxReusedJsonArenaBlock, or no bigger than
  // the one already cached, is freed with the arena.
  if (last.size > kMaxReusedJsonArenaBlock || last.size <= tReuse.blockSize) return;
  armReuseCache();
  if (tReuse.closed) return;
  delete[] tReuse.block;
  tReuse.block = last.data.release();
  tReuse.blockSize = last.size;
}

std::string_view JsonStringArena::store(std::string_view s) {
  // An empty string needs no storage and never allocates a block.
  if (s.empty()) return std::string_view();
  // The cached block is taken only for the first store, and only if the string fits in it.
  if (blocks_.empty() && tReuse.block != nullptr && tReuse.blockSize >= s.size()) {
    blocks_.push_back(Block{std::unique_ptr<char[]>(tReuse.block), tReuse.blockSize});
    tReuse.block = nullptr;
    tReuse.blockSize = 0;
    used_ = 0;
  }
  // A full block is left as it is and a new one is added, so views handed out earlier stay valid
  // until clear(). For example, with a 4096-byte block holding 4000 bytes, a 200-byte string opens
  // an 8192-byte block; a first 10000-byte string gets a 10000-byte block.
  if (blocks_.empty() || blocks_.back().size - used_ < s.size()) {
    size_t size = blocks_.empty() ? kArenaFirstBlock : blocks_.back().size * 2;
    size = std::max(size, s.size());
    blocks_.push_back(Block{std::make_unique<char[]>(size), size});
    used_ = 0;
  }
  char* p = blocks_.back().data.get() + used_;
  std::memcpy(p, s.data(), s.size());
  used_ += s.size();
  return std::string_view(p, s.size());
}

void JsonStringArena::clear() {
  // Views returned before clear() must not be used after it, because the kept block is written
  // over from offset 0.
  if (blocks_.size() > 1) {
    // Keep the largest (last) block for the next document.
    Block last = std::move(blocks_.back());
    blocks_.clear();
    blocks_.push_back(std::move(last));
  }
  used_ = 0;
}

// ---------------------------------------------------------------------------
// Tape building: the handler of boost::json::basic_parser.

class JsonTapeBuilder {
 public:
  // Unlimited, so only kMaxJsonDepth from parseOptions restricts the input.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // `inBegin`/`inSize` is the whole input when it outlives the document
  // (strings may point into it); nullptr when input comes in transient chunks.
  void start(JsonDocument* doc, const char* inBegin, size_t inSize) {
    // Resets all per-value state, because the same handler serves every value parsed on this
    // thread or stream.
    doc_ = doc;
    inBegin_ = inBegin;
    inEnd_ = inBegin ? inBegin + inSize : nullptr;
    part_.clear();
    open_.clear();
    numPart_ = false;
    numText_.clear();
  }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code&) {
    // Remembers the index of the begin token so that close() can point it at its matching end
    // token.
    open_.push_back(static_cast<uint32_t>(toks().size()));
    push(JsonTokenKind::kObjectBegin);
    return true;
  }
  bool on_object_end(std::size_t n, boost::json::error_code&) {
    close(JsonTokenKind::kObjectEnd, n);
    return true;
  }
  bool on_array_begin(boost::json::error_code&) {
    open_.push_back(static_cast<uint32_t>(toks().size()));
    push(JsonTokenKind::kArrayBegin);
    return true;
  }
  bool on_array_end(std::size_t n, boost::json::error_code&) {
    close(JsonTokenKind::kArrayEnd, n);
    return true;
  }

  // Pieces of a key or string that arrive before its last piece are gathered in part_; pushString
  // joins them.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    pushString(JsonTokenKind::kKey, s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    pushString(JsonTokenKind::kString, s);
    return true;
  }

  // A number split across chunks takes its sign from its first piece, because later pieces do not
  // start with '-'.
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    if (!numPart_ && !s.empty()) {
      numPart_ = true;
      numNegative_ = s[0] == '-';
    }
    numText_.append(s.data(), s.size());
    return true;
  }
  // The sign is read from the number's text so that "-0", which parses to 0, can still be told
  // apart from "0".
  bool on_int64(int64_t v, boost::json::string_view s, boost::json::error_code&) {
    JsonToken& t = push(JsonTokenKind::kInt64);
    t.i = v;
    t.negative = negative(s);
    return true;
  }
  bool on_uint64(uint64_t v, boost::json::string_view s, boost::json::error_code&) {
    JsonToken& t = push(JsonTokenKind::kUInt64);
    t.u = v;
    t.negative = negative(s);
    return true;
  }
  bool on_double(double, boost::json::string_view s, boost::json::error_code&) {
    // Boost 1.81 may be one unit in the last place off for long mantissas;
    // from_chars rounds correctly, as Go's ParseFloat does. Out of range
    // gives an infinity, which no field accepts.
    std::string_view text(s.data(), s.size());
    // Joins the earlier pieces of a number that was split across chunks, so from_chars sees the
    // whole text.
    if (!numText_.empty()) {
      numText_.append(text);
      text = numText_;
    }
    double v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // On an out-of-range result from_chars leaves v unchanged, so the value is set here. For
    // example, "1e-400" gives 0, "-1e-400" gives -0.0 and "1e400" gives infinity.
    if (r.ec == std::errc::result_out_of_range) {
      // Tiny values become zero, as in Go; huge ones infinity.
      const size_t e = text.find_first_of("eE");
      const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
      const double mag = tiny ? 0.0 : std::numeric_limits<double>::infinity();
      v = text[0] == '-' ? -mag : mag;
    }
    JsonToken& t = push(JsonTokenKind::kDouble);
    t.d = v;
    t.negative = negative(s);
    return true;
  }
  bool on_bool(bool v, boost::json::error_code&) {
    push(JsonTokenKind::kBool).b = v;
    return true;
  }
  bool on_null(boost::json::error_code&) {
    push(JsonTokenKind::kNull);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  JsonTokenList& toks() { return doc_->tokens_; }

  JsonToken& push(JsonTokenKind kind) { return toks().push(kind); }

  // For "[1,2]" the tokens are ArrayBegin, Int64, Int64, ArrayEnd; the begin token's link becomes
  // 3 (the end token's index) and the end token's link becomes 2 (the element count).
  void close(JsonTokenKind kind, size_t n) {
    const uint32_t begin = open_.back();
    open_.pop_back();
    toks()[begin].link = static_cast<uint32_t>(toks().size());
    push(kind).link = static_cast<uint32_t>(n);
  }

  // Uses the sign of the first piece if the number came in pieces, then clears the number state
  // for the next number.
  bool negative(boost::json::string_view last) {
    bool neg = numPart_ ? numNegative_ : (!last.empty() && last[0] == '-');
    numPart_ = false;
    numText_.clear();
    return neg;
  }

  // A string can point straight at the text only when it came in one piece and lies inside the
  // whole-buffer input. Joined pieces, text from the parser's own buffer (for example after
  // unescaping) and all stream input are copied into the arena.
  void pushString(JsonTokenKind kind, boost::json::string_view last) {
    std::string_view s(last.data(), last.size());
    bool stable = false;
    if (!part_.empty()) {
      part_.append(s);
      s = part_;
    } else {
      stable = inBegin_ && s.data() >= inBegin_ && s.data() + s.size() <= inEnd_;
    }
    JsonToken& t = push(kind);
    // Invalid UTF-8 is always repaired into a new string and stored, even if the original lay in
    // stable input.
    if (!json_detail::isValidUtf8(s)) {
      std::string fixed = json_detail::repairUtf8(s);
      s = doc_->arena_.store(fixed);
    } else if (!stable) {
      s = doc_->arena_.store(s);
    }
    t.s = {s.data(), s.size()};
    // Cleared so the next key or string starts with no pieces.
    part_.clear();
  }

  JsonDocument* doc_ = nullptr;
  const char* inBegin_ = nullptr;
  const char* inEnd_ = nullptr;
  std::string part_;
  std::vector<uint32_t> open_;
  std::string numText_;  // earlier pieces of a number split across chunks
  bool numPart_ = false;
  bool numNegative_ = false;
};

namespace {

using TapeParser = boost::json::basic_parser<JsonTapeBuilder>;

// One parser per thread, reset before each parse; its handler holds the state of the value being
// parsed.
TapeParser& threadParser() {
  thread_local TapeParser parser(parseOptions());
  return parser;
}

// Input that ends too soon gets Go's wording; any other error reports the number of bytes consumed
// before it.
std::string syntaxError(const boost::json::error_code& ec, size_t offset) {
  if (ec == boost::json::error::incomplete) return "unexpected end of JSON input";
  return stringPrintf("json: %s at offset %zu", ec.message().c_str(), offset);
}

}  // namespace

// ---------------------------------------------------------------------------
// JsonDocument

void JsonDocument::clear() {
  // Both parts keep their memory for the next value.
  tokens_.clear();
  arena_.clear();
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at text[i], or -1.
int escapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Replaces every escaped UTF-16 surrogate that is not part of a valid pair by
// "\ufffd" (same length), as Go reads such a string. Returns false when
// there is none. Boost.JSON 1.81 rejects them instead.
bool replaceLoneSurrogates(std::string_view text, std::string& out) {
  bool changed = false;
  bool inString = false;
  out.assign(text);
  // Only backslashes inside strings are looked at, so text outside strings is passed over.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\') {
      const int unit = escapedUnit(text, i);
      if (unit < 0) {
        ++i;  // a one-character escape
        continue;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int next = escapedUnit(text, i + 6);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          i += 11;  // a valid pair
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        out.replace(i, 6, "\\ufffd");
        changed = true;
      }
      // Together with the loop's step this moves past the 6-character escape.
      i += 5;
    }
  }
  return changed;
}

}  // namespace

Status JsonDocument::parse(std::string_view text) {
  clear();
  TapeParser& p = threadParser();
  p.reset();
  p.handler().start(this, text.data(), text.size());
  boost::json::error_code ec;
  // Passing false means no more input follows, so the value must be complete; n is the number of
  // bytes consumed.
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    // Rare: retry once with lone surrogate escapes replaced, from a copy that
    // lives in the arena (tokens may point into it).
    std::string fixed;
    if (text.find("\\u") != std::string_view::npos && replaceLoneSurrogates(text, fixed)) {
      // The document is cleared before the copy is stored, and the retry does not clear it again,
      // so the copy keeps its place in the arena.
      clear();
      text = arena_.store(fixed);
      p.reset();
      p.handler().start(this, text.data(), text.size());
      ec = {};
      n = p.write_some(false, text.data(), text.size(), ec);
    }
    if (ec) {
      clear();
      return Status::Error(syntaxError(ec, n));
    }
  }
  // Anything other than white space after the value fails; for "1 x" the error names the 'x'.
  for (size_t i = n; i < text.size(); ++i) {
    if (!isJsonSpace(text[i])) {
      clear();
      return Status::Error(stringPrintf("invalid character %s after top-level value",
                                        quoteString(std::string_view(&text[i], 1)).c_str()));
    }
  }
  return Status::Ok();
}

namespace {

struct ValueLoader {
  JsonTokenList& toks;
  JsonStringArena& arena;

  // Strings of a parsed value are used in place when they are valid UTF-8; otherwise a repaired
  // copy is stored in the arena.
  std::string_view text(std::string_view s) {
    if (json_detail::isValidUtf8(s)) return s;
    return arena.store(json_detail::repairUtf8(s));
  }
  JsonToken& push(JsonTokenKind kind) { return toks.push(kind); }
  void pushString(JsonTokenKind kind, std::string_view s) {
    s = text(s);
    push(kind).s = {s.data(), s.size()};
  }

  // Builds the same token layout as JsonTapeBuilder, including the begin and end links. Depth
  // counts enclosing containers, so a container at depth 1000 or deeper makes the whole load fail.
  bool load(const boost::json::value& v, size_t depth) {
    switch (v.kind()) {
      case boost::json::kind::null:
        push(JsonTokenKind::kNull);
        return true;
      case boost::json::kind::bool_:
        push(JsonTokenKind::kBool).b = v.get_bool();
        return true;
      case boost::json::kind::int64: {
        JsonToken& t = push(JsonTokenKind::kInt64);
        t.i = v.get_int64();
        // There is no number text here, so the sign comes from the value itself; a uint64 keeps
        // the false that push() sets.
        t.negative = t.i < 0;
        return true;
      }
      case boost::json::kind::uint64:
        push(JsonTokenKind::kUInt64).u = v.get_uint64();
        return true;
      case boost::json::kind::double_: {
        JsonToken& t = push(JsonTokenKind::kDouble);
        t.d = v.get_double();
        t.negative = std::signbit(t.d);
        return true;
      }
      case boost::json::kind::string:
        pushString(JsonTokenKind::kString, v.get_string());
        return true;
      case boost::json::kind::array: {
        if (depth >= kMaxJsonDepth) return false;
        const size_t begin = toks.size();
        push(JsonTokenKind::kArrayBegin);
        for (const auto& e : v.get_array()) {
          if (!load(e, depth + 1)) return false;
        }
        toks[begin].link = static_cast<uint32_t>(toks.size());
        push(JsonTokenKind::kArrayEnd).link = static_cast<uint32_t>(v.get_array().size());
        return true;
      }
      case boost::json::kind::object: {
        if (depth >= kMaxJsonDepth) return false;
        const size_t begin = toks.size();
        push(JsonTokenKind::kObjectBegin);
        for (const auto& kv : v.get_object()) {
          pushString(JsonTokenKind::kKey, kv.key());
          if (!load(kv.value(), depth + 1)) return false;
        }
        toks[begin].link = static_cast<uint32_t>(toks.size());
        push(JsonTokenKind::kObjectEnd).link = static_cast<uint32_t>(v.get_object().size());
        return true;
      }
    }
    return false;
  }
};

}  // namespace

// Cleared again on failure, so the tokens loaded before the depth limit was hit are not left
// behind.
Status JsonDocument::load(const boost::json::value& v) {
  clear();
  ValueLoader loader{tokens_, arena_};
  if (!loader.load(v, 0)) {
    clear();
    return Status::Error("json: exceeded max depth");
  }
  return Status::Ok();
}

namespace json_detail {

JsonDocument& threadDocument() {
  thread_local JsonDocument doc;
  return doc;
}

namespace {
thread_local bool tBindDocumentInUse = false;
}  // namespace

// A nested bindJson finds the flag set and gets nullptr; bindJson then uses a local document of
// its own. The flag stays set until releaseBindDocument.
JsonDocument* acquireBindDocument() {
  thread_local JsonDocument doc;
  if (tBindDocumentInUse) return nullptr;
  tBindDocumentInUse = true;
  return &doc;
}

void releaseBindDocument() { tBindDocumentInUse = false; }

}  // namespace json_detail

// ---------------------------------------------------------------------------
// JsonStreamDecoder

struct JsonStreamDecoder::Impl {
  Impl() : parser(parseOptions()) {}
  TapeParser parser;
};

JsonStreamDecoder::JsonStreamDecoder(size_t maxBytes)
    : impl_(std::make_unique<Impl>()), maxBytes_(maxBytes) {
  // No input range is given, so every string is copied into the arena; stream chunks do not
  // outlive the write call.
  impl_->parser.handler().start(&doc_, nullptr, 0);
}

JsonStreamDecoder::~JsonStreamDecoder() = default;

size_t JsonStreamDecoder::write(std::string_view chunk) {
  if (done_ || failed() || chunk.empty()) return 0;
  bool cut = false;
  // Feeds only the bytes still allowed under the limit. For example, with maxBytes 100, 90 bytes
  // already consumed and a 30-byte chunk, only 10 bytes are fed.
  if (maxBytes_ > 0 && consumed_ + chunk.size() > maxBytes_) {
    chunk = chunk.substr(0, maxBytes_ - consumed_);
    cut = true;
  }
  // Records whether anything other than white space has arrived, which is how finish() tells "EOF"
  // from "unexpected EOF".
  if (!sawValueByte_) {
    for (char c : chunk) {
      if (!isJsonSpace(c)) {
        sawValueByte_ = true;
        break;
      }
    }
  }
  boost::json::error_code ec;
  // Passing true means more input may follow. The parser stops at the end of the value, so n can
  // be less than the chunk size.
  const size_t n = impl_->parser.write_some(true, chunk.data(), chunk.size(), ec);
  if (ec) {
    // The error offset counts from the start of the stream, not from the start of this chunk.
    status_ = Status::Error(syntaxError(ec, consumed_ + n));
    consumed_ += n;
    doc_.clear();
    return n;
  }
  consumed_ += n;
  if (impl_->parser.done()) {
    done_ = true;
  } else if (cut) {
    status_ = Status::Error("json: message too large");
    doc_.clear();
  }
  return n;
}

void JsonStreamDecoder::finish() {
  if (done_ || failed()) return;
  if (!sawValueByte_) {
    status_ = Status::Error("EOF");
    doc_.clear();
    return;
  }
  boost::json::error_code ec;
  // An empty final write tells the parser the input is over, which completes values such as "123"
  // that need a following byte to end.
  impl_->parser.write_some(false, "", 0, ec);
  if (!ec && impl_->parser.done()) {
    done_ = true;
    return;
  }
  status_ = Status::Error("unexpected EOF");
  doc_.clear();
}

// ---------------------------------------------------------------------------
// JsonBinder

namespace {

// Describes the value in Go's error wording; an int64 written "-0" is shown as "number -0".
std::string describeValue(const JsonToken& t) {
  std::string out;
  switch (t.kind) {
    case JsonTokenKind::kObjectBegin:
      return "object";
    case JsonTokenKind::kArrayBegin:
      return "array";
    case JsonTokenKind::kString:
      return "string";
    case JsonTokenKind::kBool:
      return "bool";
    case JsonTokenKind::kNull:
      return "null";
    case JsonTokenKind::kInt64:
      return (t.negative && t.i == 0) ? "number -0" : "number " + std::to_string(t.i);
    case JsonTokenKind::kUInt64:
      return "number " + std::to_string(t.u);
    case JsonTokenKind::kDouble:
      out = "number ";
      appendJsonDouble(out, t.d);
      return out;
    default:
      return "value";
  }
}

}  // namespace

// Keeps only the first error, for example "json: cannot unmarshal string into Go struct field
// Rec.key of type int64", or the "Go value" form when no record is in context. The value is
// skipped in every case, so binding continues.
void JsonBinder::typeError(const std::string& typeName) {
  if (status_.ok()) {
    std::string msg = "json: cannot unmarshal " + describeValue(token());
    if (ctx_.record.empty()) {
      msg += " into Go value of type " + typeName;
    } else {
      msg += " into Go struct field ";
      msg.append(ctx_.record);
      msg += '.';
      msg.append(ctx_.key);
      msg += " of type " + typeName;
    }
    status_ = Status::Error(std::move(msg));
  }
  skipValue();
}

void JsonBinder::fatal(std::string message) {
  if (status_.ok()) status_ = Status::Error(std::move(message));
  // Set even when an earlier error was kept; the record, list and map loops end as soon as they
  // see it.
  stopped_ = true;
}

boost::json::value JsonBinder::rawValue() {
  const JsonToken& first = toks_[pos_];
  if (first.kind == JsonTokenKind::kNull) {
    ++pos_;
    return nullptr;
  }
  // A container ends at its end token, found through the begin token's link; a scalar is one
  // token.
  const size_t end =
      (first.kind == JsonTokenKind::kObjectBegin || first.kind == JsonTokenKind::kArrayBegin)
          ? first.link
          : pos_;
  // Default storage, not a shared arena: the value travels with its record to
  // the monitor loop, and a reference-counted arena whose last reference may
  // drop on either thread is released inside Boost.JSON's own (uninstrumented)
  // code, which hides that hand-over from ThreadSanitizer.
  boost::json::value_stack st;
  st.reset();
  // Begin tokens push nothing; each end token gathers the items pushed since its begin. For
  // [1,{"a":2}] the order is int 1, key "a", int 2, object(1), array(2).
  for (size_t i = pos_; i <= end; ++i) {
    const JsonToken& t = toks_[i];
    switch (t.kind) {
      case JsonTokenKind::kObjectBegin:
      case JsonTokenKind::kArrayBegin:
        break;
      case JsonTokenKind::kObjectEnd:
        st.push_object(t.link);
        break;
      case JsonTokenKind::kArrayEnd:
        st.push_array(t.link);
        break;
      case JsonTokenKind::kKey:
        st.push_key(t.str());
        break;
      case JsonTokenKind::kString:
        st.push_string(t.str());
        break;
      case JsonTokenKind::kInt64:
        // An integer "-0" becomes -0.0, because an integer cannot keep the sign.
        if (t.negative && t.i == 0) {
          st.push_double(-0.0);
        } else {
          st.push_int64(t.i);
        }
        break;
      case JsonTokenKind::kUInt64:
        st.push_uint64(t.u);
        break;
      case JsonTokenKind::kDouble:
        if (std::isfinite(t.d)) {
          st.push_double(t.d);
        } else {
          // Go cannot hold such a number either: the value becomes null.
          if (status_.ok()) {
            status_ = Status::Error("json: cannot unmarshal number into Go value of type float64");
          }
          st.push_null();
        }
        break;
      case JsonTokenKind::kBool:
        st.push_bool(t.b);
        break;
      case JsonTokenKind::kNull:
        st.push_null();
        break;
    }
  }
  // Moves past the whole value, just as skipValue does.
  pos_ = end + 1;
  return st.release();
}

// ---------------------------------------------------------------------------
// Time

void JsonCodec<Time>::read(JsonBinder& b, Time& out) {
  // Null leaves `out` unchanged. Anything other than a valid RFC 3339 string stops binding without
  // advancing past the token.
  const JsonToken& t = b.token();
  if (t.kind == JsonTokenKind::kNull) {
    b.advance();
    return;
  }
  if (t.kind != JsonTokenKind::kString) {
    b.fatal("Time.UnmarshalJSON: input is not a JSON string");
    return;
  }
  Result<Time> parsed = parseRfc3339(t.str());
  if (!parsed.ok()) {
    b.fatal(parsed.message());
    return;
  }
  out = *parsed;
  b.advance();
}

void JsonCodec<Time>::write(JsonWriter& w, Time v) { w.string(formatRfc3339Utc(v)); }

}  // namespace ombrexa
