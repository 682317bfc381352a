// Token kinds of the SQL scanner, with the numeric values they have always had.
// Plain constants: usable from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace ombrexa::sql {

enum class Token : int32_t {
  ILLEGAL = 0,  // unknown character, unterminated string or backquoted identifier
  EOF_ = 1,     // end of the input (EOF is a C macro, hence the underscore)
  WS = 2,       // run of blanks, tabs and line feeds
  NUMBER = 3,
  STRING = 4,  // single- or double-quoted string
  IDENT = 5,
  ASTERISK = 6,
  COMMA = 7,
  // 8 and 9 are reserved and never produced.
  SLASH = 10,
  MINUS = 11,
  LPAREN = 12,
  RPAREN = 13,
  QUESTIONMARK = 14,
  MULTILINE_COMMENT = 15,
  LINE_COMMENT = 16,
  // Statement keywords (matched regardless of letter case).
  SELECT = 17,
  FROM = 18,
  UPDATE = 19,
  DELETE = 20,
  INSERT = 21,
  INTO = 22,
  SET = 23,
  AS = 24,
  VALUES = 25,
  BEGIN = 26,
  ROLLBACK = 27,
  COMMIT = 28,
  IN = 29,
  UNION = 30,
  JOIN = 31,
  WHERE = 32,
};

// True for the statement keywords (SELECT to WHERE, the last kinds).
constexpr bool isStatementKeyword(Token tok) { return tok >= Token::SELECT; }

// The kind's name as written above ("EOF" for Token::EOF_), for tests and debug text.
std::string_view tokenName(Token tok);

}  // namespace ombrexa::sql
