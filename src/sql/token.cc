/*
 * Maps each Token kind to its enumerator's spelling, except that EOF_ is returned as "EOF", for
 * tests and debug text. The switch has no default branch, so a kind added to the enum without a
 * case here falls through to "?".
 */
#include "sql/token.h"

namespace ombrexa::sql {

std::string_view tokenName(Token tok) {
  switch (tok) {
    case Token::ILLEGAL:
      return "ILLEGAL";
    case Token::EOF_:
      return "EOF";
    case Token::WS:
      return "WS";
    case Token::NUMBER:
      return "NUMBER";
    case Token::STRING:
      return "STRING";
    case Token::IDENT:
      return "IDENT";
    case Token::ASTERISK:
      return "ASTERISK";
    case Token::COMMA:
      return "COMMA";
    case Token::SLASH:
      return "SLASH";
    case Token::MINUS:
      return "MINUS";
    case Token::LPAREN:
      return "LPAREN";
    case Token::RPAREN:
      return "RPAREN";
    case Token::QUESTIONMARK:
      return "QUESTIONMARK";
    case Token::MULTILINE_COMMENT:
      return "MULTILINE_COMMENT";
    case Token::LINE_COMMENT:
      return "LINE_COMMENT";
    case Token::SELECT:
      return "SELECT";
    case Token::FROM:
      return "FROM";
    case Token::UPDATE:
      return "UPDATE";
    case Token::DELETE:
      return "DELETE";
    case Token::INSERT:
      return "INSERT";
    case Token::INTO:
      return "INTO";
    case Token::SET:
      return "SET";
    case Token::AS:
      return "AS";
    case Token::VALUES:
      return "VALUES";
    case Token::BEGIN:
      return "BEGIN";
    case Token::ROLLBACK:
      return "ROLLBACK";
    case Token::COMMIT:
      return "COMMIT";
    case Token::IN:
      return "IN";
    case Token::UNION:
      return "UNION";
    case Token::JOIN:
      return "JOIN";
    case Token::WHERE:
      return "WHERE";
  }
  // Reached for values that have no enumerator, such as Token(8) or Token(9), which the enum
  // leaves reserved.
  return "?";
}

}  // namespace ombrexa::sql
