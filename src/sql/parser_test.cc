/*
 * Tests the statement summariser through tables of cases, each run by a fresh Parser with chosen
 * flags. A successful case compares the kind, the tables and the anonymised text, and an error
 * case compares the message and the partial text. Worked and edge cases pin down list cuts,
 * masking, table capture and keyword extraction for unclassified statements. Random and
 * megabyte-sized inputs run every flag combination and check only that results stay well-formed
 * and that the scanner reaches its end.
 */
#include "sql/parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ombrexa::sql {
namespace {

using namespace std::string_literals;

// Parser options for one case; the constants name the combinations the tables use, and Flags{true,
// true} sets both.
struct Flags {
  bool stopOnTable = false;
  bool avoidSkips = false;
};
constexpr Flags kNone{};
constexpr Flags kStop{true, false};
constexpr Flags kAvoid{false, true};

// A fresh Parser per call, since a Parser serves one Parse(); it views `sql`, which outlives the
// call here.
ParseResult parse(std::string_view sql, Flags f) {
  Parser p(sql);
  p.StopOnTable = f.stopOnTable;
  p.AvoidSkips = f.avoidSkips;
  return p.Parse();
}

struct Case {
  std::string sql;
  Flags flags;
  std::string type;
  std::vector<std::string> tables;
  std::string anonymized;
};

void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Tags every failure below with the input and the flags, since one table runs many cases.
    SCOPED_TRACE(testing::PrintToString(c.sql) + " stop=" + std::to_string(c.flags.stopOnTable) +
                 " avoid=" + std::to_string(c.flags.avoidSkips));
    ParseResult r = parse(c.sql, c.flags);
    // ASSERT_ in a void helper returns from expectCases, so a failing parse ends the rest of that
    // table instead of reading an absent statement.
    ASSERT_TRUE(r.ok()) << r.error.message();
    ASSERT_TRUE(r.statement.has_value());
    EXPECT_EQ(r.partial, "");
    EXPECT_EQ(r.statement->Type, c.type);
    EXPECT_EQ(r.statement->Tables, c.tables);
    EXPECT_EQ(r.statement->Anonymized, c.anonymized);
  }
}

