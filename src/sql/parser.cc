#include "sql/parser.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "sql/keywords.h"

namespace ombrexa::sql {
namespace {

// Written in place of a cut list or a skipped parenthesised source.
constexpr std::string_view kListCut = " [..] ";
constexpr std::string_view kParenCut = "(..)";
constexpr std::string_view kRestCut = " [..]";

// Comma counts that start a cut: a select list is cut after its second comma, an
// insert column list and a SET list after their third (a cut happens when the count
// drops to 1).
constexpr int kSelectSkipCount = 3;
constexpr int kListSkipCount = 4;

// True for code points that a Go-style %q quotation escapes besides the ASCII
// controls: C1 controls, spaces other than the blank, line and paragraph separators,
// common format characters, private-use code points and noncharacters.
bool isNonPrintable(char32_t ch) {
  if (ch < 0x20 || ch == 0x7F) return true;
  if (ch < 0x80) return false;
  if (ch <= 0x9F || ch == 0xA0 || ch == 0xAD) return true;
  if (ch == 0x1680 || (ch >= 0x2000 && ch <= 0x200F) || (ch >= 0x2028 && ch <= 0x202F) ||
      (ch >= 0x205F && ch <= 0x206F) || ch == 0x3000 || ch == 0xFEFF ||
      (ch >= 0xFFF9 && ch <= 0xFFFB)) {
    return true;
  }
  if ((ch >= 0xE000 && ch <= 0xF8FF) || ch >= 0xF0000) return true;
  if ((ch >= 0xFDD0 && ch <= 0xFDEF) || (ch & 0xFFFE) == 0xFFFE) return true;
  return false;
}

// The text as a double-quoted string with double quotes, backslashes and
// non-printable characters backslash-escaped. Bad bytes never reach here: the scanner
// has replaced them; they would be escaped as \xNN all the same.
std::string quoteLiteral(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  Utf8Reader r(s);
  for (;;) {
    char32_t ch = r.read();
    if (r.atEnd()) break;
    std::string_view bytes = s.substr(r.lastStart(), r.pos() - r.lastStart());
    if (r.lastInvalid()) {
      out += "\\x";
      out.push_back(kHex[static_cast<unsigned char>(bytes[0]) >> 4]);
      out.push_back(kHex[static_cast<unsigned char>(bytes[0]) & 15]);
      continue;
    }
    switch (ch) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (!isNonPrintable(ch)) {
      out += bytes;
    } else if (ch < 0x80) {
      out += "\\x";
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    } else {
      int digits = ch < 0x10000 ? 4 : 8;
      out += digits == 4 ? "\\u" : "\\U";
      for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(kHex[(ch >> shift) & 15]);
    }
  }
  out.push_back('"');
  return out;
}

std::string_view trimChar(std::string_view s, char c) {
  size_t b = s.find_first_not_of(c);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(c) - b + 1);
}

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Appends to the anonymised text. Literals that lie next to each other in the
// input (most of a statement is copied as it stands) are gathered and appended
// as one piece; anything else flushes what was gathered first.
class TextWriter {
 public:
  TextWriter(std::string& out, std::string_view input)
      : out_(out),
        inBegin_(reinterpret_cast<uintptr_t>(input.data())),
        inEnd_(inBegin_ + input.size()) {}

  void write(std::string_view s) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(s.data());
    if (p == pendEnd_ && p != 0 && p + s.size() <= inEnd_) {
      pendEnd_ += s.size();  // continues the gathered run
      return;
    }
    start(s);
  }
  void put(char c) {
    flush();
    out_.push_back(c);
  }
  void flush() {
    if (pendEnd_ != pendBegin_) {
      out_.append(reinterpret_cast<const char*>(pendBegin_), pendEnd_ - pendBegin_);
    }
    pendBegin_ = pendEnd_ = 0;
  }
  // The text written so far, complete.
  std::string& flushed() {
    flush();
    return out_;
  }

 private:
  [[gnu::noinline]] void start(std::string_view s) {
    if (s.empty()) return;
    flush();
    const uintptr_t p = reinterpret_cast<uintptr_t>(s.data());
    if (p >= inBegin_ && p + s.size() <= inEnd_) {
      pendBegin_ = p;
      pendEnd_ = p + s.size();
    } else {
      out_.append(s);
    }
  }

