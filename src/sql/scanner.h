// SQL scanner: cuts any text into tokens, one Scan() call at a time, and never fails.
// A Utf8Reader and a Scanner belong to one thread and one text; they only view the
// text, which the caller keeps alive and unchanged for as long as they are used.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/status.h"
#include "sql/token.h"

namespace ombrexa::sql {

// The character value read at the end of the input, and for a NUL character.
inline constexpr char32_t kEofChar = 0;
// What a byte that is not part of valid UTF-8 reads as.
inline constexpr char32_t kReplacementChar = 0xFFFD;
// UTF-8 encoding of kReplacementChar.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Decodes UTF-8 one character at a time, with one character of push-back. Every byte
// that does not belong to a valid sequence reads as U+FFFD on its own.
class Utf8Reader {
 public:
  explicit Utf8Reader(std::string_view text) : text_(text) {}

  // The next character, or kEofChar at the end of the input (and for a NUL byte).
  char32_t read() {
    lastStart_ = pos_;
    lastInvalid_ = false;
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) < 0x80) {
      atEnd_ = false;
      canUnread_ = true;
      return static_cast<unsigned char>(text_[pos_++]);  // NUL reads as kEofChar
    }
    return readSlow();
  }
  // Pushes back the character read last. Does nothing when the last read hit the end
  // of the input or the character has already been pushed back.
  void unread();

  // Moves on to byte offset `pos` (not past the end) after the caller took the
  // ASCII bytes before it directly from text(). Nothing can be pushed back then.
  // (read() sets the other state afresh.)
  void advanceTo(size_t pos) {
    pos_ = pos;
    canUnread_ = false;
  }

  // True when the last read found the end of the input (not a NUL character).
  bool atEnd() const { return atEnd_; }
  // True when the last read returned U+FFFD for a bad byte.
  bool lastInvalid() const { return lastInvalid_; }
  // Byte offset where the last character read began (the text size after the end).
  size_t lastStart() const { return lastStart_; }
  // Byte offset of the next character to read.
  size_t pos() const { return pos_; }
  std::string_view text() const { return text_; }

 private:
  // The end of the input and multi-byte or bad sequences.
  char32_t readSlow();

  std::string_view text_;
  size_t pos_ = 0;
  size_t lastStart_ = 0;
  bool atEnd_ = false;
  bool lastInvalid_ = false;
  bool canUnread_ = false;
};

// Result of ScanString: the string with its quotes, and "bad string" when the input
// ended before the closing quote (the text then ends with the opening quote
// character appended as if it closed the string).
struct QuotedString {
  std::string text;
  Status status;
};

// Reads a quoted string whose opening quote is the reader's next character. There are
// no escapes: the string ends at the next occurrence of the opening quote character;
// a NUL byte is an ordinary character of the string.
QuotedString ScanString(Utf8Reader& r);

// One token: its kind and literal. The literal views either the scanned text or the
// scanner's own buffer (only after a replaced bad byte or an unterminated string); in
// both cases it stays valid until the next Scan() call, IDENT literals as long as the
// text.
struct ScannedToken {
  Token tok;
  std::string_view lit;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : r_(text) {}

  // The next token. After the end of the input every call gives EOF_ with an empty
  // literal. A NUL byte where a token would begin also gives EOF_ (and is consumed).
  ScannedToken Scan();

  // Consumes the longest run of tokens the parser copies to its output unchanged
  // (white space, identifiers that are no statement keyword and do not start with
  // a backquote, one-byte tokens other than the comma), sets `run` to their bytes,
  // which equal their literals put together, and returns the token after them as
  // Scan() would. Faster than one Scan() per token for the bulk of a statement.
  ScannedToken ScanAfterPlainRun(std::string_view& run);

 private:
  // Everything that needs the character-by-character reader.
  ScannedToken scanOther();
  ScannedToken scanWhitespace();
  ScannedToken scanIdent();
  ScannedToken scanNumber();
  ScannedToken scanString();
  ScannedToken scanOneLineComment();
  ScannedToken scanMultiLineComment();

  Utf8Reader r_;
  // Backing store for literals that differ from the input text; reused across tokens.
  std::string scratch_;
};

}  // namespace ombrexa::sql