TEST(Parser, WorkedExamples) {
  // The select list is cut at its second comma. The count starts at 3, the comma after id takes it
  // to 2 and the one after name to 1, so " [..] " is written and email is skipped up to FROM. With
  // StopOnTable the text ends after users; with AvoidSkips email stays.
  const std::string q1 = "SELECT id, name, email FROM users WHERE id = 5 AND name = 'bob'";
  // The parenthesised source is written as (..) and skipped, so the inner x is never recorded.
  // With AvoidSkips the parenthesis is copied and the inner FROM records x.
  const std::string sub = "SELECT * FROM (SELECT id FROM x) AS sub";
  // UNION ends the statement with " [..]" unless AvoidSkips is set; then parsing goes on and the
  // second FROM adds b.
  const std::string uni = "SELECT * FROM a UNION SELECT * FROM b";
  // Only two SET commas occur, too few for a count of 4 to reach 1, so the whole list stays. With
  // StopOnTable the text ends at "UPDATE users ", and the blank is put because SET, not a comma,
  // follows the name.
  const std::string upd = "UPDATE users SET name = 'x', age = 5 WHERE id = 7";
  // The column list count starts at 4, so the commas after a, b and c bring it to 1 and the cut
  // skips to VALUES, which writes " [..]" and ends the statement. AvoidSkips keeps the columns,
  // but VALUES still cuts.
  const std::string ins = "INSERT INTO logs (a, b, c, d, e) VALUES (1, 2, 3, 4, 5)";
  // In the UPDATE with AS only t1 is recorded: the name loop stops at AS, and t2 is copied as
  // plain text. DELETE skips to FROM and drops the t1 before it. A later COMMIT leaves the kind
  // SELECT because setType only fills an empty kind. An unclassified statement goes through
  // keyword extraction on the written text, so "show tables" yields "show".
  expectCases({
      {q1,
       kNone,
       "SELECT",
       {"users"},
       "SELECT id, name, [..] FROM users WHERE id = ? AND name = ?"},
      {q1, kStop, "SELECT", {"users"}, "SELECT id, name, [..] FROM users"},
      {q1,
       kAvoid,
       "SELECT",
       {"users"},
       "SELECT id, name, email FROM users WHERE id = ? AND name = ?"},
      {"SELECT a.id FROM orders a JOIN customers c ON c.id = a.cid WHERE a.state IN (1, 2, 3)",
       kNone,
       "SELECT",
       {"orders", "customers"},
       "SELECT a.id FROM orders a JOIN customers c ON c.id = a.cid WHERE a.state IN ([..])"},
      {"select count(*) from t where a in (select b from u)",
       kNone,
       "SELECT",
       {"t", "u"},
       "select count(*) from t where a in (select b from u)"},
      {sub, kNone, "SELECT", {}, "SELECT * FROM (..) AS sub"},
      {sub, kAvoid, "SELECT", {"x"}, "SELECT * FROM (SELECT id FROM x) AS sub"},
      {uni, kNone, "SELECT", {"a"}, "SELECT * FROM a UNION [..]"},
      {uni, kAvoid, "SELECT", {"a", "b"}, "SELECT * FROM a UNION SELECT * FROM b"},
      {upd, kNone, "UPDATE", {"users"}, "UPDATE users SET name = ?, age = ? WHERE id = ?"},
      {upd, kStop, "UPDATE", {"users"}, "UPDATE users "},
      {"UPDATE t SET a=1, b=2, c=3, d=4 WHERE id=1",
       kNone,
       "UPDATE",
       {"t"},
       "UPDATE t SET a=?, b=?, c=?, [..] WHERE id=?"},
      {"UPDATE t1 AS a, t2 SET a.x = 1", kNone, "UPDATE", {"t1"}, "UPDATE t1 AS a, t2 SET a.x = ?"},
      {"DELETE t1 FROM t1 JOIN t2 ON t1.x = t2.x WHERE t2.y = 0",
       kNone,
       "DELETE",
       {"t1", "t2"},
       "DELETE FROM t1 JOIN t2 ON t1.x = t2.x WHERE t2.y = ?"},
      {ins, kNone, "INSERT", {"logs"}, "INSERT INTO logs (a, b, c, [..] VALUES [..]"},
      {ins, kAvoid, "INSERT", {"logs"}, "INSERT INTO logs (a, b, c, d, e) VALUES [..]"},
      {"INSERT IGNORE INTO logs SET a = 1",
       kNone,
       "INSERT",
       {"logs"},
       "INSERT INTO logs SET a = ?"},
      {"SELECT 1; COMMIT", kNone, "SELECT", {}, "SELECT ?; COMMIT"},
      {"commit", kNone, "COMMIT", {}, "commit"},
      {"SHOW TABLES", kNone, "OTHER", {}, "SHOW TABLES "},
      {"show tables", kNone, "OTHER", {}, "show"},
      {"CALL proc(1)", kNone, "OTHER", {}, "CALL proc"},
      {"SHOW VARIABLES LIKE 'x'", kNone, "OTHER", {}, "SHOW VARIABLES LIKE ?"},
  });
}