  std::string& out_;
  const uintptr_t inBegin_, inEnd_;
  uintptr_t pendBegin_ = 0, pendEnd_ = 0;
};

// Output reservation: the anonymised text is rarely longer than the input plus a
// few cut markers; very long inputs grow the buffer as needed instead.
constexpr size_t kReserveSlack = 16;
constexpr size_t kMaxReserve = 64 * 1024;
// Room for table names made at the first one: most statements name a few, and
// growing the list one name at a time costs an allocation and a move per step.
constexpr size_t kTablesReserve = 4;

}  // namespace

Parser::Parser(std::string_view sql) : s_(sql), input_(sql) {
  stmt_.Anonymized.reserve(std::min(sql.size() + kReserveSlack, kMaxReserve));
}

ScannedToken Parser::scan() {
  if (n_ == 1) {
    n_ = 0;
    return buf_;
  }
  buf_ = s_.Scan();
  return buf_;
}

ScannedToken Parser::scanAfterPlainRun(std::string_view& run) {
  if (n_ == 1) {
    n_ = 0;
    run = {};
    return buf_;
  }
  buf_ = s_.ScanAfterPlainRun(run);
  return buf_;
}

ScannedToken Parser::scanIgnoreWhitespace() {
  ScannedToken t = scan();
  if (t.tok == Token::WS) t = scan();
  return t;
}

void Parser::skipUntil(Token check) {
  // A plain run holds no statement keyword and no comma, so it can be passed over
  // whole when `check` is a keyword.
  const bool skipRuns = isStatementKeyword(check);
  std::string_view run;
  for (;;) {
    ScannedToken t = skipRuns ? scanAfterPlainRun(run) : scan();
    if (t.tok == Token::EOF_) return;
    if (t.tok == check) {
      unscan();
      return;
    }
  }
}

void Parser::skipParenthesis() {
  int level = 1;
  while (level > 0) {
    Token t = scan().tok;
    if (t == Token::EOF_) return;
    if (t == Token::LPAREN) ++level;
    if (t == Token::RPAREN) --level;
  }
}

std::vector<std::string>& Parser::tables() {
  if (stmt_.Tables.capacity() == 0) stmt_.Tables.reserve(kTablesReserve);
  return stmt_.Tables;
}

void Parser::setType(std::string_view type) {
  if (stmt_.Type.empty()) stmt_.Type = type;
}

ParseResult Parser::fail(std::string message) {
  ParseResult r;
  r.error = Status::Error(std::move(message));
  r.partial = std::move(stmt_.Anonymized);
  return r;
}

