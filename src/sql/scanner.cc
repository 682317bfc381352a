#include "sql/scanner.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace ombrexa::sql {
namespace {

constexpr bool isWhitespace(char32_t ch) { return ch == ' ' || ch == '\t' || ch == '\n'; }
constexpr bool isLetter(char32_t ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}
constexpr bool isDigit(char32_t ch) { return ch >= '0' && ch <= '9'; }
constexpr bool isIdentChar(char32_t ch) {
  return isLetter(ch) || isDigit(ch) || ch == '_' || ch == '.' || ch == '`' || ch == '\\';
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first byte does
// not start one (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t validSequenceLength(std::string_view s, char32_t& ch) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    ch = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    ch = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    ch = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = byte(i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
    ch = (ch << 6) | (b & 0x3F);
  }
  return len;
}

// Byte classes for the ASCII fast paths of Scan: every byte below 0x80 that
// starts or continues a token the scanner can cut without decoding UTF-8.
enum ByteClass : uint8_t {
  kOther = 0,    // handled by the character-by-character path
  kSpace = 1,    // blank, tab, line feed
  kLetter = 2,   // A-Z, a-z, backquote: an identifier starts
  kDigit = 3,    // 0-9
  kSingle = 4,   // one-character token: ( ) * , ? and every other ASCII byte
  kQuote = 5,    // ' or "
};

constexpr std::array<uint8_t, 256> makeByteClasses() {
  std::array<uint8_t, 256> c{};
  for (int b = 1; b < 0x80; ++b) c[b] = kSingle;
  c[' '] = c['\t'] = c['\n'] = kSpace;
  for (int b = 'a'; b <= 'z'; ++b) c[b] = kLetter;
  for (int b = 'A'; b <= 'Z'; ++b) c[b] = kLetter;
  c['`'] = kLetter;
  for (int b = '0'; b <= '9'; ++b) c[b] = kDigit;
  c['\''] = c['"'] = kQuote;
  // Comments, "-" and "/" read further than one byte; NUL is the end.
  c['/'] = c['-'] = kOther;
  return c;
}
constexpr std::array<uint8_t, 256> kByteClass = makeByteClasses();

constexpr std::array<bool, 256> makeIdentBytes() {
  std::array<bool, 256> c{};
  for (int b = 0; b < 0x80; ++b) c[b] = isIdentChar(static_cast<char32_t>(b));
  return c;
}
constexpr std::array<bool, 256> kIdentByte = makeIdentBytes();

// Offset of the first byte at or after `pos` that cannot continue an identifier.
inline size_t identEnd(std::string_view text, size_t pos) {
  const size_t size = text.size();
  auto isIdent = [text](size_t i) { return kIdentByte[static_cast<uint8_t>(text[i])]; };
  // Four bytes per round while four remain: one bounds check instead of four.
  for (; pos + 4 <= size; pos += 4) {
    if (!isIdent(pos)) return pos;
    if (!isIdent(pos + 1)) return pos + 1;
    if (!isIdent(pos + 2)) return pos + 2;
    if (!isIdent(pos + 3)) return pos + 3;
  }
  while (pos < size && isIdent(pos)) ++pos;
  return pos;
}

// Byte classes for Scanner::ScanAfterPlainRun: the first byte of each token the parser
// copies to its output as it stands.
enum RunClass : uint8_t {
  kRunStop = 0,    // any other token: comma, number, string, comment, "-", "/",
                   // backquoted identifier, NUL, non-ASCII
  kRunSpace = 1,   // white space
  kRunLetter = 2,  // identifier (a statement keyword also stops the run)
  kRunSingle = 3,  // one-byte token other than the comma
};

constexpr std::array<uint8_t, 256> makeRunClasses() {
  std::array<uint8_t, 256> c{};
  for (int b = 0; b < 0x80; ++b) {
    switch (kByteClass[b]) {
      case kSpace:
        c[b] = kRunSpace;
        break;
      case kLetter:
        c[b] = kRunLetter;
        break;
      case kSingle:
        c[b] = kRunSingle;
        break;
      default:
        break;
    }
  }
  c['`'] = kRunStop;  // its literal drops the backquotes
  c[','] = kRunStop;
  return c;
}
constexpr std::array<uint8_t, 256> kRunClass = makeRunClasses();

// Up to eight bytes packed little-endian into one word, for keyword comparison.
constexpr uint64_t packWord(std::string_view w) {
  uint64_t v = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    v |= static_cast<uint64_t>(static_cast<uint8_t>(w[i])) << (8 * i);
  }
  return v;
}