// An empty or all-blank input reaches EOF with no kind, so keyword extraction runs on empty text.
// A leading UNION also finds no kind, so the text becomes "Other". In IN (1, (2), 3) the skip
// stops at the first closing parenthesis, which leaves "), ?)". In IN c the look-ahead consumes
// the blank and pushes back only c, which gives "INc".
TEST(Parser, EdgeCases) {
  // A double-quoted name loses its quotes, while a single-quoted one keeps them. A backquoted
  // keyword still acts as the keyword. INSERT x skips to the end looking for INTO, so both the
  // written word and the table are empty. With both flags set, the inner FROM records x and stops.
  // Keyword extraction keeps the ? left by masking, so 42 yields ?.
  expectCases({
      {"", kNone, "OTHER", {}, ""},
      // Text copied as it stands around pieces that are not: a replaced bad byte,
      // a non-ASCII string, vanishing comments, a backquoted name.
      {"SELECT a\xFF" "b FROM t", kNone, "SELECT", {"t"}, "SELECT a\xEF\xBF\xBD" "b FROM t"},
      {"SELECT a FROM t WHERE n = 'caf\xC3\xA9' AND m = 'x\xFF'",
       kNone,
       "SELECT",
       {"t"},
       "SELECT a FROM t WHERE n = ? AND m = ?"},
      {"SELECT a/* c\xFF */b--x\n FROM `t`", kNone, "SELECT", {"t"}, "SELECT ab FROM t"},
      {"SELECT \xC3\xA9t\xC3\xA9 FROM t", kNone, "SELECT", {"t"}, "SELECT \xC3\xA9t\xC3\xA9 FROM t"},
      {"   ", kNone, "OTHER", {}, ""},
      {"UNION SELECT a FROM t", kNone, "OTHER", {}, "Other"},
      {"SELECT a FROM t union select b FROM u",
       kNone,
       "SELECT",
       {"t"},
       "SELECT a FROM t UNION [..]"},
      {"SELECT a FROM t union select b FROM u",
       kAvoid,
       "SELECT",
       {"t", "u"},
       "SELECT a FROM t UNION select b FROM u"},
      {"SELECT a FROM t WHERE x IN (1, (2), 3)",
       kNone,
       "SELECT",
       {"t"},
       "SELECT a FROM t WHERE x IN ([..]), ?)"},
      {"SELECT a FROM t WHERE b IN c", kNone, "SELECT", {"t"}, "SELECT a FROM t WHERE b INc"},
      {"SELECT a FROM t WHERE b IN(1,2)",
       kNone,
       "SELECT",
       {"t"},
       "SELECT a FROM t WHERE b IN ([..])"},
      {"SELECT a FROM t WHERE b IN (", kNone, "SELECT", {"t"}, "SELECT a FROM t WHERE b IN ([..]"},
      {"SELECT * FROM 'users'", kNone, "SELECT", {"'users'"}, "SELECT * FROM 'users'"},
      {"SELECT * FROM \"users\"", kNone, "SELECT", {"users"}, "SELECT * FROM users"},
      {"SELECT * FROM \"my table\"", kNone, "SELECT", {"my table"}, "SELECT * FROM my table"},
      {"SELECT * FROM \"\"users\"\"", kNone, "SELECT", {""}, "SELECT * FROM users?"},
      {"SELECT * FROM `users`", kNone, "SELECT", {"users"}, "SELECT * FROM users"},
      {"SELECT * FROM `db`.`users`", kNone, "SELECT", {"db`.`users"}, "SELECT * FROM db`.`users"},
      {"SELECT * FROM\n\tusers", kNone, "SELECT", {"users"}, "SELECT * FROM users"},
      {"`select` * `from` t", kNone, "SELECT", {"t"}, "select * from t"},
      {"INSERT x", kNone, "INSERT", {""}, "INSERT  "},
      {"INSERT INTO t VALUES (1)", kStop, "INSERT", {"t"}, "INSERT INTO t"},
      // The cut after an insert column list runs to VALUES, here to the end.
      {"INSERT INTO t (a,b,c,d) SELECT a, b, c FROM u",
       kNone,
       "INSERT",
       {"t"},
       "INSERT INTO t (a,b,c, [..] "},
      // StopOnTable stops at the first table, wherever it comes from.
      {"SELECT a FROM t JOIN u ON 1", kStop, "SELECT", {"t"}, "SELECT a FROM t"},
      {"SELECT a FROM (SELECT b FROM x) y JOIN z",
       kStop,
       "SELECT",
       {"z"},
       "SELECT a FROM (..) y JOIN z"},
      {"SELECT a FROM (SELECT b FROM x) y",
       Flags{true, true},
       "SELECT",
       {"x"},
       "SELECT a FROM (SELECT b FROM x"},
      {"DELETE FROM t WHERE a = 1", kStop, "DELETE", {"t"}, "DELETE FROM t"},
      {"SHOW TABLES", kStop, "OTHER", {}, "SHOW TABLES "},
      // UPDATE variants.
      {"UPDATE t1, t2 SET t1.a = 1", kNone, "UPDATE", {"t1"}, "UPDATE t1, t2 SET t1.a = ?"},
      {"update `t` set a = 'b'", kNone, "UPDATE", {"t"}, "update t set a = ?"},
      // Statement kinds.
      {"BEGIN", kNone, "BEGIN", {}, "BEGIN"},
      {"rollback; SELECT 1", kNone, "ROLLBACK", {}, "rollback"},
      {"SELECT 1; rollback", kNone, "SELECT", {}, "SELECT ?; rollback"},
      {"DELETE FROM t WHERE a IN (SELECT b FROM u)",
       kNone,
       "DELETE",
       {"t", "u"},
       "DELETE FROM t WHERE a IN (SELECT b FROM u)"},
      // Comments vanish, a line comment with its line feed.
      {"SELECT /* hint */ a FROM t -- tail\nWHERE b = 2",
       kNone,
       "SELECT",
       {"t"},
       "SELECT  a FROM t WHERE b = ?"},
      // Literals are masked, other text copied.
      {"SELECT a FROM t WHERE b = -1.5 AND c = \"x\" AND d = ?",
       kNone,
       "SELECT",
       {"t"},
       "SELECT a FROM t WHERE b = -? AND c = ? AND d = ?"},
      {"SELECT a FROM t WHERE b = 'unterminated",
       kNone,
       "SELECT",
       {"t"},
       "SELECT a FROM t WHERE b = 'unterminated'"},
      // Keyword extraction for statements that are not classified.
      {"SET NAMES 'utf8'", kNone, "OTHER", {}, "SET NAMES ?"},
      {"SHOW FULL TABLES FROM db", kNone, "OTHER", {"db"}, "SHOW FULL TABLES FROM db"},
      {"EXPLAIN", kNone, "OTHER", {}, "EXPLAIN "},
      {"42", kNone, "OTHER", {}, "?"},
      {"TRUNCATE TABLE t", kNone, "OTHER", {}, "TRUNCATE TABLE t"},
      // A statement cut short before any kind was set still gets one.
      {"VALUES (1, 2)", kNone, "OTHER", {}, "VALUES [..]"},
      {"WITH x FROM t", kStop, "OTHER", {"t"}, "WITH x FROM t"},
  });
}

