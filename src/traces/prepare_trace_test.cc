/*
 * Tests prepareTrace and the URL helpers by building Profiles from small span builders, running
 * prepareTrace with an ApplicationConfig, and reading back annotations, time lists and stacks.
 * Most tests are tables looped under SCOPED_TRACE, so a failure names its case and span index.
 * Folding cases describe each resulting span by title, count of start and stop times, and "n+1"
 * mark. The quick URL split is checked against the general parser, and isInternalHost is checked
 * on its own.
 */
#include "traces/prepare_trace.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ombrexa {
namespace {

// Each built span has exactly one start and one stop, 1000 and 2000 by default. Folding three such
// spans therefore shows up as a time count of 3.
Span makeSpan(std::string name, StringMap annotations, int64_t start = 1000, int64_t stop = 2000) {
  Span span;
  span.Name = std::move(name);
  span.Annotations = std::move(annotations);
  span.Starts = std::vector<int64_t>{start};
  span.Stops = std::vector<int64_t>{stop};
  return span;
}

// Uses the span name "sql" and puts the statement under the "sql" key, which is the pair
// prepareTrace parses as SQL.
Span sqlSpan(std::string sql, int64_t start = 1000, int64_t stop = 2000) {
  return makeSpan("sql", {{"sql", std::move(sql)}}, start, stop);
}

// Sits at index 0 in most fold cases, because a span at index 0 is never a fold target (see "twin
// at position 0"). It has no annotations, so its expected title and mark are kAbsent.
Span rootSpan() { return makeSpan("php", {}, 0, 100000); }

// Returns the fallback both when the span has no annotation map and when the key is missing, so
// tests cannot tell those two cases apart.
std::string annotationOr(const Span& span, const std::string& key, const std::string& fallback) {
  if (!span.Annotations) return fallback;
  auto it = span.Annotations->find(key);
  return it == span.Annotations->end() ? fallback : it->second;
}

// A marker no real annotation holds, so comparing against it checks presence and value in one
// EXPECT_EQ.
constexpr const char* kAbsent = "<absent>";

// --- Folding -------------------------------------------------------------------

struct FoldCase {
  const char* label;
  std::vector<Span> spans;
  // Per resulting span: title (or kAbsent), number of start and stop times, "n+1" (or kAbsent).
  struct Out {
    std::string title;
    size_t starts;
    std::string mark;
    // The default copies starts, which is declared earlier, so a three-value entry expects equal
    // start and stop counts. A fourth value such as 0 overrides it for spans whose Stops was
    // reset.
    size_t stops = starts;
  };
  std::vector<Out> want;
};

// a1 to a3 differ only in their literal, so they share the title "SELECT users" and count as
// repeats. b has another table and ends a run. In the "A A A" case the first SQL span keeps all
// three time pairs and gets the mark "1"; the mark is also "1" when only two spans fold.
std::vector<FoldCase> foldCases() {
  const char* a1 = "SELECT * FROM users WHERE id = 1";
  const char* a2 = "SELECT * FROM users WHERE id = 2";
  const char* a3 = "SELECT * FROM users WHERE id = 3";
  const char* b = "SELECT * FROM orders WHERE id = 1";
  // "FROM 123" does not parse and gets the title "unknown". The "A unparsable A" case expects a2
  // to fold into a1 past it, with the unknown span kept after the target.
  const char* bad = "SELECT * FROM 123";
  return {
      {"A A A folds into the first",
       {rootSpan(), sqlSpan(a1), sqlSpan(a2), sqlSpan(a3)},
       {{kAbsent, 1, kAbsent}, {"SELECT users", 3, "1"}}},
      {"A B A does not fold",
       {rootSpan(), sqlSpan(a1), sqlSpan(b), sqlSpan(a2)},
       {{kAbsent, 1, kAbsent},
        {"SELECT users", 1, kAbsent},
        {"SELECT orders", 1, kAbsent},
        {"SELECT users", 1, kAbsent}}},
      {"A unparsable A folds",
       {rootSpan(), sqlSpan(a1), sqlSpan(bad), sqlSpan(a2)},
       {{kAbsent, 1, kAbsent}, {"SELECT users", 2, "1"}, {"unknown", 1, kAbsent}}},
      {"OTHER statements never fold",
       {rootSpan(), sqlSpan("SHOW TABLES"), sqlSpan("SHOW TABLES"), sqlSpan("SHOW TABLES")},
       {{kAbsent, 1, kAbsent},
        {"OTHER ", 1, kAbsent},
        {"OTHER ", 1, kAbsent},
        {"OTHER ", 1, kAbsent}}},
      {"twin at position 0 takes no fold",
       {sqlSpan(a1), sqlSpan(a2), sqlSpan(a3)},
       {{"SELECT users", 1, kAbsent}, {"SELECT users", 2, "1"}}},
      {"other span names do not end the run",
       {rootSpan(), sqlSpan(a1), makeSpan("doctrine.query", {{"sql", a2}}), sqlSpan(a3)},
       {{kAbsent, 1, kAbsent}, {"SELECT users", 2, "1"}, {"SELECT users", 1, kAbsent}}},
      {"repeat without times is kept and takes no folds",
       {rootSpan(), sqlSpan(a1),
        [&] {
          // With Stops reset, this repeat stays a span of its own with no stop times. It also ends
          // a1's run: the first a3 becomes a new target that the last a3 folds into.
          Span s = sqlSpan(a2);
          s.Stops.reset();
          return s;
        }(),
        sqlSpan(a3), sqlSpan(a3)},
       {{kAbsent, 1, kAbsent},
        {"SELECT users", 1, kAbsent},
        {"SELECT users", 1, kAbsent, 0},
        {"SELECT users", 2, "1"}}},
      {"remembered span with absent time lists takes the repeat's times",
       {rootSpan(),
        [&] {
          // Start and stop lists are absent here, not empty. The folded span comes out with just
          // the repeat's single pair and the mark.
          Span s = sqlSpan(b);
          s.Starts.reset();
          s.Stops.reset();
          return s;
        }(),
        sqlSpan(b)},
       {{kAbsent, 1, kAbsent}, {"SELECT orders", 1, "1"}}},
      {"http repeats with the same title and path fold",
       {rootSpan(), makeSpan("http", {{"url", "http://10.0.0.5/api?x=1"}, {"method", "GET"}}),
        makeSpan("http", {{"url", "http://10.0.0.5/api?x=2"}, {"method", "GET"}})},
       {{kAbsent, 1, kAbsent}, {"GET 10.0.0.5", 2, "1"}}},
      {"http calls to other paths do not fold",
       {rootSpan(), makeSpan("http", {{"url", "http://10.0.0.5/a"}, {"method", "GET"}}),
        makeSpan("http", {{"url", "http://10.0.0.5/b"}, {"method", "GET"}})},
       {{kAbsent, 1, kAbsent}, {"GET 10.0.0.5", 1, kAbsent}, {"GET 10.0.0.5", 1, kAbsent}}},
  };
}

// WallTime is 1000 ms, so no 1000 µs test span reaches the 20% share that keeps a statement in
// full.
TEST(PrepareTrace, FoldsOnlyDirectRepeats) {
  for (auto& c : foldCases()) {
    SCOPED_TRACE(c.label);
    Profile p;
    p.WallTime = 1000;
    p.Spans = c.spans;
    prepareTrace(p, ApplicationConfig{});
    ASSERT_TRUE(p.Spans);
    // The size is checked first so the loop never indexes past the end of the result.
    ASSERT_EQ(p.Spans->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) {
      SCOPED_TRACE(i);
      const Span& s = (*p.Spans)[i];
      EXPECT_EQ(annotationOr(s, "title", kAbsent), c.want[i].title);
      EXPECT_EQ(s.Starts ? s.Starts->size() : 0, c.want[i].starts);
      EXPECT_EQ(s.Stops ? s.Stops->size() : 0, c.want[i].stops);
      EXPECT_EQ(annotationOr(s, "n+1", kAbsent), c.want[i].mark);
    }
  }
}

// Each repeat adds its times after the target's, giving 10, 30, 50 and 20, 40, 60 in span order.
TEST(PrepareTrace, FoldAppendsFirstTimesOfTheRepeatInOrder) {
  Profile p;
  p.Spans = {rootSpan(), sqlSpan("SELECT 1 FROM t", 10, 20), sqlSpan("SELECT 2 FROM t", 30, 40),
             sqlSpan("SELECT 3 FROM t", 50, 60)};
  (*p.Spans)[2].Starts->push_back(99);  // only the first pair of a repeat is taken
  (*p.Spans)[2].Stops->push_back(99);
  prepareTrace(p, ApplicationConfig{});
  ASSERT_EQ(p.Spans->size(), 2u);
  EXPECT_EQ(*(*p.Spans)[1].Starts, (std::vector<int64_t>{10, 30, 50}));
  EXPECT_EQ(*(*p.Spans)[1].Stops, (std::vector<int64_t>{20, 40, 60}));
}

// Unlike the absent lists in the fold table, these lists are present but empty ("b": [], "e": []).
// The result holds only the repeat's 18000/18100 pair.
TEST(PrepareTrace, FoldIntoRememberedSpanWithoutTimes) {
  Profile p;
  Span first = sqlSpan("SELECT * FROM orders");
  first.Starts->clear();  // "b": [], "e": []
  first.Stops->clear();
  p.Spans = {rootSpan(), first, sqlSpan("SELECT * FROM orders", 18000, 18100)};
  prepareTrace(p, ApplicationConfig{});
  ASSERT_EQ(p.Spans->size(), 2u);
  const Span& folded = (*p.Spans)[1];
  EXPECT_EQ(*folded.Starts, (std::vector<int64_t>{18000}));
  EXPECT_EQ(*folded.Stops, (std::vector<int64_t>{18100}));
  EXPECT_EQ(annotationOr(folded, "n+1", kAbsent), "1");
}

// The target has no stack and the repeat has one; after folding, the surviving span carries the
// repeat's frame.
TEST(PrepareTrace, FoldMovesStackToTargetWithoutOne) {
  Profile p;
  Span repeat = sqlSpan("SELECT 2 FROM t");
  repeat.Stack = std::vector<Stack>{{"query", "PDO"}};
  p.Spans = {rootSpan(), sqlSpan("SELECT 1 FROM t"), repeat};
  prepareTrace(p, ApplicationConfig{});
  ASSERT_EQ(p.Spans->size(), 2u);
  ASSERT_TRUE((*p.Spans)[1].Stack);
  EXPECT_EQ((*p.Spans)[1].Stack->at(0).Function, "query");
}

// --- SQL -----------------------------------------------------------------------

TEST(PrepareTrace, SqlTitleAndTextFollowNoSpanSqlHttp) {
  // With NoSpanSqlHttp the title names only the first table, "orders", and the "sql" annotation is
  // dropped. Without it the title lists both joined tables, and the kept text has the literal 5
  // replaced by "?".
  const char* sql = "SELECT a.id FROM orders a JOIN customers c ON c.id = a.cid WHERE a.x = 5";
  struct Case {
    bool noSpanSqlHttp;
    std::string title;
    std::string sql;
  } cases[] = {
      {true, "SELECT orders", kAbsent},
      {false, "SELECT orders, customers",
       "SELECT a.id FROM orders a JOIN customers c ON c.id = a.cid WHERE a.x = ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noSpanSqlHttp);
    ApplicationConfig config;
    config.NoSpanSqlHttp = c.noSpanSqlHttp;
    Profile p;
    p.Spans = {sqlSpan(sql)};
    prepareTrace(p, config);
    ASSERT_EQ(p.Spans->size(), 1u);
    EXPECT_EQ(annotationOr((*p.Spans)[0], "title", kAbsent), c.title);
    EXPECT_EQ(annotationOr((*p.Spans)[0], "sql", kAbsent), c.sql);
  }
}

// With no tables the title is the statement type followed by a blank, "COMMIT ".
TEST(PrepareTrace, SqlWithoutTablesGetsTypeAndBlank) {
  Profile p;
  p.Spans = {sqlSpan("COMMIT")};
  prepareTrace(p, ApplicationConfig{});
  EXPECT_EQ(annotationOr((*p.Spans)[0], "title", kAbsent), "COMMIT ");
}

// Even with NoSpanSqlHttp false, a statement that fails to parse keeps no "sql" text and gets only
// the title "unknown".
TEST(PrepareTrace, UnparsableSqlBecomesUnknownWithoutText) {
  ApplicationConfig config;
  config.NoSpanSqlHttp = false;
  Profile p;
  p.Spans = {sqlSpan("SELECT * FROM 123")};
  prepareTrace(p, config);
  EXPECT_EQ(annotationOr((*p.Spans)[0], "title", kAbsent), "unknown");
  EXPECT_EQ(annotationOr((*p.Spans)[0], "sql", kAbsent), kAbsent);
}

// The first span has no annotation map at all; the second has one but no "sql" key. Both pass
// through unchanged, with no title added.
TEST(PrepareTrace, SqlSpanWithoutStatementIsLeftAlone) {
  Profile p;
  p.Spans = {makeSpan("sql", {{"other", "x"}})};
  (*p.Spans)[0].Annotations.reset();
  p.Spans->push_back(makeSpan("sql", {{"other", "x"}}));
  prepareTrace(p, ApplicationConfig{});
  ASSERT_EQ(p.Spans->size(), 2u);
  EXPECT_FALSE((*p.Spans)[0].Annotations);
  EXPECT_EQ(*(*p.Spans)[1].Annotations, (StringMap{{"other", "x"}}));
}

// WallTime is in ms and span times in µs. For "30 of 100 ms", 31000−1000 = 30000 µs = 30 ms, which
// is 30% > 20%, so the text stays full. 20999 µs counts as 20 ms, so the duration is cut to whole
// ms before the share is compared. Exactly 20% is not above the limit, so it is abridged. A wall
// time of 0, a missing stop, or a stop before the start never counts as high latency.
TEST(PrepareTrace, HighLatencyStatementsKeepTheirFullText) {
  const std::string full = "SELECT id, name, email FROM users WHERE id = ?";
  const std::string abridged = "SELECT id, name, [..] FROM users WHERE id = ?";
  struct Case {
    const char* label;
    int64_t wallTimeMs;
    int64_t start, stop;  // microseconds; stop < 0 means no stop time
    std::string want;
  } cases[] = {
      {"30 of 100 ms", 100, 1000, 31000, full},
      {"exactly 20 of 100 ms", 100, 0, 20000, abridged},
      {"20.999 ms counts as 20", 100, 0, 20999, abridged},
      {"21 of 100 ms", 100, 0, 21000, full},
      {"wall time 0", 0, 0, 90000, abridged},
      {"no stop time", 100, 0, -1, abridged},
      {"stop before start", 100, 50000, 0, abridged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ApplicationConfig config;
    config.NoSpanSqlHttp = false;
    Profile p;
    p.WallTime = c.wallTimeMs;
    Span s = sqlSpan("SELECT id, name, email FROM users WHERE id = 5", c.start, c.stop);
    // Clearing leaves an empty Stops list rather than an absent one, which is the "no stop time"
    // shape this case checks.
    if (c.stop < 0) s.Stops->clear();
    p.Spans = {s};
    prepareTrace(p, config);
    EXPECT_EQ(annotationOr((*p.Spans)[0], "sql", kAbsent), c.want);
  }
}

// INT64_MAX − INT64_MIN does not fit in int64_t. The test only requires that prepareTrace still
// completes and titles the span from its single table.
TEST(PrepareTrace, ExtremeSpanTimesDoNotOverflow) {
  ApplicationConfig config;
  Profile p;
  p.WallTime = 1;
  p.Spans = {sqlSpan("SELECT 1 FROM t", INT64_MIN, INT64_MAX)};
  prepareTrace(p, config);  // wraps like the client's own arithmetic; must not trap
  EXPECT_EQ(annotationOr((*p.Spans)[0], "title", kAbsent), "SELECT t");
}

// --- HTTP ----------------------------------------------------------------------

TEST(PrepareTrace, HttpTitlePathAndQuery) {
  // Service types map to what is kept: 0 keeps neither path nor query, 1 only the path, 2 only the
  // query, 3 both. Services are looked up by host with its port, override the internal-host rule,
  // and are ignored under NoSpanSqlHttp. A dropped path comes out as "" while a dropped query is
  // absent. The title joins method and host and is then trimmed, so " GET " gives "GET
  // example.com" with two blanks.
  struct Case {
    const char* label;
    std::string url;
    std::optional<std::string> method;
    std::optional<std::map<std::string, ServiceType>> services;
    bool noSpanSqlHttp;
    std::string title, path, query;
  } cases[] = {
      {"internal host keeps path and query", "http://10.0.0.5/api?x=1", "GET", std::nullopt, true,
       "GET 10.0.0.5", "/api", "x=1"},
      {"outside host keeps neither", "https://example.com/api?x=1", "GET", std::nullopt, true,
       "GET example.com", "", kAbsent},
      {"service type 2 keeps only the query", "https://example.com/api?x=1", "POST",
       std::map<std::string, ServiceType>{{"example.com", 2}}, false, "POST example.com", "",
       "x=1"},
      {"service type 1 keeps only the path", "https://example.com/api?x=1", "GET",
       std::map<std::string, ServiceType>{{"example.com", 1}}, false, "GET example.com", "/api",
       kAbsent},
      {"services ignored with NoSpanSqlHttp", "https://example.com/api?x=1", "GET",
       std::map<std::string, ServiceType>{{"example.com", 3}}, true, "GET example.com", "",
       kAbsent},
      {"service key includes the port", "https://api.example.com:8443/v1?k", "GET",
       std::map<std::string, ServiceType>{{"api.example.com:8443", 3}}, false,
       "GET api.example.com:8443", "/v1", "k"},
      {"service entry wins over the internal rule", "http://10.0.0.5/api?x=1", "GET",
       std::map<std::string, ServiceType>{{"10.0.0.5", 0}}, false, "GET 10.0.0.5", "", kAbsent},
      {"internal rule applies to hosts not listed", "http://10.0.0.5/api?x=1", "GET",
       std::map<std::string, ServiceType>{{"example.com", 0}}, false, "GET 10.0.0.5", "/api",
       "x=1"},
      {"suffix .local", "http://db.local/a?b=1", "GET", std::nullopt, true, "GET db.local", "/a",
       "b=1"},
      {"suffix .consul", "http://svc.consul/a", "GET", std::nullopt, true, "GET svc.consul", "/a",
       ""},
      {"port defeats the suffix test", "http://db.local:8080/a?b=1", "GET", std::nullopt, true,
       "GET db.local:8080", "", kAbsent},
      {"prefix with port", "http://127.0.0.1:8080/a?b=1", "GET", std::nullopt, true,
       "GET 127.0.0.1:8080", "/a", "b=1"},
      {"prefix 192.168.", "http://192.168.1.7/a", "GET", std::nullopt, true, "GET 192.168.1.7",
       "/a", ""},
      {"path decoded, query raw", "http://10.1.1.1/a%20b?q=%20x", "GET", std::nullopt, true,
       "GET 10.1.1.1", "/a b", "q=%20x"},
      {"no method: title is the host", "http://example.com/", std::nullopt, std::nullopt, true,
       "example.com", "", kAbsent},
      {"empty host leaves the method", "/relative/path", "GET", std::nullopt, true, "GET", "",
       kAbsent},
      {"outer white space is trimmed", "http://example.com/", " GET ", std::nullopt, true,
       "GET  example.com", "", kAbsent},
      // A name that begins with a dotted quad is a name, not an address and a path.
      {"dotted quad then a name", "http://10.9.9.9.evil.com/x?y=1", "GET", std::nullopt, true,
       "GET 10.9.9.9.evil.com", "/x", "y=1"},
      {"dotted quad name ending in .local", "http://1.2.3.4.svc.local/x?y=1", "GET",
       std::nullopt, true, "GET 1.2.3.4.svc.local", "/x", "y=1"},
      {"dotted quad then letters", "http://10.0.0.1a/x", "GET", std::nullopt, true,
       "GET 10.0.0.1a", "/x", ""},
      {"dotted quad name outside, with user and port", "http://u:p@1.2.3.4.example.com:8080/p?q",
       "GET", std::nullopt, true, "GET 1.2.3.4.example.com:8080", "", kAbsent},
      {"dotted quad name in Services", "http://1.2.3.4.example.com/p?q", "GET",
       std::map<std::string, ServiceType>{{"1.2.3.4.example.com", 3}}, false,
       "GET 1.2.3.4.example.com", "/p", "q"},
      {"address alone", "http://10.0.0.1", "GET", std::nullopt, true, "GET 10.0.0.1", "", ""},
      {"address with port and query", "http://10.0.0.1:81?x", "GET", std::nullopt, true,
       "GET 10.0.0.1:81", "", "x"},
  };
  // The method annotation is set only when a case gives one, which exercises the host-only title.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ApplicationConfig config;
    config.NoSpanSqlHttp = c.noSpanSqlHttp;
    config.Services = c.services;
    StringMap annotations{{"url", c.url}};
    if (c.method) annotations["method"] = *c.method;
    Profile p;
    p.Spans = {makeSpan("http", annotations)};
    prepareTrace(p, config);
    const Span& s = (*p.Spans)[0];
    // The raw URL is removed in every case, whatever is kept of its path and query.
    EXPECT_EQ(annotationOr(s, "url", kAbsent), kAbsent);
    EXPECT_EQ(annotationOr(s, "title", kAbsent), c.title);
    EXPECT_EQ(annotationOr(s, "path", kAbsent), c.path);
    EXPECT_EQ(annotationOr(s, "query", kAbsent), c.query);
    // The method annotation keeps its untrimmed text; only the title is trimmed.
    EXPECT_EQ(annotationOr(s, "method", kAbsent), c.method.value_or(kAbsent));
  }
}

// The quick split of plain URLs gives exactly what the general parser gives, and
// leaves everything else to it.
TEST(SplitUrl, QuickRoadAgreesWithTheParser) {
  // Cases marked false exercise the quick road's refusals: an empty or non-digit port, an empty
  // host, user info, brackets, percent escapes, fragments, relative or non-"//" URLs, a scheme
  // starting with a digit, and a space in the host.
  struct Case {
    const char* url;
    bool quick;  // taken by the quick road
  } cases[] = {
      {"https://api.example.com/v1/items/0?token=s3cret&page=10", true},
      {"http://10.0.0.5/api?x=1", true},
      {"http://10.9.9.9.evil.com/x?y=1", true},
      {"http://10.0.0.1a/x", true},
      {"http://db.local:8080/a?b=1", true},
      {"HTTP://Example.COM", true},
      {"http://example.com?", true},
      {"http://example.com/a?b?c/d:e", true},
      {"git+ssh://host/a/b;c,d=e", true},
      {"http://h/a//b/./../c", true},
      {"http://example.com:/x", false},
      {"http://example.com:8a/x", false},
      {"http:///x", false},
      {"http://u@example.com/", false},
      {"http://[::1]:80/", false},
      {"http://10.1.1.1/a%20b?q=%20x", false},
      {"http://example.com/#frag", false},
      {"/relative/path", false},
      {"mailto:x@example.com", false},
      {"1http://example.com/", false},
      {"http://exa mple.com/", false},
      {"http://10.0.0.1:80.evil/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    url_detail::SplitUrl quick, parsed;
    const bool tookQuick = url_detail::splitPlainUrl(c.url, quick);
    EXPECT_EQ(tookQuick, c.quick);
    const std::string error = url_detail::splitUrlWithParser(c.url, parsed);
    // Outputs are compared only when the quick road took the URL. For the others the test checks
    // just that the quick road declined, not how the parser fares.
    if (tookQuick) {
      ASSERT_EQ(error, "");
      EXPECT_EQ(quick.host, parsed.host);
      EXPECT_EQ(quick.path, parsed.path);
      EXPECT_EQ(quick.query, parsed.query);
    }
  }
}

// Each URL here leaves the span with only its method: no title, path or query. The two equal spans
// therefore have no title to match on.
TEST(PrepareTrace, UnparsableUrlLosesUrlAndGetsNoTitle) {
  for (const char* url : {"http://exa mple.com/", "http://[::1/", "%zz", "http://10.0.0.1:80.evil/x",
                          "http://10.0.0.1.ex%zz.com/"}) {
    SCOPED_TRACE(url);
    Profile p;
    p.Spans = {rootSpan(), makeSpan("http", {{"url", url}, {"method", "GET"}}),
               makeSpan("http", {{"url", url}, {"method", "GET"}})};
    prepareTrace(p, ApplicationConfig{});
    ASSERT_EQ(p.Spans->size(), 3u);  // never folded
    EXPECT_EQ(*(*p.Spans)[1].Annotations, (StringMap{{"method", "GET"}}));
  }
}

// --- Limits --------------------------------------------------------------------

TEST(PrepareTrace, OnlyTheFirstSpansKeepTheirStacks) {
  // Stacks are counted in span order, skipping spans without one. With a limit of 5, spans 0, 1,
  // 3, 4 and 5 keep theirs, and 6 and 7 lose them.
  ApplicationConfig config;
  config.MaxNumStacktraces = 5;
  Profile p;
  p.Spans.emplace();
  for (int i = 0; i < 8; i++) {
    Span s = makeSpan("php", {}, i, i + 1);
    if (i != 2) s.Stack = std::vector<Stack>{{"f", "C"}};  // span 2 has none and is not counted
    p.Spans->push_back(s);
  }
  prepareTrace(p, config);
  ASSERT_EQ(p.Spans->size(), 8u);
  const bool want[] = {true, true, false, true, true, true, false, false};
  for (size_t i = 0; i < 8; i++) {
    const Span& s = (*p.Spans)[i];
    EXPECT_EQ(s.Stack && !s.Stack->empty(), want[i]) << i;
  }
}

// "trunc_spans" goes on the first kept span and holds how many were cut: 1600−1510 = 90, and 4−3 =
// 1. At exactly the limit nothing is cut and no mark is added. A limit of 0 or below empties the
// list but leaves Spans present.
TEST(PrepareTrace, CutsSpansBeyondTheLimit) {
  struct Case {
    int64_t maxSpans;
    size_t spans;
    size_t wantSpans;
    std::string wantMark;
  } cases[] = {
      {1510, 1600, 1510, "90"}, {1510, 1510, 1510, kAbsent}, {3, 4, 3, "1"},
      {0, 5, 0, kAbsent},       {-1, 5, 0, kAbsent},  // a negative limit counts as 0
      {5, 0, 0, kAbsent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxSpans);
    ApplicationConfig config;
    config.NumMaxSpans = c.maxSpans;
    Profile p;
    p.Spans.emplace();
    for (size_t i = 0; i < c.spans; i++) {
      Span s;
      s.Name = "php";
      p.Spans->push_back(s);
    }
    prepareTrace(p, config);
    ASSERT_TRUE(p.Spans);
    ASSERT_EQ(p.Spans->size(), c.wantSpans);
    // With no span left there is nowhere for the mark, so it is checked only when spans remain.
    if (c.wantSpans > 0) {
      EXPECT_EQ(annotationOr((*p.Spans)[0], "trunc_spans", kAbsent), c.wantMark);
    }
  }
}

// The assertion accepts either an absent stack or an emptied one, since both mean no frames are
// kept.
TEST(PrepareTrace, NegativeStackLimitKeepsNoStacks) {
  ApplicationConfig config;
  config.MaxNumStacktraces = -3;
  Profile p;
  Span s = makeSpan("php", {});
  s.Stack = std::vector<Stack>{{"f", "C"}};
  p.Spans = {s};
  prepareTrace(p, config);
  EXPECT_FALSE((*p.Spans)[0].Stack && !(*p.Spans)[0].Stack->empty());
}

TEST(IsInternalHost, PrefixesAndSuffixes) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {{"127.0.0.1", true},  {"10.2.3.4", true},     {"192.168.0.1", true},
               {"a.local", true},    {"a.consul", true},     {"a.local:80", false},
               {"100.1.1.1", false}, {"192.169.0.1", false}, {"example.com", false},
               {"", false},          {"local", false},       {"x.LOCAL", false}};
  for (const auto& c : cases) EXPECT_EQ(isInternalHost(c.host), c.want) << c.host;
}

}  // namespace
}  // namespace ombrexa