struct KeywordSlot {
  uint64_t packed = 0;  // 0 for an empty slot: no identifier packs to 0
  Token tok = Token::IDENT;
};

constexpr std::pair<std::string_view, Token> kStatementKeywords[] = {
    {"AS", Token::AS},         {"IN", Token::IN},
    {"SET", Token::SET},       {"FROM", Token::FROM},
    {"INTO", Token::INTO},     {"JOIN", Token::JOIN},
    {"WHERE", Token::WHERE},   {"BEGIN", Token::BEGIN},
    {"UNION", Token::UNION},   {"SELECT", Token::SELECT},
    {"UPDATE", Token::UPDATE}, {"DELETE", Token::DELETE},
    {"INSERT", Token::INSERT}, {"VALUES", Token::VALUES},
    {"COMMIT", Token::COMMIT}, {"ROLLBACK", Token::ROLLBACK},
};

// Perfect hash of the packed keywords: the top four bits of the product give each
// of the 16 keywords its own slot (makeKeywordTable fails to compile otherwise).
constexpr uint64_t kKeywordHashFactor = 0x0581a92ce34116c1;
constexpr size_t keywordSlot(uint64_t packed) { return (packed * kKeywordHashFactor) >> 60; }

constexpr std::array<KeywordSlot, 16> makeKeywordTable() {
  std::array<KeywordSlot, 16> table{};
  for (const auto& [word, tok] : kStatementKeywords) {
    KeywordSlot& slot = table[keywordSlot(packWord(word))];
    if (slot.packed != 0) throw "two statement keywords share a hash slot";
    slot = {packWord(word), tok};
  }
  return table;
}
constexpr std::array<KeywordSlot, 16> kKeywordTable = makeKeywordTable();

// The statement keyword `word` spells (ASCII letters in any case), or IDENT.
// `word` lies inside `text`. One multiplication and one comparison: no
// allocation, no loop over the keyword list.
inline Token keywordKind(std::string_view text, std::string_view word) {
  const size_t n = word.size();
  if (n < 2 || n > 8) return Token::IDENT;
  // Clearing bit 5 upper-cases a letter and turns every other identifier byte
  // (digit, "_", ".", backquote, backslash) into a byte that is no letter and not
  // 0, so only a word of letters can equal a keyword.
  constexpr uint64_t kUpper = 0xDFDFDFDFDFDFDFDFull;
  uint64_t v = 0;
  if (static_cast<size_t>(text.data() + text.size() - word.data()) >= 8) {
    // Eight bytes are readable from the word's start: load them at once and keep
    // the word's own n bytes (little-endian: the low ones).
    std::memcpy(&v, word.data(), 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    v &= kUpper & (~uint64_t{0} >> (64 - 8 * n));
  } else {
    for (size_t i = 0; i < n; ++i) {
      v |= static_cast<uint64_t>(static_cast<uint8_t>(word[i]) & 0xDF) << (8 * i);
    }
  }
  const KeywordSlot& slot = kKeywordTable[keywordSlot(v)];
  return slot.packed == v ? slot.tok : Token::IDENT;
}

// text[from, to) without the bounds check of substr (callers stay inside).
std::string_view slice(std::string_view text, size_t from, size_t to) {
  return std::string_view(text.data() + from, to - from);
}

// Collects a literal as a slice of the input while it equals the input bytes; after a
// bad byte (read as U+FFFD) or an appended character it continues in `scratch`.
class Literal {
 public:
  Literal(std::string_view text, size_t start, std::string& scratch)
      : text_(text), start_(start), end_(start), scratch_(scratch) {}

  // Adds the character the reader returned last.
  void take(const Utf8Reader& r) {
    if (r.lastInvalid()) {
      copy();
      scratch_.append(kReplacementUtf8);
    } else if (copied_) {
      scratch_.append(text_.substr(r.lastStart(), r.pos() - r.lastStart()));
    }
    end_ = r.pos();
  }
  // Adds the input bytes [from, to), which directly follow what was taken so far.
  void takeRange(size_t from, size_t to) {
    if (copied_) scratch_.append(text_.substr(from, to - from));
    end_ = to;
  }
  void append(std::string_view bytes) {
    copy();
    scratch_.append(bytes);
  }
  std::string_view view() const {
    return copied_ ? std::string_view(scratch_) : text_.substr(start_, end_ - start_);
  }

 private:
  void copy() {
    if (copied_) return;
    scratch_.assign(text_.substr(start_, end_ - start_));
    copied_ = true;
  }

  std::string_view text_;
  size_t start_, end_;
  bool copied_ = false;
  std::string& scratch_;
};

// Reads a quoted string into `lit`; false when the input ended before the closing
// quote (the opening quote character is then appended).
bool readQuoted(Utf8Reader& r, Literal& lit) {
  char32_t quote = r.read();
  if (r.atEnd()) return false;
  std::string_view quoteBytes =
      r.lastInvalid() ? kReplacementUtf8 : r.text().substr(r.lastStart(), r.pos() - r.lastStart());
  lit.take(r);
  for (;;) {
    char32_t ch = r.read();
    if (r.atEnd()) {
      lit.append(quoteBytes);
      return false;
    }
    lit.take(r);
    if (ch == quote) return true;
  }
}

}  // namespace