// Errors arise only where a table name is expected after FROM, JOIN or UPDATE. The partial text is
// what was written before the failure, and for UPDATE it already holds the blank after the
// keyword.
TEST(Parser, Errors) {
  struct ErrCase {
    std::string sql;
    std::string message;
    std::string partial;
  };
  const std::vector<ErrCase> cases = {
      {"SELECT * FROM 123", "Expected IDENT, found \"123\"", "SELECT * FROM "},
      {"UPDATE LOW_PRIORITY t SET a=1", "Expected IDENT, found EOT", "UPDATE "},
      {"SELECT * FROM", "Expected IDENT, found \"\"", "SELECT * FROM "},
      {"SELECT * FROM ", "Expected IDENT, found \"\"", "SELECT * FROM "},
      {"SELECT * FROM /* c */ t", "Expected IDENT, found \" c \"", "SELECT * FROM "},
      {"SELECT * FROM `from`", "Expected IDENT, found \"from\"", "SELECT * FROM "},
      {"SELECT a FROM t JOIN ;", "Expected IDENT, found \";\"", "SELECT a FROM t JOIN "},
      {"UPDATE 5 SET a = 1", "Expected IDENT, found \"5\"", "UPDATE "},
      {"UPDATE", "Expected IDENT, found \"\"", "UPDATE "},
      {"UPDATE t", "Expected IDENT, found EOT", "UPDATE "},
      {"SELECT 'a' FROM t; UPDATE (", "Expected IDENT, found \"(\"", "SELECT ? FROM t; UPDATE "},
      // Quoting of the literal.
      {"SELECT * FROM \"", "Expected IDENT, found \"\\\"\\\"\"", "SELECT * FROM "},
      {"SELECT * FROM -- a\\b\"", "Expected IDENT, found \" a\\\\b\\\"\"", "SELECT * FROM "},
      {"SELECT * FROM \r", "Expected IDENT, found \"\\r\"", "SELECT * FROM "},
      {"SELECT * FROM \x01", "Expected IDENT, found \"\\x01\"", "SELECT * FROM "},
      {"SELECT * FROM \x7f", "Expected IDENT, found \"\\x7f\"", "SELECT * FROM "},
      {"SELECT * FROM \xC3\xA9", "Expected IDENT, found \"\xC3\xA9\"", "SELECT * FROM "},
      {"SELECT * FROM \xFF", "Expected IDENT, found \"\xEF\xBF\xBD\"", "SELECT * FROM "},
      {"SELECT * FROM \xC2\x85", "Expected IDENT, found \"\\u0085\"", "SELECT * FROM "},
      {"SELECT * FROM \xE2\x80\x8B", "Expected IDENT, found \"\\u200b\"", "SELECT * FROM "},
      {"SELECT * FROM /*\t\n*/", "Expected IDENT, found \"\\t\\n\"", "SELECT * FROM "},
  };
  for (const ErrCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sql));
    ParseResult r = parse(c.sql, kNone);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.statement.has_value());
    EXPECT_EQ(r.error.message(), c.message);
    EXPECT_EQ(r.partial, c.partial);
  }
}

