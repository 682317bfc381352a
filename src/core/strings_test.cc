#include "core/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrexa {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {" GET host\t\n", "GET host"},
      {"\xC2\xA0GET\xE3\x80\x80", "GET"},              // no-break space, ideographic space
      {"\xE2\x80\x8A x \xC2\x85", "x"},                // hair space, next line
      {"GET \xC3\xA9", "GET \xC3\xA9"},                // a letter is not trimmed
      {"\xFF GET", "\xFF GET"},                        // invalid bytes stay
      {"GET \x80", "GET \x80"},                        // ... at the end too
      {"\xC0\xA0GET\xC0\xA0", "\xC0\xA0GET\xC0\xA0"},  // an overlong space is no space
      {"\xF8\x80\xB0\x80GET", "\xF8\x80\xB0\x80GET"},  // nor is a 5-byte lead
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ombrexa
