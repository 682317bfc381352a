// sqlKeywords: the fixed set of upper-case SQL words used to summarise statements the
// parser cannot classify. Built once on first use (thread-safe static), never changed
// afterwards; safe to query from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace ombrexa::sql {

// Number of words in the set.
inline constexpr size_t kSqlKeywordCount = 804;

// True when `word` is one of the keywords, compared byte for byte (so only the
// upper-case spelling matches).
bool isSqlKeyword(std::string_view word);

// The words in their listed order (kSqlKeywordCount entries), for tests.
const std::string_view* sqlKeywordList();

}  // namespace ombrexa::sql