TEST(Parser, ExtractKeywords) {
  struct KwCase {
    std::string sql;
    std::string want;
  };
  // A keyword must be upper-case to match, and each one gains a blank. Extraction stops at the
  // first other token: a comment literal is appended, while a number or string is dropped.
  // END-EXEC scans as END followed by a separate hyphen.
  const std::vector<KwCase> cases = {
      {"", ""},
      {"SHOW TABLES", "SHOW TABLES "},
      {"show tables", "show"},
      {"CALL proc(1)", "CALL proc"},
      {"SHOW VARIABLES LIKE 'x'", "SHOW VARIABLES LIKE "},
      {"GRANT ALL ON 5", "GRANT ALL ON "},
      {"  DROP\n TABLE  x", "DROP TABLE x"},
      {"DROP /* c */ TABLE x", "DROP  c "},
      {"END-EXEC", "END -"},
  };
  for (const KwCase& c : cases) {
    // ExtractKeywords replaces the token source by a scanner over its argument, so the constructor
    // text plays no part.
    Parser p("ignored");
    EXPECT_EQ(p.ExtractKeywords(c.sql), c.want) << c.sql;
  }
}

// The s suffix builds a std::string that keeps the NUL and the bytes after it, whereas a plain
// literal would stop at the NUL.
TEST(Parser, NulCharacter) {
  expectCases({
      // Inside an identifier or whitespace a NUL only ends that token.
      {"SELECT a FROM t\0 WHERE b = 1"s, kNone, "SELECT", {"t"}, "SELECT a FROM t WHERE b = ?"},
      // Where a token would begin it ends the statement.
      {"SELECT count(*)\0 FROM t"s, kNone, "SELECT", {}, "SELECT count(*)"},
      {"SELECT 12\0 FROM t"s, kNone, "SELECT", {}, "SELECT ?"},
      // Inside a string it is part of the (masked) value.
      {"SELECT a FROM t WHERE b = 'x\0y'"s, kNone, "SELECT", {"t"}, "SELECT a FROM t WHERE b = ?"},
  });
}

