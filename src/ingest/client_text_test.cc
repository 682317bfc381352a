#include "ingest/client_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrexa {
namespace {

TEST(CleanOperationName, CutsQueryAndTrimsNuls) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"/cart?id=7", "/cart"},
      {"?id=7", "?id=7"},  // a leading "?" cuts nothing
      {"/a?b?c", "/a"},
      {"/a/b", "/a/b"},
      {"", ""},
      {"?", "?"},
      {"/cart\0\0"s, "/cart"},
      {"\0/cart\0"s, "/cart"},
      {"/ca\0rt"s, "/ca\0rt"s},  // NULs inside stay
      {"\0\0"s, ""},
      {"/x\0?q=1"s, "/x"},  // cut first, then trim
      {"\0?q"s, ""},        // "?" at 1 cuts to a single NUL, which is trimmed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanOperationName(c.in), c.want) << "input size " << c.in.size();
    // The in-place form agrees, on a string that already owns heap memory.
    std::string reused = c.in;
    reused.reserve(64);
    const size_t capacity = reused.capacity();
    cleanOperationNameInPlace(reused);
    EXPECT_EQ(reused, c.want) << "in place, input size " << c.in.size();
    EXPECT_EQ(reused.capacity(), capacity);
  }
}

TEST(ParseDecimalInteger, AcceptsOnlySignAndDigits) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"2097152", 2097152},
      {"+7", 7},
      {"-5", -5},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"2M", std::nullopt},
      {"2097152 ", std::nullopt},
      {" 1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1.5", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseDecimalInteger(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace ombrexa