ParseResult Parser::Parse() {
  std::string& out = stmt_.Anonymized;
  TextWriter w(out, input_);
  int skipCounter = 0;
  Token skipToken = Token::WHERE;
  // Every return of a statement goes through here. A statement cut short before any
  // keyword gave it a kind (a leading VALUES, or FROM with StopOnTable) is "OTHER",
  // so callers never see an empty kind.
  auto done = [this, &w] {
    w.flush();
    setType("OTHER");
    ParseResult r;
    r.statement = std::move(stmt_);
    return r;
  };
  auto failed = [this, &w](std::string message) {
    w.flush();
    return fail(std::move(message));
  };

  for (;;) {
    // Most of a statement is white space, names and punctuation that the default
    // case below copies as they stand: they come as one run before the token.
    std::string_view run;
    ScannedToken t = scanAfterPlainRun(run);
    if (!run.empty()) w.write(run);
    switch (t.tok) {
      case Token::EOF_:
        if (stmt_.Type.empty()) {
          keywordSource_ = std::move(w.flushed());
          out.clear();
          extractKeywordsInto(keywordSource_, out);
          stmt_.Type = "OTHER";
        }
        return done();

      case Token::NUMBER:
      case Token::STRING:
        w.put('?');
        break;

      case Token::MULTILINE_COMMENT:
      case Token::LINE_COMMENT:
        break;

      case Token::COMMA:
        w.write(t.lit);
        if (!AvoidSkips && skipCounter > 0) {
          --skipCounter;
          if (skipCounter == 1) {
            w.write(kListCut);
            skipUntil(skipToken);
          }
        }
        break;

      case Token::SELECT:
        setType("SELECT");
        w.write(t.lit);
        skipCounter = kSelectSkipCount;
        skipToken = Token::FROM;
        break;

      case Token::FROM:
      case Token::JOIN: {
        w.write(t.lit);
        w.put(' ');
        ScannedToken name = scanIgnoreWhitespace();
        if (name.tok == Token::IDENT || name.tok == Token::STRING) {
          std::string_view table = name.lit;
          if (name.tok == Token::STRING) table = trimChar(table, '"');
          w.write(table);
          tables().emplace_back(table);
          if (StopOnTable) return done();
        } else if (name.tok == Token::LPAREN) {
          if (AvoidSkips) {
            w.write(name.lit);
          } else {
            w.write(kParenCut);
            skipParenthesis();
          }
        } else {
          return failed("Expected IDENT, found " + quoteLiteral(name.lit));
        }
        break;
      }

      case Token::UPDATE: {
        setType("UPDATE");
        w.write(t.lit);
        w.put(' ');
        ScannedToken first = scanIgnoreWhitespace();
        if (first.tok != Token::IDENT) {
          return failed("Expected IDENT, found " + quoteLiteral(first.lit));
        }
        // Later candidates may be any token, whose literal may live in the scanner's
        // buffer, so the candidate is copied.
        std::string candidate(first.lit);
        for (;;) {
          ScannedToken next = scanIgnoreWhitespace();
          if (next.tok == Token::EOF_) return failed("Expected IDENT, found EOT");
          if (next.tok == Token::SET || next.tok == Token::COMMA || next.tok == Token::AS) {
            unscan();
            w.write(candidate);
            if (next.tok != Token::COMMA) w.put(' ');
            tables().push_back(std::move(candidate));
            if (StopOnTable) return done();
            break;
          }
          candidate.assign(scanIgnoreWhitespace().lit);
        }
        break;
      }

      case Token::DELETE:
        setType("DELETE");
        w.write(t.lit);
        w.put(' ');
        skipUntil(Token::FROM);
        break;

      case Token::INSERT: {
        setType("INSERT");
        w.write(t.lit);
        w.put(' ');
        skipUntil(Token::INTO);
        w.write(scanIgnoreWhitespace().lit);
        w.put(' ');
        std::string_view table = scanIgnoreWhitespace().lit;
        w.write(table);
        tables().emplace_back(table);
        if (StopOnTable) return done();
        skipCounter = kListSkipCount;
        skipToken = Token::VALUES;
        break;
      }

      case Token::SET:
        w.write(t.lit);
        skipCounter = kListSkipCount;
        break;

      case Token::VALUES:
        w.write(t.lit);
        w.write(kRestCut);
        return done();

      case Token::BEGIN:
      case Token::ROLLBACK:
      case Token::COMMIT:
        setType(upperAscii(t.lit));
        w.write(t.lit);
        return done();

      case Token::IN: {
        w.write(t.lit);
        ScannedToken next = scanIgnoreWhitespace();
        if (next.tok != Token::LPAREN) {
          unscan();
          break;
        }
        w.write(" (");
        if (scanIgnoreWhitespace().tok == Token::SELECT) {
          unscan();
        } else {
          w.write("[..]");
          skipUntil(Token::RPAREN);
        }
        break;
      }

      case Token::UNION:
        w.write("UNION");
        if (AvoidSkips) break;
        w.write(kRestCut);
        if (stmt_.Type.empty()) {
          w.flushed().assign("Other");
          stmt_.Type = "OTHER";
        }
        return done();

      default:  // WS, IDENT, ILLEGAL, ASTERISK, SLASH, MINUS, LPAREN, RPAREN, ...
        w.write(t.lit);
        break;
    }
  }
}

std::string Parser::ExtractKeywords(std::string_view sql) {
  std::string out;
  extractKeywordsInto(sql, out);
  return out;
}

void Parser::extractKeywordsInto(std::string_view sql, std::string& out) {
  s_ = Scanner(sql);
  n_ = 0;
  for (;;) {
    ScannedToken t = scanIgnoreWhitespace();
    if (t.tok == Token::EOF_) return;
    if (isSqlKeyword(t.lit)) {
      out += t.lit;
      out.push_back(' ');
      continue;
    }
    if (t.tok != Token::NUMBER && t.tok != Token::STRING) out += t.lit;
    return;
  }
}

}  // namespace ombrexa::sql