// White space, names and punctuation are copied a run at a time; the run must end
// exactly where token-by-token scanning would cut, around NULs, keywords spelt in
// any case (also near the end of the text) and look-alike names.
TEST(Parser, CopiedRunsCutLikeSingleTokens) {
  // In the fromage row the second comma triggers the usual select-list cut, so in_out is skipped
  // up to FROM. A lower-case union is written as UNION because that case writes a fixed word. FROM
  // writes one blank and drops the white space after it, so a tab before FROM stays and a line
  // feed after it becomes a blank.
  expectCases({
      // A NUL right after white space or a name is consumed with it...
      {"SELECT a\0 b FROM t"s, kNone, "SELECT", {"t"}, "SELECT a b FROM t"},
      {"SELECT a \0b FROM t"s, kNone, "SELECT", {"t"}, "SELECT a b FROM t"},
      {"SELECT _x\0y FROM t"s, kNone, "SELECT", {"t"}, "SELECT _xy FROM t"},
      {"SELECT a FROM t WHERE\0 b = 1"s, kNone, "SELECT", {"t"}, "SELECT a FROM t WHERE b = ?"},
      {"SELECT a \0"s, kNone, "SELECT", {}, "SELECT a "},
      {"SHOW TABLES\0 x"s, kNone, "OTHER", {}, "SHOW TABLES x"},
      // ...after punctuation it ends the statement.
      {"SELECT a (\0b) FROM t"s, kNone, "SELECT", {}, "SELECT a ("},
      // Keywords within the last eight bytes of the text.
      {"SELECT a FROM t wHeRe b", kNone, "SELECT", {"t"}, "SELECT a FROM t wHeRe b"},
      {"SELECT a, b union", kNone, "SELECT", {}, "SELECT a, b UNION [..]"},
      {"select a from t as x join u on x.a = u.b",
       kNone,
       "SELECT",
       {"t", "u"},
       "select a from t as x join u on x.a = u.b"},
      // Names that start like keywords, or hold a backquote, are names.
      {"SELECT fromage, selected, in_out FROM t",
       kNone,
       "SELECT",
       {"t"},
       "SELECT fromage, selected, [..] FROM t"},
      {"SELECT a`b FROM t", kNone, "SELECT", {"t"}, "SELECT a`b FROM t"},
      {"SELECT a\tFROM\nt WHERE rollbacks iN (1, 2) AND `x` = ?",
       kNone,
       "SELECT",
       {"t"},
       "SELECT a\tFROM t WHERE rollbacks iN ([..]) AND x = ?"},
  });
}

// The kinds Statement lists; every successful parse must report one of them.
bool isKnownType(const std::string& t) {
  static const std::vector<std::string> kTypes = {"SELECT", "UPDATE",   "DELETE", "INSERT",
                                                  "BEGIN",  "ROLLBACK", "COMMIT", "OTHER"};
  return std::find(kTypes.begin(), kTypes.end(), t) != kTypes.end();
}

// Parses with every flag combination and checks the result is well-formed.
void parseAllWays(const std::string& sql) {
  // Bit 0 sets StopOnTable and bit 1 sets AvoidSkips, so the four values cover every combination.
  for (int flags = 0; flags < 4; ++flags) {
    ParseResult r = parse(sql, Flags{(flags & 1) != 0, (flags & 2) != 0});
    if (r.ok()) {
      ASSERT_TRUE(r.statement.has_value());
      EXPECT_TRUE(isKnownType(r.statement->Type)) << r.statement->Type;
      EXPECT_TRUE(r.partial.empty());
    } else {
      EXPECT_FALSE(r.statement.has_value());
      // rfind at position 0 can only match at the start, so this checks that the message begins
      // with the prefix.
      EXPECT_EQ(r.error.message().rfind("Expected IDENT, found ", 0), 0u) << r.error.message();
    }
  }
  // The scanner reaches the end within one call per byte (a NUL's EOF_ consumes it),
  // then keeps giving EOF_.
  Scanner s(sql);
  // One Scan per byte must reach the end, and later calls must keep returning EOF_.
  for (size_t i = 0; i < sql.size(); ++i) s.Scan();
  EXPECT_EQ(s.Scan().tok, Token::EOF_);
  EXPECT_EQ(s.Scan().tok, Token::EOF_);
}

