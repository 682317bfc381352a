/*
 * Pins the exact JSON text of aggregatedErrorJson and aggregatedErrorMapJson. It covers member
 * order, escaping of <, > and &, null for an absent trace and annotations, omitted empty service
 * and fingerprint, and ascending keys in both the ops object and the map.
 */
#include "errors/aggregated_error.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrexa {
namespace {

AggregatedError sample() {
  AggregatedError a;
  a.Error.Source = "/app/a.php:3";
  a.Error.File = "/app/a.php";
  a.Error.Line = 3;
  a.Error.Type = "E<x>";
  ErrorTraceLine f;
  f.Function = "...";
  f.File = "/app/a.php";
  f.Line = 3;
  f.Code = "\n$a = \"...\";";
  a.Error.Trace = std::vector<ErrorTraceLine>{f};
  a.Error.Message = "boom & bust";
  a.Error.Fingerprint = "1_ab";
  // "b" is inserted before "a", yet the expected text lists "a" first because std::map orders its
  // keys.
  a.Operations = {{"b", 1}, {"a", 2}};
  a.Occurances = 3;
  a.Service = "web";
  return a;
}

TEST(AggregatedErrorJson, WritesMembersInOrder) {
  EXPECT_EQ(aggregatedErrorJson(sample()),
            R"({"error":{"source":"/app/a.php:3","file":"/app/a.php","line":3,)"
            R"("type":"E\u003cx\u003e","trace":[{"function":"...","arguments":null,)"
            R"("file":"/app/a.php","line":3,"code":"\n$a = \"...\";"}],)"
            R"("message":"boom \u0026 bust","annotations":null,"fingerprint":"1_ab"},)"
            R"("ops":{"a":2,"b":1},"num":3,"service":"web"})");
}

TEST(AggregatedErrorJson, EmptyAndNumericForms) {
  AggregatedError a;
  // A numeric type is written as a bare number, not as a string.
  a.Error.Type = 8;
  // No service, no fingerprint, absent trace, no operations yet.
  EXPECT_EQ(aggregatedErrorJson(a),
            R"({"error":{"source":"","file":"","line":0,"type":8,"trace":null,)"
            R"("message":"","annotations":null},"ops":{},"num":0})");
}

TEST(AggregatedErrorJson, MapKeysAscending) {
  AggregatedErrorMap m;
  m["b"].Occurances = 1;
  m["a"].Occurances = 2;
  std::string json = aggregatedErrorMapJson(m);
  EXPECT_LT(json.find("\"a\":"), json.find("\"b\":"));
  // An empty map writes {} rather than null.
  EXPECT_EQ(aggregatedErrorMapJson({}), "{}");
}

}  // namespace
}  // namespace ombrexa
