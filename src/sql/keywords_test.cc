/*
 * Checks the keyword set through its two entry points. The listed words must be 804 distinct
 * strings of upper-case letters, digits, underscores and hyphens, and each must be reported as a
 * member, with "A" first and "WRITETEXT" last. A table of cases then checks that membership is
 * exact: other spellings, trailing blanks, the empty string and near neighbours are rejected.
 */
#include "sql/keywords.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ombrexa::sql {
namespace {

TEST(SqlKeywords, HasExactly804DistinctUpperCaseWords) {
  const std::string_view* words = sqlKeywordList();
  // A set drops duplicates, so its size matching the count proves that no word in the list
  // repeats.
  std::set<std::string_view> distinct(words, words + kSqlKeywordCount);
  EXPECT_EQ(kSqlKeywordCount, 804u);
  EXPECT_EQ(distinct.size(), 804u);
  for (size_t i = 0; i < kSqlKeywordCount; ++i) {
    for (char c : words[i]) {
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
          << words[i];
    }
    EXPECT_TRUE(isSqlKeyword(words[i])) << words[i];
  }
  EXPECT_EQ(words[0], "A");
  EXPECT_EQ(words[kSqlKeywordCount - 1], "WRITETEXT");
}

TEST(SqlKeywords, MembershipIsExact) {
  struct Case {
    std::string_view word;
    bool in;
  };
  const Case cases[] = {
      {"SELECT", true},
      {"select", false},
      {"Select", false},
      {"SHOW", true},
      {"TABLES", true},
      {"VARIABLES", true},
      {"LIKE", true},
      {"CALL", true},
      {"END-EXEC", true},
      {"END", true},
      {"SQL_BIG_RESULT", true},
      {"RAID0", true},
      {"FLOAT8", true},
      {"ZONE", false},
      {"", false},
      {"SELECT ", false},
      {"PROC", true},
      {"PROCX", false},
      {"WRITETEXT", true},
      {"A", true},
      {"AA", false},
      {"BITVAR", true},
      {"BIT_LENGTH", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isSqlKeyword(c.word), c.in) << c.word;
}

}  // namespace
}  // namespace ombrexa::sql