TEST(Parser, RandomInputNeverFails) {
  // A fixed seed gives the same inputs on every run, so a failure can be replayed.
  std::mt19937 rng(20240611);
  const std::vector<std::string> pieces = {
      "SELECT ", "FROM ",   "UPDATE ", "DELETE ",   "INSERT ", "INTO ", "SET ",
      "AS ",     "VALUES ", "BEGIN ",  "ROLLBACK ", "COMMIT ", "IN ",   "UNION ",
      "JOIN ",   "WHERE ",  "(",       ")",         ",",       "*",     "?",
      "'s'",     "'",       "\"",      "`",         "`t`",     "/*",    "*/",
      "--",      "\n",      " ",       "\t",        "\r",      "12.3",  "tbl",
      "a.b",     "=",       ";",       "\0"s,       "\xFF",    "\xC3",  "\xE2\x82\xAC",
      "-",       "/",       "SHOW ",   "LIKE "};
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 3000; ++round) {
    std::string sql;
    // Up to 63 bytes or pieces. Every third round uses random bytes; the others join pieces chosen
    // to hit keyword cases, quotes, comments, NUL and bad UTF-8.
    int len = static_cast<int>(rng() % 64);
    bool binary = round % 3 == 0;
    for (int i = 0; i < len; ++i) {
      if (binary) {
        sql.push_back(static_cast<char>(byte(rng)));
      } else {
        sql += pieces[rng() % pieces.size()];
      }
    }
    SCOPED_TRACE(testing::PrintToString(sql));
    parseAllWays(sql);
    // Stopping at the first fatal failure keeps that failing input as the reported trace.
    if (HasFatalFailure()) return;
  }
}

TEST(Parser, LargeInputs) {
  const size_t kMb = 1 << 20;
  // About a megabyte of IN values. The select list is cut after name, and one skip to the closing
  // parenthesis replaces the IN list by [..], so the output stays short.
  std::string inList = "SELECT id, name, email FROM users WHERE id IN (";
  while (inList.size() < kMb) inList += "12345, ";
  inList += "1)";
  ParseResult r = parse(inList, kNone);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.statement->Anonymized, "SELECT id, name, [..] FROM users WHERE id IN ([..])");

  // The IN case does not look at AvoidSkips, so only the table list is checked here.
  r = parse(inList, kAvoid);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.statement->Tables, std::vector<std::string>{"users"});

  std::mt19937 rng(7);
  std::string binary(kMb, '\0');
  for (char& c : binary) c = static_cast<char>(rng() & 0xFF);
  // A megabyte of opening parentheses: skipParenthesis counts depth in a loop and returns at the
  // end, so the source becomes (..).
  std::string nested = "SELECT * FROM " + std::string(kMb, '(');
  std::string manyTables;
  while (manyTables.size() < kMb) manyTables += "SELECT a FROM t JOIN u ";
  // Unterminated strings, comments and backquotes, an UPDATE name loop over a megabyte, and long
  // runs of blanks or commas each drive a loop to the end of the text.
  const std::vector<std::string> inputs = {
      binary,
      "SELECT a FROM t WHERE b = '" + std::string(kMb, 'x'),
      "SELECT a FROM t /*" + std::string(kMb, 'x'),
      "SELECT a FROM t --" + std::string(kMb, 'x'),
      "UPDATE " + std::string(kMb, 'x'),
      "UPDATE t " + std::string(kMb / 2, 'x') + std::string(kMb / 2, ' '),
      "SELECT * FROM `" + std::string(kMb, 'x'),
      nested,
      manyTables,
      std::string(kMb, ' '),
      std::string(kMb, ','),
  };
  // Each input must finish under every flag combination, and any failure may only be a table-name
  // error.
  for (const std::string& sql : inputs) {
    for (int flags = 0; flags < 4; ++flags) {
      ParseResult pr = parse(sql, Flags{(flags & 1) != 0, (flags & 2) != 0});
      if (!pr.ok()) {
        EXPECT_EQ(pr.error.message().rfind("Expected IDENT, found ", 0), 0u);
      }
    }
  }
  r = parse(nested, kNone);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.statement->Anonymized, "SELECT * FROM (..)");
}

}  // namespace
}  // namespace ombrexa::sql
