#include "sql/scanner.h"

#include <array>

namespace ombrexa::sql {
namespace {

bool isWhitespace(char32_t ch) { return ch == ' ' || ch == '\t' || ch == '\n'; }
bool isLetter(char32_t ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool isDigit(char32_t ch) { return ch >= '0' && ch <= '9'; }
bool isIdentChar(char32_t ch) {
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

struct Keyword {
  std::string_view word;
  Token tok;
};
constexpr std::array<Keyword, 16> kKeywords = {{
    {"SELECT", Token::SELECT},
    {"FROM", Token::FROM},
    {"UPDATE", Token::UPDATE},
    {"DELETE", Token::DELETE},
    {"INSERT", Token::INSERT},
    {"INTO", Token::INTO},
    {"SET", Token::SET},
    {"AS", Token::AS},
    {"VALUES", Token::VALUES},
    {"BEGIN", Token::BEGIN},
    {"ROLLBACK", Token::ROLLBACK},
    {"COMMIT", Token::COMMIT},
    {"IN", Token::IN},
    {"UNION", Token::UNION},
    {"JOIN", Token::JOIN},
    {"WHERE", Token::WHERE},
}};

// Equal after ASCII upper-casing of `s` (`upper` is already upper case).
bool equalsUpper(std::string_view s, std::string_view upper) {
  if (s.size() != upper.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

Token keywordKind(std::string_view word) {
  if (word.size() < 2 || word.size() > 8) return Token::IDENT;
  for (const Keyword& k : kKeywords) {
    if (equalsUpper(word, k.word)) return k.tok;
  }
  return Token::IDENT;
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
  char32_t ch = r_.read();
  if (isWhitespace(ch)) {
    r_.unread();
    return scanWhitespace();
  }
  if (isLetter(ch) || ch == '`') {
    r_.unread();
    return scanIdent();
  }
  if (isDigit(ch)) return scanNumber();
  if (ch == '/') return scanMultiLineComment();
  if (ch == '-') return scanOneLineComment();
  if (ch == kEofChar) return {Token::EOF_, {}};
  if (ch == '\'' || ch == '"') {
    r_.unread();
    return scanString();
  }
  std::string_view one = r_.text().substr(r_.lastStart(), r_.pos() - r_.lastStart());
  switch (ch) {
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
      break;
  }
  return {Token::ILLEGAL, r_.lastInvalid() ? kReplacementUtf8 : one};
}

ScannedToken Scanner::scanWhitespace() {
  size_t start = r_.pos();
  r_.read();
  size_t end = r_.pos();
  for (;;) {
    char32_t ch = r_.read();
    if (ch == kEofChar) break;  // a NUL ends the run and is consumed
    if (!isWhitespace(ch)) {
      r_.unread();
      break;
    }
    end = r_.pos();
  }
  return {Token::WS, r_.text().substr(start, end - start)};
}

ScannedToken Scanner::scanIdent() {
  size_t start = r_.pos();
  char32_t first = r_.read();
  size_t end = r_.pos();
  for (;;) {
    char32_t ch = r_.read();
    if (ch == kEofChar) break;  // a NUL ends the identifier and is consumed
    if (!isIdentChar(ch)) {
      r_.unread();
      break;
    }
    end = r_.pos();
  }
  std::string_view run = r_.text().substr(start, end - start);
  if (first == '`') {
    if (run.back() != '`') return {Token::ILLEGAL, run};
    size_t b = run.find_first_not_of('`');
    run = b == std::string_view::npos ? std::string_view() : run.substr(b);
    run = run.substr(0, run.find_last_not_of('`') + 1);
  }
  return {keywordKind(run), run};
}

ScannedToken Scanner::scanNumber() {
  size_t start = r_.lastStart();
  size_t end = r_.pos();
  for (;;) {
    char32_t ch = r_.read();
    if (!isDigit(ch) && ch != '.') {
      r_.unread();  // a NUL is pushed back: the next Scan gives EOF_
      break;
    }
    end = r_.pos();
  }
  return {Token::NUMBER, r_.text().substr(start, end - start)};
}

ScannedToken Scanner::scanString() {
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
