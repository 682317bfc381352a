/*
 * Tests the scanner against expected token lists. A Scanner is driven by repeated Scan() calls,
 * and each token's kind and literal are compared to a table. Other tests fix a few Token enum
 * values, check NUL handling and the EOF_ that repeats after the end, and check ScanString's text,
 * status and reader position. The last test covers Utf8Reader's one-character push-back. Each
 * literal is copied into a std::string as soon as it is scanned, because it may view the scanner's
 * reused scratch buffer, which stays valid only until the next Scan() call.
 */
#include "sql/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrexa::sql {
namespace {

// A scanned token with an owned literal, so it can be kept and compared after later Scan() calls
// reuse the scratch buffer.
struct Tok {
  Token tok;
  std::string lit;
  bool operator==(const Tok&) const = default;
};

// Lets gtest print a mismatching token as its name and quoted literal, e.g. IDENT("a").
std::ostream& operator<<(std::ostream& os, const Tok& t) {
  return os << tokenName(t.tok) << "(" << testing::PrintToString(t.lit) << ")";
}

// All tokens up to and including the first EOF_.
std::vector<Tok> scanAll(std::string_view text) {
  Scanner s(text);
  std::vector<Tok> out;
  // Every token other than EOF_ consumes at least one byte, so text.size()+1 rounds are enough to
  // reach EOF_. The bound keeps a scanner that stops advancing from looping forever.
  for (size_t guard = 0; guard <= text.size() + 1; ++guard) {
    ScannedToken t = s.Scan();
    // The copy must happen here: the next Scan() may overwrite the buffer that t.lit views.
    out.push_back({t.tok, std::string(t.lit)});
    if (t.tok == Token::EOF_) break;
  }
  return out;
}

using T = Token;
const std::string kFffd(kReplacementUtf8);

// Reordering or inserting Token enumerators changes these numbers and fails this test.
TEST(Scanner, TokenValuesAreStable) {
  EXPECT_EQ(static_cast<int>(Token::ILLEGAL), 0);
  EXPECT_EQ(static_cast<int>(Token::EOF_), 1);
  EXPECT_EQ(static_cast<int>(Token::COMMA), 7);
  EXPECT_EQ(static_cast<int>(Token::SLASH), 10);
  EXPECT_EQ(static_cast<int>(Token::LINE_COMMENT), 16);
  EXPECT_EQ(static_cast<int>(Token::SELECT), 17);
  EXPECT_EQ(static_cast<int>(Token::WHERE), 32);
}

TEST(Scanner, TokenTable) {
  struct Case {
    std::string input;
    std::vector<Tok> want;  // without the final EOF_
  };
  // Strings have no escapes, so "'it''s'" is two strings. An unterminated string gets its opening
  // quote appended and is ILLEGAL. "_" falls in the one-byte-token class, so it cannot start an
  // identifier but can continue one. A non-ASCII character is its own ILLEGAL token, and each
  // invalid byte reads as one U+FFFD.
  const std::vector<Case> cases = {
      {"", {}},
      {"SELECT\t*\nFROM",
       {{T::SELECT, "SELECT"},
        {T::WS, "\t"},
        {T::ASTERISK, "*"},
        {T::WS, "\n"},
        {T::FROM, "FROM"}}},
      {"a\r\nb", {{T::IDENT, "a"}, {T::ILLEGAL, "\r"}, {T::WS, "\n"}, {T::IDENT, "b"}}},
      {"`users`", {{T::IDENT, "users"}}},
      {"`select`", {{T::SELECT, "select"}}},
      {"`users ", {{T::ILLEGAL, "`users"}, {T::WS, " "}}},
      {"``", {{T::IDENT, ""}}},
      {"_id", {{T::ILLEGAL, "_"}, {T::IDENT, "id"}}},
      {"'it''s'", {{T::STRING, "'it'"}, {T::STRING, "'s'"}}},
      {"'abc", {{T::ILLEGAL, "'abc'"}}},
      {"12.5.1x", {{T::NUMBER, "12.5.1"}, {T::IDENT, "x"}}},
      {"a-b", {{T::IDENT, "a"}, {T::MINUS, "-"}, {T::IDENT, "b"}}},
      {"a--b\nc", {{T::IDENT, "a"}, {T::LINE_COMMENT, "b"}, {T::IDENT, "c"}}},
      {"a/b", {{T::IDENT, "a"}, {T::SLASH, "/"}, {T::IDENT, "b"}}},
      {"/* x", {{T::MULTILINE_COMMENT, " x"}}},
      {"x=1", {{T::IDENT, "x"}, {T::ILLEGAL, "="}, {T::NUMBER, "1"}}},
      // Further edges.
      {"select FrOm update delete insert into set as values begin rollback commit in union "
       "join where",
       {{T::SELECT, "select"}, {T::WS, " "},          {T::FROM, "FrOm"},
        {T::WS, " "},          {T::UPDATE, "update"}, {T::WS, " "},
        {T::DELETE, "delete"}, {T::WS, " "},          {T::INSERT, "insert"},
        {T::WS, " "},          {T::INTO, "into"},     {T::WS, " "},
        {T::SET, "set"},       {T::WS, " "},          {T::AS, "as"},
        {T::WS, " "},          {T::VALUES, "values"}, {T::WS, " "},
        {T::BEGIN, "begin"},   {T::WS, " "},          {T::ROLLBACK, "rollback"},
        {T::WS, " "},          {T::COMMIT, "commit"}, {T::WS, " "},
        {T::IN, "in"},         {T::WS, " "},          {T::UNION, "union"},
        {T::WS, " "},          {T::JOIN, "join"},     {T::WS, " "},
        {T::WHERE, "where"}}},
      {"db.t_1`x\\y", {{T::IDENT, "db.t_1`x\\y"}}},
      {"``a`b``", {{T::IDENT, "a`b"}}},
      {"`", {{T::IDENT, ""}}},
      {"selects", {{T::IDENT, "selects"}}},
      {"(),*?",
       {{T::LPAREN, "("},
        {T::RPAREN, ")"},
        {T::COMMA, ","},
        {T::ASTERISK, "*"},
        {T::QUESTIONMARK, "?"}}},
      {"\"a'b\"", {{T::STRING, "\"a'b\""}}},
      {"'a\\'", {{T::STRING, "'a\\'"}}},
      {"\"x", {{T::ILLEGAL, "\"x\""}}},
      {"'", {{T::ILLEGAL, "''"}}},
      {"/**/", {{T::MULTILINE_COMMENT, ""}}},
      {"/* a **/b", {{T::MULTILINE_COMMENT, " a *"}, {T::IDENT, "b"}}},
      {"/* a *", {{T::MULTILINE_COMMENT, " a *"}}},
      {"/", {{T::SLASH, "/"}}},
      {"-", {{T::MINUS, "-"}}},
      {"--", {{T::LINE_COMMENT, ""}}},
      {"-- x\r\n", {{T::LINE_COMMENT, " x\r"}}},
      {" \t\n x", {{T::WS, " \t\n "}, {T::IDENT, "x"}}},
      {"1.", {{T::NUMBER, "1."}}},
      {".5", {{T::ILLEGAL, "."}, {T::NUMBER, "5"}}},
      {"caf\xC3\xA9s", {{T::IDENT, "caf"}, {T::ILLEGAL, "\xC3\xA9"}, {T::IDENT, "s"}}},
      {"\xE2\x82\xAC", {{T::ILLEGAL, "\xE2\x82\xAC"}}},
      {"\xF0\x9F\x98\x80", {{T::ILLEGAL, "\xF0\x9F\x98\x80"}}},
      // Invalid UTF-8: one U+FFFD per bad byte.
      {"\xFF\xFE", {{T::ILLEGAL, kFffd}, {T::ILLEGAL, kFffd}}},
      {"\xC3", {{T::ILLEGAL, kFffd}}},
      {"\xE2\x82x", {{T::ILLEGAL, kFffd}, {T::ILLEGAL, kFffd}, {T::IDENT, "x"}}},
      {"\xC0\x80", {{T::ILLEGAL, kFffd}, {T::ILLEGAL, kFffd}}},  // overlong
      {"\xED\xA0\x80",
       {{T::ILLEGAL, kFffd}, {T::ILLEGAL, kFffd}, {T::ILLEGAL, kFffd}}},  // surrogate
      {"\xF4\x90\x80\x80",
       {{T::ILLEGAL, kFffd}, {T::ILLEGAL, kFffd}, {T::ILLEGAL, kFffd}, {T::ILLEGAL, kFffd}}},
      {"'a\xFF"
       "b'",
       {{T::STRING, "'a" + kFffd + "b'"}}},
      {"'a\xFF", {{T::ILLEGAL, "'a" + kFffd + "'"}}},
      {"/*\xFFx*/", {{T::MULTILINE_COMMENT, kFffd + "x"}}},
      {"--\xFF\ny", {{T::LINE_COMMENT, kFffd}, {T::IDENT, "y"}}},
  };
  for (const Case& c : cases) {
    std::vector<Tok> want = c.want;
    // scanAll includes the first EOF_, so it is appended to each expectation here rather than
    // written in every case.
    want.push_back({T::EOF_, ""});
    EXPECT_EQ(scanAll(c.input), want) << "input: " << testing::PrintToString(c.input);
  }
}

// After the end, the reader's position stays at the text size, so every later Scan() takes the
// end-of-input path again.
TEST(Scanner, EofRepeatsAfterTheEnd) {
  Scanner s("a");
  EXPECT_EQ(s.Scan().tok, Token::IDENT);
  for (int i = 0; i < 3; ++i) {
    ScannedToken t = s.Scan();
    EXPECT_EQ(t.tok, Token::EOF_);
    EXPECT_EQ(t.lit, "");
  }
}

// Scanning continues past an EOF_ produced by a NUL, so these cases list a fixed number of calls
// instead of stopping at the first EOF_. In "12\0x" the number leaves the NUL unread, and the next
// call turns it into EOF_. In "-\0" the NUL is pushed back after "-" and then consumed by the
// following EOF_.
TEST(Scanner, NulCharacter) {
  using namespace std::string_literals;
  struct Case {
    std::string input;
    std::vector<Tok> want;  // the tokens of successive Scan calls
  };
  const std::vector<Case> cases = {
      // Where a token would begin: EOF_, and the NUL is consumed.
      {"\0a"s, {{T::EOF_, ""}, {T::IDENT, "a"}, {T::EOF_, ""}}},
      // Inside whitespace, an identifier or a comment: ends it, is consumed.
      {" \0 "s, {{T::WS, " "}, {T::WS, " "}, {T::EOF_, ""}}},
      {"ab\0cd"s, {{T::IDENT, "ab"}, {T::IDENT, "cd"}, {T::EOF_, ""}}},
      {"`a\0`"s, {{T::ILLEGAL, "`a"}, {T::IDENT, ""}, {T::EOF_, ""}}},
      {"--x\0y"s, {{T::LINE_COMMENT, "x"}, {T::IDENT, "y"}, {T::EOF_, ""}}},
      {"/*x\0y*/"s, {{T::MULTILINE_COMMENT, "x"}, {T::IDENT, "y"}, {T::ASTERISK, "*"}}},
      {"/*x*\0y"s, {{T::MULTILINE_COMMENT, "x*"}, {T::IDENT, "y"}, {T::EOF_, ""}}},
      // After a number: ends it; the next call gives EOF_.
      {"12\0x"s, {{T::NUMBER, "12"}, {T::EOF_, ""}, {T::IDENT, "x"}}},
      // After "-" or "/": pushed back like any other character.
      {"-\0"s, {{T::MINUS, "-"}, {T::EOF_, ""}, {T::EOF_, ""}}},
      // Inside a quoted string: an ordinary character.
      {"'a\0b'"s, {{T::STRING, "'a\0b'"s}, {T::EOF_, ""}}},
      {"'a\0"s, {{T::ILLEGAL, "'a\0'"s}, {T::EOF_, ""}}},
  };
  for (const Case& c : cases) {
    Scanner s(c.input);
    std::vector<Tok> got;
    // A fixed count of calls, one per expected token, because here an EOF_ can be followed by more
    // tokens.
    for (size_t i = 0; i < c.want.size(); ++i) {
      ScannedToken t = s.Scan();
      got.push_back({t.tok, std::string(t.lit)});
    }
    EXPECT_EQ(got, c.want) << "input: " << testing::PrintToString(c.input);
  }
}

// rest counts the bytes left after ScanString. In "'a\\'b" the backslash escapes nothing, so the
// string ends at the second quote and one byte remains. Empty input reads the end at once, giving
// empty text and "bad string".
TEST(ScanString, ReadsUpToTheSameQuote) {
  struct Case {
    std::string input;
    std::string text;
    bool bad;
    size_t rest;  // bytes left unread
  };
  const std::vector<Case> cases = {
      {"'abc' x", "'abc'", false, 2}, {"\"a'b\"", "\"a'b\"", false, 0},
      {"'a\\'b", "'a\\'", false, 1},  {"'abc", "'abc'", true, 0},
      {"\"", "\"\"", true, 0},        {"", "", true, 0},
  };
  for (const Case& c : cases) {
    Utf8Reader r(c.input);
    QuotedString got = ScanString(r);
    EXPECT_EQ(got.text, c.text) << c.input;
    EXPECT_EQ(!got.status.ok(), c.bad) << c.input;
    if (c.bad) {
      EXPECT_EQ(got.status.message(), "bad string");
    }
    // This check confirms that ScanString consumes the closing quote and nothing after it.
    EXPECT_EQ(c.input.size() - r.pos(), c.rest) << c.input;
  }
}

// "\xC3\xA9" decodes through the multi-byte path to U+00E9, so pushing it back rewinds two bytes.
TEST(Utf8Reader, PushBackIsOneCharacterAndNotAfterTheEnd) {
  Utf8Reader r("a\xC3\xA9");
  EXPECT_EQ(r.read(), U'a');
  EXPECT_EQ(r.read(), U'\u00e9');
  r.unread();
  // The first unread clears the push-back flag, so this call leaves the position unchanged.
  r.unread();  // second push-back does nothing
  EXPECT_EQ(r.read(), U'\u00e9');
  EXPECT_EQ(r.read(), kEofChar);
  EXPECT_TRUE(r.atEnd());
  // A read that hits the end clears the push-back flag, so the position stays at the end.
  r.unread();  // nothing to push back after the end
  EXPECT_EQ(r.read(), kEofChar);
  EXPECT_TRUE(r.atEnd());
}

}  // namespace
}  // namespace ombrexa::sql
