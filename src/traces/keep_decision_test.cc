/*
 * Tests the keep-outright rules, the debug line and its number texts, the minute arithmetic, the
 * back-dating of new operations, and the Go-style float and time texts. Each keepProfile case
 * builds a fresh config and last-trace map around the fixed kNow, so its outcome depends only on
 * the case's own fields.
 */
#include "traces/keep_decision.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "core/testing/log_capture.h"
#include "traces/go_format.h"

namespace ombrexa {
namespace {

using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A fixed instant, so every case measures elapsed time against the same now whatever the wall
// clock says.
const Time kNow = Time{} + std::chrono::hours(24 * 365 * 54);

// Builds a profile for operation "op" with a present call map of `calls` distinct entries;
// withCalls(0) has an empty but present map, unlike Profile{}.
Profile withCalls(size_t calls) {
  Profile p;
  p.Operation = "op";
  p.Data.emplace();
  for (size_t i = 0; i < calls; i++) (*p.Data)["f" + std::to_string(i)] = CallInfo{};
  return p;
}

TEST(KeepProfile, Rules) {
  struct Case {
    const char* label;
    Profile profile;
    bool realtime;
    std::optional<int64_t> interval;        // the operation's Interval, or no entry
    std::optional<microseconds> sinceLast;  // elapsed since the entry, or no entry
    bool want;
  };
  // Copies a base profile and applies one change, so each case states only what differs.
  auto with = [](Profile p, auto change) {
    change(p);
    return p;
  };
  // Most cases reach one rule each. "just dev" fails the prefix and then fails the call count with
  // 0 entries. "negative interval" has elapsed -1 against -5, and -1 >= -5 keeps it. "clock went
  // back" has elapsed -1/60 against 0 and is not kept.
  const Case cases[] = {
      {"dev- correlation id beats every other rule",
       with(withCalls(0), [](Profile& p) { p.CorrelationId = "dev-1234"; }), false, 30, minutes(1),
       true},
      {"just dev is not special", with(withCalls(0), [](Profile& p) { p.CorrelationId = "dev"; }),
       true, 0, minutes(1), false},
      {"capital Dev- is not special",
       with(withCalls(5), [](Profile& p) { p.CorrelationId = "Dev-1"; }), true, 30, minutes(1),
       false},
      {"prefix must be at the start",
       with(withCalls(5), [](Profile& p) { p.CorrelationId = "x-dev-1"; }), true, 30, minutes(1),
       false},
      {"AlwaysKeep", with(withCalls(0), [](Profile& p) { p.AlwaysKeep = true; }), false,
       std::nullopt, std::nullopt, true},
      {"absent call profile", with(Profile{}, [](Profile& p) { p.Operation = "op"; }), true, 0,
       minutes(500), false},
      {"one call entry is never kept by interval", withCalls(1), true, 0, minutes(500), false},
      {"two call entries may be", withCalls(2), true, 0, minutes(500), true},
      {"realtime disabled", withCalls(2), false, 0, minutes(500), false},
      {"no last-trace entry", withCalls(2), true, 0, std::nullopt, false},
      {"interval passed", withCalls(40), true, 30, seconds(31 * 60 + 30), true},
      {"interval exactly reached", withCalls(40), true, 30, minutes(30), true},
      {"interval not yet reached", withCalls(40), true, 30, minutes(30) - microseconds(1), false},
      {"no settings: 120 minutes, not reached", withCalls(2), true, std::nullopt, minutes(119),
       false},
      {"no settings: 120 minutes reached", withCalls(2), true, std::nullopt, minutes(120), true},
      {"interval 0 keeps every trace", withCalls(2), true, 0, microseconds(0), true},
      {"clock went back", withCalls(2), true, 0, -seconds(1), false},
      {"negative interval", withCalls(2), true, -5, -minutes(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ApplicationConfig config;
    config.RealtimeEnabled = c.realtime;
    // Leaving the entry out makes keepProfile fall back to the 120-minute default.
    if (c.interval) (*config.Operations)["op"].Interval = *c.interval;
    std::map<std::string, Time> last;
    // Without sinceLast the map has no entry for "op", so the trace cannot be kept by interval.
    if (c.sinceLast) last["op"] = kNow - *c.sinceLast;
    EXPECT_EQ(keepProfile(c.profile, last, config, kNow), c.want);
  }
}

// With default settings the 120-minute default applies and 500 minutes passes it, yet the map must
// still hold the same single entry afterwards.
TEST(KeepProfile, ChangesNothing) {
  ApplicationConfig config;
  std::map<std::string, Time> last{{"op", kNow - minutes(500)}};
  Profile p = withCalls(3);
  ASSERT_TRUE(keepProfile(p, last, config, kNow));
  EXPECT_EQ(last.size(), 1u);
  EXPECT_EQ(last["op"], kNow - minutes(500));
}

// 31 min 30 s against interval 30 gives elapsed 31.5, and the remaining time prints as 30 - 31.5 =
// -1.5.
TEST(KeepProfile, WritesTheDebugLineOfTheWorkedExample) {
  LogCapture capture;
  ApplicationConfig config;
  (*config.Operations)["checkout"].Interval = 30;
  std::map<std::string, Time> last{{"checkout", kNow - seconds(31 * 60 + 30)}};
  Profile p = withCalls(40);
  p.Operation = "checkout";
  EXPECT_TRUE(keepProfile(p, last, config, kNow));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Operation checkout Delta 31.500000 Check 30.000000 - Next measurement in -1.500000");
}

// One call entry fails before the clock is read, so no line is written even though an entry exists
// at kNow.
TEST(KeepProfile, NoDebugLineForEarlyRules) {
  LogCapture capture;
  std::map<std::string, Time> last{{"op", kNow}};
  Profile p = withCalls(1);
  EXPECT_FALSE(keepProfile(p, last, ApplicationConfig{}, kNow));
  EXPECT_TRUE(capture.lines().empty());
}

// 1/3 rounds to 0.333333 and 5 - 1/3 to 4.666667; the last case shows an operation holding format
// directives being copied as plain text.
TEST(KeepDecisionLine, NumberTexts) {
  struct Case {
    std::string op;
    double elapsed, interval;
    std::string want;
  } cases[] = {
      {"a", 31.5, 30,
       "Operation a Delta 31.500000 Check 30.000000 - Next measurement in -1.500000"},
      {"a", 0, 120, "Operation a Delta 0.000000 Check 120.000000 - Next measurement in 120.000000"},
      {"a", -0.25, 0, "Operation a Delta -0.250000 Check 0.000000 - Next measurement in 0.250000"},
      {"a", 1.0 / 3, 5, "Operation a Delta 0.333333 Check 5.000000 - Next measurement in 4.666667"},
      {"%s %d", 1, 1,
       "Operation %s %d Delta 1.000000 Check 1.000000 - Next measurement in 0.000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(keepDecisionLine(c.op, c.elapsed, c.interval), c.want);
}

TEST(ElapsedMinutes, WholeMinutesPlusFraction) {
  // 90 s splits into 1 whole minute and 30 s, giving 1.5; reversing the times gives -1.5.
  EXPECT_DOUBLE_EQ(elapsedMinutes(kNow - seconds(90), kNow), 1.5);
  EXPECT_DOUBLE_EQ(elapsedMinutes(kNow + seconds(90), kNow), -1.5);
  EXPECT_DOUBLE_EQ(elapsedMinutes(kNow, kNow), 0);
  // One microsecond is 1/60,000,000 minute: the whole part is 0 and the remainder carries
  // everything.
  EXPECT_DOUBLE_EQ(elapsedMinutes(kNow - microseconds(1), kNow), 1.0 / 60'000'000);
}

// 500 fresh operations drawn from seed 42 must each get a back-date of whole seconds in [0, 300).
TEST(InitOperationLastProfile, BackdatesByWholeSecondsBelowFiveMinutes) {
  Random random(42);
  std::map<std::string, Time> last;
  for (int i = 0; i < 500; i++) {
    const std::string op = "op" + std::to_string(i);
    initOperationLastProfile(op, last, kNow, random);
    const auto back = kNow - last.at(op);
    EXPECT_GE(back, seconds(0));
    EXPECT_LT(back, seconds(kMaxBackdateSeconds));
    EXPECT_EQ(back % seconds(1), microseconds(0));
  }
}

// Equal seeds give equal entries. A later call for a known operation, even with the same
// generator, leaves both the entry and the map size unchanged.
TEST(InitOperationLastProfile, SameSeedSameClockAndKnownOperationsUntouched) {
  Random a(7), b(7);
  std::map<std::string, Time> first, second;
  initOperationLastProfile("op", first, kNow, a);
  initOperationLastProfile("op", second, kNow, b);
  EXPECT_EQ(first, second);
  const Time entry = first["op"];
  initOperationLastProfile("op", first, kNow + minutes(10), a);
  EXPECT_EQ(first["op"], entry);
  EXPECT_EQ(first.size(), 1u);
}

TEST(InitOperationLastProfile, DaemonGeneratorIsUsed) {
  std::map<std::string, Time> last;
  // Reseeding the daemon generator lets a second Random with the same seed reproduce the draw that
  // initOperationLastProfile takes.
  daemonRandom().seed(3);
  initOperationLastProfile("x", last);
  Random same(3);
  const int64_t draw = same.intn(kMaxBackdateSeconds);
  const auto back = std::chrono::duration_cast<seconds>(UTCNow() - last["x"]);
  // The entry was made a moment ago: now - entry is the draw, give or take a second.
  EXPECT_GE(back.count(), draw);
  EXPECT_LE(back.count(), draw + 1);
}

// 12345.68 is wider than 5 and is not cut; NaN and -Inf are right-aligned in width 5 like numbers,
// and +Inf at width 0 gets no padding.
TEST(FormatFloat, GoSpellings) {
  EXPECT_EQ(formatFloat(1.5), "1.500000");
  EXPECT_EQ(formatFloat(3.0, 5, 2), " 3.00");
  EXPECT_EQ(formatFloat(12345.678, 5, 2), "12345.68");
  EXPECT_EQ(formatFloat(std::nan(""), 5, 2), "  NaN");
  EXPECT_EQ(formatFloat(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(formatFloat(-std::numeric_limits<double>::infinity(), 5, 2), " -Inf");
}

TEST(TimeText, GoTimeString) {
  using namespace std::chrono;
  EXPECT_EQ(timeText(kZeroTime), "0001-01-01 00:00:00 +0000 UTC");
  const Time t = sys_days{2024y / March / 5} + hours(9) + minutes(7) + seconds(3);
  EXPECT_EQ(timeText(t), "2024-03-05 09:07:03 +0000 UTC");
  // 120000 µs trims to .12, while 1 µs keeps its leading zeros as .000001.
  EXPECT_EQ(timeText(t + microseconds(120000)), "2024-03-05 09:07:03.12 +0000 UTC");
  EXPECT_EQ(timeText(t + microseconds(1)), "2024-03-05 09:07:03.000001 +0000 UTC");
}

}  // namespace
}  // namespace ombrexa