char32_t Utf8Reader::readSlow() {
  if (pos_ >= text_.size()) {
    atEnd_ = true;
    canUnread_ = false;
    return kEofChar;
  }
  atEnd_ = false;
  canUnread_ = true;
  char32_t ch;
  size_t len = validSequenceLength(text_.substr(pos_), ch);
  if (len == 0) {
    ++pos_;
    lastInvalid_ = true;
    return kReplacementChar;
  }
  pos_ += len;
  return ch;
}

void Utf8Reader::unread() {
  if (!canUnread_) return;
  pos_ = lastStart_;
  canUnread_ = false;
}

QuotedString ScanString(Utf8Reader& r) {
  std::string scratch;
  Literal lit(r.text(), r.pos(), scratch);
  QuotedString out;
  if (!readQuoted(r, lit)) out.status = Status::Error("bad string");
  out.text = std::string(lit.view());
  return out;
}

ScannedToken Scanner::Scan() {
  // ASCII fast paths: most SQL is ASCII, and identifiers, numbers, white space,
  // quoted strings and punctuation are cut straight from the bytes. Every token
  // they produce is the one the character-by-character path would give.
  const std::string_view text = r_.text();
  const size_t start = r_.pos();
  if (start < text.size()) {
    switch (kByteClass[static_cast<uint8_t>(text[start])]) {
      case kSpace:
        return scanWhitespace();
      case kLetter:
        return scanIdent();
      case kDigit:
        return scanNumber();
      case kQuote:
        return scanString();
      case kSingle: {
        r_.advanceTo(start + 1);
        const std::string_view one = slice(text, start, start + 1);
        switch (text[start]) {
          case '(':
            return {Token::LPAREN, one};
          case ')':
            return {Token::RPAREN, one};
          case '*':
            return {Token::ASTERISK, one};
          case ',':
            return {Token::COMMA, one};
          case '?':
            return {Token::QUESTIONMARK, one};
          default:
            return {Token::ILLEGAL, one};
        }
      }
      default:
        break;
    }
  }
  return scanOther();
}

ScannedToken Scanner::ScanAfterPlainRun(std::string_view& run) {
  // Every token taken here is cut exactly as Scan() would cut it, and its literal
  // is its own input bytes, so the run is the concatenation of the literals.
  const std::string_view text = r_.text();
  const size_t size = text.size();
  const size_t start = r_.pos();
  size_t pos = start;
  // The last white space run or identifier taken.
  size_t lastStart = start, lastEnd = start;
  Token keyword = Token::IDENT;
  size_t keywordEnd = 0;
  while (pos < size) {
    const uint8_t c = kRunClass[static_cast<uint8_t>(text[pos])];
    if (c == kRunSingle) {
      ++pos;
      continue;
    }
    size_t end;
    if (c == kRunSpace) {
      end = pos + 1;
      while (end < size && isWhitespace(static_cast<uint8_t>(text[end]))) ++end;
    } else if (c == kRunLetter) {
      end = identEnd(text, pos + 1);
      keyword = keywordKind(text, slice(text, pos, end));
      if (keyword != Token::IDENT) {
        keywordEnd = end;
        break;
      }
    } else {
      break;
    }
    lastStart = pos;
    pos = lastEnd = end;
  }
  // Scan() consumes a NUL right after white space or an identifier with it: such
  // a token is left to Scan().
  if (pos == lastEnd && pos < size && text[pos] == '\0') pos = lastStart;
  run = slice(text, start, pos);
  if (keyword != Token::IDENT) {
    // The keyword that ended the run, as scanIdent() would give it (a NUL after
    // it is consumed).
    r_.advanceTo(keywordEnd < size && text[keywordEnd] == '\0' ? keywordEnd + 1 : keywordEnd);
    return {keyword, slice(text, pos, keywordEnd)};
  }
  r_.advanceTo(pos);
  return Scan();
}

