/*
 * Tests chooseStrategy and the three sampling strategies only through the public interface: each
 * test offers prepared-looking traces with RecordSummary and then reads what a report would get by
 * calling PreSubmission on a fresh HeldTraces. The trace and tracking helpers build a two-span
 * trace with a call graph, variables and an SQL span, and a config whose listed operations are
 * tracked with a given WantnessFactor. The common tests run one instance of each strategy through
 * the same cases, and the per-strategy tests trace their selection rules step by step with wall
 * times. Debug lines are checked through a LogCapture created before the strategy acts, so it sees
 * every line it writes.
 */
#include "traces/sampling_strategy.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/diagnostics.h"
#include "core/testing/log_capture.h"

namespace ombrexa {
namespace {

using namespace std::chrono;

// A trace worth a summary: two spans, a call profile and variables.
Profile trace(const std::string& operation, int64_t wallTimeMs) {
  Profile p;
  p.Operation = operation;
  p.WallTime = wallTimeMs;
  // Two call-graph entries, so a test can tell a refused trace, still holding both, from a held
  // copy whose Data is empty.
  p.Data = CallGraph{{"main()", CallInfo{1, 2, 3}}, {"main()==>f", CallInfo{1, 1, 1}}};
  p.Variables = StringMap{{"php", "8.2"}};
  Span root;
  root.Name = "php";
  root.Starts = std::vector<int64_t>{0};
  root.Stops = std::vector<int64_t>{wallTimeMs * 1000};
  Span sql;
  sql.Name = "sql";
  // Preparation turns this statement into the span title "SELECT users" and drops the "sql"
  // annotation, as the preparation test checks.
  sql.Annotations = StringMap{{"sql", "SELECT * FROM users WHERE id = 5"}};
  sql.Starts = std::vector<int64_t>{10};
  sql.Stops = std::vector<int64_t>{20};
  p.Spans = std::vector<Span>{root, sql};
  return p;
}

// usesTransactions is set so that chooseStrategy would not pick KeepAll on that ground; operator[]
// creates each listed operation's entry, which is what makes it tracked.
ApplicationConfig tracking(std::initializer_list<std::pair<std::string, double>> ops,
                           int64_t keep = 2) {
  ApplicationConfig config;
  config.NumKeepTraces = keep;
  config.usesTransactions = true;
  for (const auto& [op, factor] : ops) (*config.Operations)[op].WantnessFactor = factor;
  return config;
}

// Report order matters to the tests, so these helpers keep the order of the list they are given.
std::vector<int64_t> wallTimes(const std::vector<Profile>& traces) {
  std::vector<int64_t> out;
  for (const auto& p : traces) out.push_back(p.WallTime);
  return out;
}

std::vector<std::string> operations(const std::vector<Profile>& traces) {
  std::vector<std::string> out;
  for (const auto& p : traces) out.push_back(p.Operation);
  return out;
}

// --- chooseStrategy -------------------------------------------------------------

TEST(ChooseStrategy, FirstMatchingRowDecides) {
  // The table shows that not using transactions wins over low volume, that the mere presence of
  // the prefer_least_recently_traced key selects PreferLeastRecentlyTraced even with value false,
  // and that any other key or no features at all gives PreferWantness.
  struct Case {
    bool usesTransactions, lowVolume;
    std::optional<std::map<std::string, bool>> features;
    std::string want, line;
  } cases[] = {
      {false, true, std::map<std::string, bool>{{"prefer_least_recently_traced", true}}, "KeepAll",
       "Setting application strategy to KeepAll, due to not using transactions"},
      {true, true, std::map<std::string, bool>{{"prefer_least_recently_traced", true}}, "KeepAll",
       "Setting application strategy to KeepAll, due to low request volume"},
      {true, false, std::map<std::string, bool>{{"prefer_least_recently_traced", true}},
       "PreferLeastRecentlyTraced", "Setting application strategy to PreferLeastRecentlyTraced"},
      {true, false, std::map<std::string, bool>{{"prefer_least_recently_traced", false}},
       "PreferLeastRecentlyTraced", "Setting application strategy to PreferLeastRecentlyTraced"},
      {true, false, std::map<std::string, bool>{{"groups", true}}, "PreferWantness",
       "Setting application strategy to PreferWantness"},
      {true, false, std::nullopt, "PreferWantness",
       "Setting application strategy to PreferWantness"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A capture per case, so each case must write exactly its own single line.
    LogCapture capture;
    ApplicationConfig config;
    config.usesTransactions = c.usesTransactions;
    config.LowVolume = c.lowVolume;
    config.Features = c.features;
    auto strategy = chooseStrategy(config);
    EXPECT_STREQ(strategy->name(), c.want.c_str());
    EXPECT_EQ(capture.lines(), std::vector<std::string>{c.line});
  }
}

// --- Common opening ---------------------------------------------------------------

std::vector<std::unique_ptr<SamplingStrategy>> allStrategies(int64_t keep) {
  // Only KeepAll takes the limit at construction; the other two read NumKeepTraces from the config
  // on each call.
  std::vector<std::unique_ptr<SamplingStrategy>> out;
  out.push_back(std::make_unique<KeepAll>(keep));
  out.push_back(std::make_unique<PreferWantness>());
  out.push_back(std::make_unique<PreferLeastRecentlyTraced>());
  return out;
}

TEST(SamplingStrategy, RefusalsStillCountAsReceived) {
  // Each case has one reason to refuse: fewer than kMinSummarySpans spans, realtime off, or a
  // NumKeepTraces of zero or below.
  struct Case {
    const char* label;
    int64_t keep;
    bool realtime;
    size_t spans;
  } cases[] = {
      {"single span", 2, true, 1},
      {"no spans", 2, true, 0},
      {"realtime disabled", 2, false, 2},
      {"NumKeepTraces 0", 0, true, 2},
      {"negative NumKeepTraces counts as 0", -3, true, 2},
  };
  for (const auto& c : cases) {
    for (auto& strategy : allStrategies(c.keep)) {
      SCOPED_TRACE(std::string(c.label) + " / " + strategy->name());
      ApplicationConfig config = tracking({{"op", 1.0}}, c.keep);
      config.RealtimeEnabled = c.realtime;
      HeldTraces current;
      // Three refusals must still give receivedTraces 3, since counting happens before any check.
      for (int i = 0; i < 3; i++) {
        Profile p = trace("op", 100);
        // Resizing cuts the two spans down to 1 or 0, below kMinSummarySpans.
        p.Spans->resize(c.spans);
        EXPECT_FALSE(strategy->RecordSummary(p, current, config));
      }
      EXPECT_EQ(current.receivedTraces, 3);
      HeldTraces report;
      // An empty report confirms that nothing was held despite the refusals.
      strategy->PreSubmission(report, config);
      EXPECT_TRUE(report.traces.empty());
    }
  }
}

TEST(SamplingStrategy, HeldTracesAreEmptiedAndPrepared) {
  for (auto& strategy : allStrategies(2)) {
    SCOPED_TRACE(strategy->name());
    ApplicationConfig config = tracking({{"op", 1.0}});
    HeldTraces current;
    Profile p = trace("op", 100);
    ASSERT_TRUE(strategy->RecordSummary(p, current, config));
    HeldTraces report;
    strategy->PreSubmission(report, config);
    ASSERT_EQ(report.traces.size(), 1u);
    const Profile& held = report.traces[0];
    // The held copy keeps Data and Variables present but empty, rather than absent.
    ASSERT_TRUE(held.Data && held.Variables);
    EXPECT_TRUE(held.Data->empty());
    EXPECT_TRUE(held.Variables->empty());
    // The SQL span went through preparation: title, no statement text.
    EXPECT_EQ(held.Spans->at(1).Annotations->at("title"), "SELECT users");
    EXPECT_EQ(held.Spans->at(1).Annotations->count("sql"), 0u);
  }
}

// --- KeepAll ------------------------------------------------------------------------

TEST(KeepAll, TakesTheFirstTracesAndHandsThemToEveryReport) {
  // With limit 2 the offers of 100 and 200 are held and 300 and 400 refused, yet all four are
  // counted as received.
  KeepAll strategy(2);
  ApplicationConfig config;  // no operations tracked: KeepAll does not care
  HeldTraces current;
  std::vector<bool> answers;
  for (int64_t wt : {100, 200, 300, 400}) {
    Profile p = trace("op" + std::to_string(wt), wt);
    answers.push_back(strategy.RecordSummary(p, current, config));
  }
  EXPECT_EQ(answers, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(current.receivedTraces, 4);
  // Two reports in a row get the same two traces, because PreSubmission hands out copies and
  // leaves the strategy's list as it is.
  for (int report = 0; report < 2; report++) {
    HeldTraces next;
    strategy.PreSubmission(next, config);
    EXPECT_EQ(wallTimes(next.traces), (std::vector<int64_t>{100, 200}));
  }
}

// The limit of 1 from the constructor applies, not NumKeepTraces 5, so the second offer is
// refused.
TEST(KeepAll, LimitIsFixedAtCreation) {
  KeepAll strategy(1);
  ApplicationConfig config;
  config.NumKeepTraces = 5;
  HeldTraces current;
  Profile a = trace("a", 1), b = trace("b", 2);
  EXPECT_TRUE(strategy.RecordSummary(a, current, config));
  EXPECT_FALSE(strategy.RecordSummary(b, current, config));
}

TEST(KeepAll, DebugLine) {
  LogCapture capture;
  KeepAll strategy(2);
  HeldTraces current;
  Profile p = trace("checkout", 10);
  strategy.RecordSummary(p, current, ApplicationConfig{});
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  // The count 0/2 is the one before this trace is added.
  EXPECT_EQ(lines[0], "[KeepAll]: Summarize Trace for checkout, currently 0/2 traces");
}

// --- PreferWantness ---------------------------------------------------------------

TEST(PreferWantness, SlownessBonus) {
  struct Case {
    int64_t wallTimeMs;
    double want;
  } cases[] = {{0, 0},    {499, 0},  {500, 1},   {999, 1}, {1000, 2},
               {4999, 2}, {5000, 3}, {60000, 3}, {-1, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(PreferWantness::slownessBonus(c.wallTimeMs), c.want) << c.wallTimeMs;
  }
}

// Wantness is the factor 1.0 plus the slowness bonus, with room for two: 200 gives 1.0; 1200 gives
// 3.0 and sorts first; 700 gives 2.0 and replaces 1.0; 6000 gives 4.0 and replaces 2.0; 1500 gives
// 3.0, which ties the least wanted 3.0 and is refused; 5500 gives 4.0 and replaces 3.0.
TEST(PreferWantness, WorkedExample) {
  PreferWantness strategy;
  ApplicationConfig config = tracking({{"op", 1.0}}, 2);
  HeldTraces current;
  struct Step {
    int64_t wallTimeMs;
    bool held;
    std::vector<double> after;  // wantness of the held list afterwards
  } steps[] = {
      {200, true, {1.0}},       {1200, true, {3.0, 1.0}},  {700, true, {3.0, 2.0}},
      {6000, true, {4.0, 3.0}}, {1500, false, {4.0, 3.0}},  // wantness 3.0 = least wanted
      {5500, true, {4.0, 4.0}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.wallTimeMs);
    Profile p = trace("op", s.wallTimeMs);
    EXPECT_EQ(strategy.RecordSummary(p, current, config), s.held);
    HeldTraces report;
    strategy.PreSubmission(report, config);
    std::vector<double> got;
    for (const auto& t : report.traces) got.push_back(t.Wantness);
    EXPECT_EQ(got, s.after);
  }
}

// Even a 9000 ms trace is refused when its operation is not in Operations, but it still counts as
// received.
TEST(PreferWantness, UntrackedOperationsAreRefused) {
  PreferWantness strategy;
  ApplicationConfig config = tracking({{"tracked", 1.0}});
  HeldTraces current;
  Profile p = trace("other", 9000);
  EXPECT_FALSE(strategy.RecordSummary(p, current, config));
  EXPECT_EQ(current.receivedTraces, 1);
}

TEST(PreferWantness, FactorComesFromTheOperation) {
  PreferWantness strategy;
  ApplicationConfig config = tracking({{"cheap", 0.5}, {"dear", 7.0}}, 1);
  HeldTraces current;
  // dear has wantness 7.0 + 0 and cheap 0.5 + 3; with room for one, cheap's 3.5 cannot beat 7.0.
  Profile dear = trace("dear", 100), cheap = trace("cheap", 6000);
  EXPECT_TRUE(strategy.RecordSummary(dear, current, config));
  EXPECT_FALSE(strategy.RecordSummary(cheap, current, config));  // 3.5 <= 7.0
  HeldTraces report;
  strategy.PreSubmission(report, config);
  EXPECT_EQ(operations(report.traces), std::vector<std::string>{"dear"});
}

TEST(PreferWantness, DebugLines) {
  LogCapture capture;
  PreferWantness strategy;
  // The factor 1.25 gives wantness 1.25 at 100 ms and 3.25 at 1000 ms; the least-wanted value
  // shown is the one before insertion (0.00, then 1.25), and after each insertion the whole held
  // list is logged in order.
  ApplicationConfig config = tracking({{"op", 1.25}}, 2);
  HeldTraces current;
  Profile a = trace("op", 100), b = trace("op", 1000);
  strategy.RecordSummary(a, current, config);
  strategy.RecordSummary(b, current, config);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "[PreferWantness]: Summarize Trace for op with wantness  1.25, current 0/2 traces, "
                "least wanted:  0.00",
                "Folded Spans 2 => 2, max sql length 32, summary 19, 0 stacktraces",
                "Sorted Summarize Trace 0 for op with wantness:  1.25",
                "[PreferWantness]: Summarize Trace for op with wantness  3.25, current 1/2 traces, "
                "least wanted:  1.25",
                "Folded Spans 2 => 2, max sql length 32, summary 19, 0 stacktraces",
                "Sorted Summarize Trace 0 for op with wantness:  3.25",
                "Sorted Summarize Trace 1 for op with wantness:  1.25",
            }));
}

// The report gets 600 ms (wantness 2.0) then 100 ms (1.0); the later 7000 ms trace (4.0) replaces
// 100 ms in the strategy, but the report's own list keeps both.
TEST(PreferWantness, ReportListIsNotTouchedByLaterInsertions) {
  PreferWantness strategy;
  ApplicationConfig config = tracking({{"op", 1.0}}, 2);
  HeldTraces current;
  Profile a = trace("op", 100), b = trace("op", 600);
  strategy.RecordSummary(a, current, config);
  strategy.RecordSummary(b, current, config);
  HeldTraces report;
  strategy.PreSubmission(report, config);
  Profile c = trace("op", 7000);
  ASSERT_TRUE(strategy.RecordSummary(c, current, config));
  EXPECT_EQ(wallTimes(report.traces), (std::vector<int64_t>{600, 100}));
}

// --- PreferLeastRecentlyTraced -------------------------------------------------------

std::vector<int64_t> heldWallTimes(PreferLeastRecentlyTraced& strategy,
                                   const ApplicationConfig& config) {
  HeldTraces report;
  strategy.PreSubmission(report, config);
  return wallTimes(report.traces);
}

// NumKeepTraces is 5 so that only the two-per-operation slots limit holding; each case gives the
// answers and the final slots as observed, including the refusal of equal wall times once both
// slots are full.
TEST(PreferLeastRecentlyTraced, SlotsDriftToSlowestAndFastest) {
  struct Case {
    const char* label;
    std::vector<int64_t> offers;
    std::vector<bool> held;
    std::vector<int64_t> slots;
  } cases[] = {
      {"500 100 then 700, 50, 300",
       {500, 100, 700, 50, 300},
       {true, true, true, true, false},
       {700, 50}},
      {"100 500 then 300 replaces the first", {100, 500, 300}, {true, true, true}, {300, 500}},
      {"equal wall times are refused", {200, 200, 200}, {true, true, false}, {200, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PreferLeastRecentlyTraced strategy;
    ApplicationConfig config = tracking({{"op", 1.0}}, 5);
    HeldTraces current;
    std::vector<bool> held;
    for (int64_t wt : c.offers) {
      Profile p = trace("op", wt);
      held.push_back(strategy.RecordSummary(p, current, config));
    }
    EXPECT_EQ(held, c.held);
    EXPECT_EQ(heldWallTimes(strategy, config), c.slots);
  }
}

// 61 operations are tracked and 60 of them fill kMaxTrackedOperations with one trace each; after
// that a known operation with a free slot, a new tracked one and an untracked one are all refused,
// each adding one StrategyLimitOverflows and leaving the trace unprepared.
TEST(PreferLeastRecentlyTraced, RefusesEverythingAtSixtyOperations) {
  PreferLeastRecentlyTraced strategy;
  ApplicationConfig config = tracking({}, 2);
  for (int i = 0; i < 61; i++) (*config.Operations)["op" + std::to_string(i)];
  HeldTraces current;
  for (int i = 0; i < 60; i++) {
    Profile p = trace("op" + std::to_string(i), 100);
    ASSERT_TRUE(strategy.RecordSummary(p, current, config));
  }
  const uint32_t before = debugInfo.StrategyLimitOverflows.load();
  for (const char* op : {"op0", "op60", "untracked"}) {
    SCOPED_TRACE(op);
    Profile p = trace(op, 100);
    EXPECT_FALSE(strategy.RecordSummary(p, current, config));
    EXPECT_TRUE(p.Data && p.Data->size() == 2) << "a refused trace is left as it came";
  }
  EXPECT_EQ(debugInfo.StrategyLimitOverflows.load() - before, 3u);
  // 60 held plus 3 refused.
  EXPECT_EQ(current.receivedTraces, 63);
}

// NumKeepTraces 20 exceeds the ten extras, so kMaxExtraTraces alone decides: of twelve offers the
// two fastest (10 and 50) drop out, and the rest come out slowest first.
TEST(PreferLeastRecentlyTraced, KeepsTheTenSlowestExtraTraces) {
  PreferLeastRecentlyTraced strategy;
  ApplicationConfig config = tracking({}, 20);
  HeldTraces current;
  const int64_t offers[] = {50, 700, 300, 1200, 10, 900, 400, 800, 600, 100, 500, 200};
  for (int64_t wt : offers) {
    Profile p = trace("untracked", wt);
    EXPECT_TRUE(strategy.RecordSummary(p, current, config));  // even a trace that falls out at once
  }
  EXPECT_EQ(heldWallTimes(strategy, config),
            (std::vector<int64_t>{1200, 900, 800, 700, 600, 500, 400, 300, 200, 100}));
}

// "nine" was collected an hour before "ten", so its traces come first, each operation's in slot
// order; the untracked "x" traces follow slowest first, and NumKeepTraces cuts the list from the
// end, e.g. 5 keeps only x's 900.
TEST(PreferLeastRecentlyTraced, ReportOrder) {
  const Time ten = sys_days{2024y / January / 1} + hours(10);
  const Time nine = sys_days{2024y / January / 1} + hours(9);
  struct Case {
    int64_t keep;
    std::vector<std::string> ops;
    std::vector<int64_t> wallTimes;
  } cases[] = {
      {3, {"nine", "nine", "ten"}, {91, 92, 101}},
      {6, {"nine", "nine", "ten", "ten", "x", "x"}, {91, 92, 101, 102, 900, 300}},
      {5, {"nine", "nine", "ten", "ten", "x"}, {91, 92, 101, 102, 900}},
      {1, {"nine"}, {91}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    PreferLeastRecentlyTraced strategy;
    ApplicationConfig config = tracking({{"ten", 1.0}, {"nine", 1.0}}, c.keep);
    (*config.Operations)["ten"].LastCollected = ten;
    (*config.Operations)["nine"].LastCollected = nine;
    HeldTraces current;
    // Offered so that the slots are (first, second) = (x1, x2) in arrival order.
    for (auto [op, wt] : std::vector<std::pair<std::string, int64_t>>{
             {"ten", 101}, {"x", 300}, {"nine", 91}, {"ten", 102}, {"x", 900}, {"nine", 92}}) {
      Profile p = trace(op, wt);
      ASSERT_TRUE(strategy.RecordSummary(p, current, config));
    }
    HeldTraces report;
    strategy.PreSubmission(report, config);
    EXPECT_EQ(operations(report.traces), c.ops);
    EXPECT_EQ(wallTimes(report.traces), c.wallTimes);
    // The strategy keeps what it holds: the next report is the same.
    HeldTraces again;
    strategy.PreSubmission(again, config);
    EXPECT_EQ(wallTimes(again.traces), c.wallTimes);
  }
}

TEST(PreferLeastRecentlyTraced, DebugLines) {
  LogCapture capture;
  PreferLeastRecentlyTraced strategy;
  ApplicationConfig config = tracking({{"op", 1.0}}, 2);
  (*config.Operations)["op"].LastCollected =
      sys_days{2024y / May / 6} + hours(7) + minutes(8) + seconds(9) + microseconds(500000);
  // The first line already counts op as an operation with traces while its own count is still 0;
  // "free" is untracked and goes to the extra traces.
  HeldTraces current;
  Profile a = trace("op", 10), b = trace("free", 20);
  strategy.RecordSummary(a, current, config);
  strategy.RecordSummary(b, current, config);
  EXPECT_EQ(
      capture.lines(),
      (std::vector<std::string>{
          "[PreferLeastRecentlyTraced]: Summarize Trace for op last collected at "
          "2024-05-06 07:08:09.5 +0000 UTC, current 1 operations with traces, 0 in current "
          "operation",
          "Folded Spans 2 => 2, max sql length 32, summary 19, 0 stacktraces",
          "[PreferLeastRecentlyTraced]: Summarize extra trace for non-tracked operation free, "
          "currently 1 operations with traces, 0 extra traces",
          "Folded Spans 2 => 2, max sql length 32, summary 19, 0 stacktraces",
      }));
}

}  // namespace
}  // namespace ombrexa
