// SQL statement summariser: classifies a statement, lists the tables it touches and
// produces an anonymised, abridged text with every literal value replaced by "?".
// It is not a SQL grammar: one pass over the tokens, accepting anything; only two
// situations around a table name are errors. A Parser serves one Parse() call on one
// thread and views the SQL text, which the caller keeps alive during that call.
//
// Usage:
//   sql::Parser p(statementText);
//   p.StopOnTable = noSpanSqlHttp;  // stop at the first table found
//   p.AvoidSkips = highLatency;     // keep full lists, subqueries and unions
//   sql::ParseResult r = p.Parse();
//   if (r.ok()) use(r.statement->Type, r.statement->Tables, r.statement->Anonymized);
//   else log(r.error.message(), r.partial);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "sql/scanner.h"
#include "sql/token.h"

namespace ombrexa::sql {

struct Statement {
  // "SELECT", "UPDATE", "DELETE", "INSERT", "BEGIN", "ROLLBACK", "COMMIT" or "OTHER".
  std::string Type;
  // Table names in the order found (a name may repeat).
  std::vector<std::string> Tables;
  // The anonymised text.
  std::string Anonymized;
};

struct ParseResult {
  // The statement; absent on error.
  std::optional<Statement> statement;
  // Ok, or one of "Expected IDENT, found \"...\"" / "Expected IDENT, found EOT".
  Status error;
  // Empty on success; on error the anonymised text produced up to the failure.
  std::string partial;

  bool ok() const { return error.ok(); }
};

class Parser {
 public:
  // `sql` must stay alive and unchanged until Parse() returns.
  explicit Parser(std::string_view sql);

  // Stop parsing as soon as the first table name has been recorded.
  bool StopOnTable = false;
  // Keep more of the text: no cutting of long lists after commas, no "(..)" for a
  // parenthesised source, no cut at UNION.
  bool AvoidSkips = false;

  // Parses the text given to the constructor. Call once.
  ParseResult Parse();

  // The leading SQL keywords of `sql` (upper-case words of the keyword set, each
  // followed by a blank), then the first other token's literal unless it is a number
  // or a string. Replaces the parser's token source by a scanner over `sql`.
  std::string ExtractKeywords(std::string_view sql);

 private:
  ScannedToken scan();
  // scan() after the run of tokens the default case of Parse() copies unchanged,
  // whose bytes go to `run` (empty when the token is one waiting to be delivered
  // again).
  ScannedToken scanAfterPlainRun(std::string_view& run);
  void unscan() { n_ = 1; }
  ScannedToken scanIgnoreWhitespace();
  void skipUntil(Token check);
  void skipParenthesis();
  void extractKeywordsInto(std::string_view sql, std::string& out);
  // stmt_.Tables, with room for a few names once the first is added.
  std::vector<std::string>& tables();
  void setType(std::string_view type);
  ParseResult fail(std::string message);

  Scanner s_;
  // The text given to the constructor.
  std::string_view input_;
  // One token of push-back: the token most recently delivered by scan(), and 1 while
  // it waits to be delivered again.
  ScannedToken buf_{Token::EOF_, {}};
  int n_ = 0;
  Statement stmt_;
  // Holds the text given to extractKeywordsInto while its scanner views it.
  std::string keywordSource_;
};

}  // namespace ombrexa::sql