ScannedToken Scanner::scanOther() {
  // Comments, "-", "/", NUL, the end, and non-ASCII characters (never white
  // space, letters, digits or quotes).
  char32_t ch = r_.read();
  if (ch == '/') return scanMultiLineComment();
  if (ch == '-') return scanOneLineComment();
  if (ch == kEofChar) return {Token::EOF_, {}};
  std::string_view one = r_.text().substr(r_.lastStart(), r_.pos() - r_.lastStart());
  return {Token::ILLEGAL, r_.lastInvalid() ? kReplacementUtf8 : one};
}

// The run scanners below start at the reader's position, whose byte is known
// to begin the run, and work on the bytes directly: every byte a run may hold
// is ASCII, so a multi-byte character or a bad byte simply ends it.

ScannedToken Scanner::scanWhitespace() {
  const std::string_view text = r_.text();
  const size_t start = r_.pos();
  size_t end = start + 1;
  while (end < text.size() && isWhitespace(static_cast<uint8_t>(text[end]))) ++end;
  // A NUL ends the run and is consumed.
  r_.advanceTo(end < text.size() && text[end] == '\0' ? end + 1 : end);
  return {Token::WS, slice(text, start, end)};
}

ScannedToken Scanner::scanIdent() {
  const std::string_view text = r_.text();
  const size_t start = r_.pos();
  const size_t end = identEnd(text, start + 1);
  // A NUL ends the identifier and is consumed.
  r_.advanceTo(end < text.size() && text[end] == '\0' ? end + 1 : end);
  std::string_view run = slice(text, start, end);
  if (run.front() == '`') {
    if (run.back() != '`') return {Token::ILLEGAL, run};
    size_t b = run.find_first_not_of('`');
    run = b == std::string_view::npos ? std::string_view() : run.substr(b);
    run = run.substr(0, run.find_last_not_of('`') + 1);
  }
  return {keywordKind(text, run), run};
}

ScannedToken Scanner::scanNumber() {
  const std::string_view text = r_.text();
  const size_t start = r_.pos();
  size_t end = start + 1;
  while (end < text.size() && (isDigit(static_cast<uint8_t>(text[end])) || text[end] == '.')) {
    ++end;
  }
  r_.advanceTo(end);  // a NUL stays: the next Scan gives EOF_
  return {Token::NUMBER, slice(text, start, end)};
}

ScannedToken Scanner::scanString() {
  // The closing quote is the next byte equal to the opening one: it is ASCII, so
  // no UTF-8 sequence (valid or not) can swallow it. Without other bytes than
  // ASCII in between, the literal is the input itself.
  const std::string_view text = r_.text();
  const size_t start = r_.pos();
  const size_t close = text.find(text[start], start + 1);
  if (close != std::string_view::npos) {
    bool ascii = true;
    for (size_t i = start + 1; i < close; ++i) {
      if (static_cast<uint8_t>(text[i]) >= 0x80) {
        ascii = false;
        break;
      }
    }
    if (ascii) {
      r_.advanceTo(close + 1);
      return {Token::STRING, slice(text, start, close + 1)};
    }
  }
  Literal lit(r_.text(), r_.pos(), scratch_);
  bool closed = readQuoted(r_, lit);
  return {closed ? Token::STRING : Token::ILLEGAL, lit.view()};
}

ScannedToken Scanner::scanOneLineComment() {
  char32_t ch = r_.read();
  if (ch != '-') {
    r_.unread();
    return {Token::MINUS, "-"};
  }
  Literal lit(r_.text(), r_.pos(), scratch_);
  for (;;) {
    ch = r_.read();
    if (ch == kEofChar || ch == '\n') break;  // the line feed (or NUL) is consumed
    lit.take(r_);
  }
  return {Token::LINE_COMMENT, lit.view()};
}

ScannedToken Scanner::scanMultiLineComment() {
  char32_t ch = r_.read();
  if (ch != '*') {
    r_.unread();
    return {Token::SLASH, "/"};
  }
  Literal lit(r_.text(), r_.pos(), scratch_);
  for (;;) {
    ch = r_.read();
    if (ch == kEofChar) break;  // end of input or NUL: the comment ends unterminated
    if (ch == '*') {
      size_t star = r_.lastStart();
      if (r_.read() == '/') break;
      r_.unread();
      lit.takeRange(star, star + 1);
      continue;
    }
    lit.take(r_);
  }
  return {Token::MULTILINE_COMMENT, lit.view()};
}

}  // namespace ombrexa::sql
