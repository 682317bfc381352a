/*
 * Tests the measurement aggregates end to end: measurements go through recordMeasurement into a
 * registry, the application's aggregates are prepared and written with JsonWriter, and the parsed
 * JSON or the raw fields are checked. The cases cover the reported figures and their rounding,
 * saturating sums and double-based maxima, and the per-application, per-service and daemon-wide
 * bounds. They also cover operation flags, service naming rules, debug logging, and whether the
 * writer's computation of pending figures matches a full prepare.
 */
#include "aggregate/aggregated_measurements.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "aggregate/registry.h"
#include "aggregate/report.h"
#include "core/self_metrics.h"
#include "core/json_writer.h"
#include "core/testing/log_capture.h"

namespace ombrexa {
namespace {

namespace json = boost::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kKey = "test-api-key";

// The defaults give a successful measurement of the default service with no memory. Every
// measurement carries the same key, so all of them land in one application.
Measurement measurement(const std::string& op, int64_t wallTime, int64_t memory = 0,
                        bool error = false, const std::string& service = "") {
  Measurement m;
  m.ApiKey = kKey;
  m.Operation = op;
  m.WallTime = wallTime;
  m.Memory = memory;
  m.Error = error;
  m.Service = service;
  return m;
}

// The output is parsed back so that tests compare JSON values rather than text.
json::value toJson(const AggregatedMeasurements& a) {
  std::string out;
  JsonWriter w(out);
  writeAggregatedMeasurements(w, a);
  return json::parse(out);
}

class RecordMeasurementTest : public ::testing::Test {
 protected:
  // Finds the test application, creating it on first use, so tests can set its configuration
  // before recording.
  Application& app() { return getApplication(kKey, apps_); }
  void setOperation(const std::string& op, int64_t flags) {
    OperationConfig c;
    c.Flags = flags;
    (*app().Config.Operations)[op] = c;
  }
  // The prepared aggregates as the backend sees them.
  json::value prepared() {
    // prepare runs both report steps, so the figures are computed before writing.
    app().Current.prepare(app());
    return toJson(app().Current);
  }

  // Debug logging is on, so the limit and service lines can be checked.
  LogCapture log_{/*debug=*/true};
  ApplicationMap apps_;
};

TEST_F(RecordMeasurementTest, OneMeasurementOf120Milliseconds) {
  recordMeasurement(measurement("op", 120, 300), apps_);
  json::value v = prepared();
  const json::value& op = v.at("services").at("web").at("operations").at("op");
  EXPECT_EQ(op.at("requests"), 1);
  EXPECT_EQ(op.at("max"), 120);
  EXPECT_EQ(op.at("impact"), 120);
  // The median comes from the histogram bucket holding 120, whose reported value is 123, while
  // wt95 is clamped to the exact max of 120.
  EXPECT_EQ(op.at("avg"), 123);
  EXPECT_EQ(op.at("wt95"), 120);
  EXPECT_EQ(op.at("mem_avg"), 300);
  EXPECT_EQ(op.at("mem_max"), 300);
  EXPECT_EQ(op.at("errors"), 0);
  EXPECT_EQ(v.at("services").at("web").at("requests"), 1);
}

TEST_F(RecordMeasurementTest, OneMeasurementOf1000Milliseconds) {
  recordMeasurement(measurement("op", 1000), apps_);
  json::value v = prepared();
  const json::value& web = v.at("services").at("web");
  // The service histogram keeps two significant figures and the operation's keeps one, as "sf"
  // shows; "v" holds the encoded counts.
  EXPECT_EQ(web.at("histogram"), json::parse(R"({"ltv":1,"htv":60000,"sf":2,"v":[-506,1]})"));
  const json::value& op = web.at("operations").at("op");
  EXPECT_EQ(op.at("histogram"), json::parse(R"({"ltv":1,"htv":60000,"sf":1,"v":[-111,1]})"));
  EXPECT_EQ(op.at("avg"), 1023);
  EXPECT_EQ(op.at("wt95"), 1000);
}

// 70000 ms lies past the histogram's upper bound of 60000. It counts in requests, impact and max,
// but the quantiles stay 0 and the snapshot has no "v".
TEST_F(RecordMeasurementTest, WallTimeBeyondTheHistogramCountsButIsNotRecorded) {
  recordMeasurement(measurement("op", 70000), apps_);
  json::value v = prepared();
  const json::value& op = v.at("services").at("web").at("operations").at("op");
  EXPECT_EQ(op.at("requests"), 1);
  EXPECT_EQ(op.at("impact"), 70000);
  EXPECT_EQ(op.at("max"), 70000);
  EXPECT_EQ(op.at("avg"), 0);
  EXPECT_EQ(op.at("wt95"), 0);
  EXPECT_EQ(op.at("histogram"), json::parse(R"({"ltv":1,"htv":60000,"sf":1})"));
  EXPECT_EQ(v.at("services").at("web").at("requests"), 1);
}

TEST_F(RecordMeasurementTest, FiguresAcrossSeveralMeasurements) {
  recordMeasurement(measurement("op", 10, 100, true), apps_);
  recordMeasurement(measurement("op", 30, 201), apps_);
  recordMeasurement(measurement("op", -5, -50, true), apps_);
  json::value v = prepared();
  const json::value& op = v.at("services").at("web").at("operations").at("op");
  EXPECT_EQ(op.at("requests"), 3);
  EXPECT_EQ(op.at("errors"), 2);
  // 10 + 30 - 5 = 35: the negative value counts in the sum though not in the histogram.
  EXPECT_EQ(op.at("impact"), 35);
  EXPECT_EQ(op.at("max"), 30);
  EXPECT_EQ(op.at("mem_max"), 201);
  EXPECT_EQ(op.at("mem_avg"), 83);  // 251 / 3, truncated
  EXPECT_EQ(op.at("avg"), 10);      // 10 and 30 recorded (not -5): target 1
  EXPECT_EQ(op.at("wt95"), 30);     // target 2
  EXPECT_EQ(v.at("services").at("web").at("errors"), 2);
}

TEST_F(RecordMeasurementTest, SumsSaturateInsteadOfWrapping) {
  // Twice INT64_MAX saturates both sums, and the maximum, which passes through 2^63 as a double,
  // saturates too.
  recordMeasurement(measurement("op", INT64_MAX, INT64_MAX), apps_);
  recordMeasurement(measurement("op", INT64_MAX, INT64_MAX), apps_);
  const AggregatedOperation& op = app().Current.Services.at("web").Operations.at("op");
  EXPECT_EQ(op.Impact, INT64_MAX);
  EXPECT_EQ(op.memorySum, INT64_MAX);
  EXPECT_EQ(op.Max, INT64_MAX);
}

TEST_F(RecordMeasurementTest, MaximaCompareAsDoublesAndTruncate) {
  struct Case {
    std::vector<int64_t> values;  // used as wall time and as memory alike
    int64_t max;
  };
  constexpr int64_t kTwoTo53 = int64_t{1} << 53;
  const Case cases[] = {
      {{10, 30, -5}, 30},
      {{-5}, 0},  // at least 0
      {{kTwoTo53 + 1}, kTwoTo53},  // the nearest double, not the value itself
      {{kTwoTo53 - 1, kTwoTo53 + 1}, kTwoTo53},
      {{INT64_MAX}, INT64_MAX},  // 2^63 as a double saturates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.back());
    // A fresh registry per case, so the maxima start again from 0.
    apps_ = ApplicationMap();
    for (int64_t v : c.values) recordMeasurement(measurement("op", v, v), apps_);
    const AggregatedOperation& op = app().Current.Services.at("web").Operations.at("op");
    EXPECT_EQ(op.Max, c.max);
    EXPECT_EQ(op.MemoryMax, c.max);
  }
}


// Fills the application's operation cap, then sends two new names and one known one.
TEST_F(RecordMeasurementTest, OperationsPerApplicationAreBounded) {
  const uint64_t dropped = selfMetrics.droppedOperationLimit.load();
  for (size_t i = 0; i < kMaxOperationsPerApplication; ++i) {
    recordMeasurement(measurement("op" + std::to_string(i), 5), apps_);
  }
  recordMeasurement(measurement("one-too-many", 5), apps_);
  recordMeasurement(measurement("one-more", 5), apps_);
  recordMeasurement(measurement("op0", 5), apps_);  // a known operation is still counted
  const AggregatedService& web = app().Current.Services.at("web");
  EXPECT_EQ(web.Operations.size(), kMaxOperationsPerApplication);
  EXPECT_EQ(web.Operations.count("one-too-many"), 0u);
  EXPECT_EQ(web.Operations.at("op0").Count, 2);
  EXPECT_EQ(app().LastProfiles.count("one-too-many"), 0u);  // no trace clock either
  // Only the two new names count as drops; the measurement of the known operation does not.
  EXPECT_EQ(selfMetrics.droppedOperationLimit.load() - dropped, 2u);
  // The gauge equals the cap because this is the only application in the registry.
  EXPECT_EQ(selfMetrics.operationsHeld.load(), static_cast<int64_t>(kMaxOperationsPerApplication));
  size_t limitLines = 0;
  for (const std::string& l : log_.lines()) limitLines += l.starts_with("Operation limit") ? 1 : 0;
  EXPECT_EQ(limitLines, 1u);  // once per interval

  // The next interval uses its clocks again; the one after forgets unused ones
  // and admits new names.
  createMeasurementsMap(apps_, "host", "os");
  recordMeasurement(measurement("one-too-many", 5), apps_);
  EXPECT_EQ(app().Current.Services.at("web").Operations.count("one-too-many"), 0u);
  createMeasurementsMap(apps_, "host", "os");
  recordMeasurement(measurement("one-too-many", 5), apps_);
  EXPECT_EQ(app().Current.Services.at("web").Operations.at("one-too-many").Count, 1);
}

TEST_F(RecordMeasurementTest, PastTheDaemonWideBoundEachApplicationKeepsItsFairShare) {
  struct Case {
    size_t heldByApplication;
    bool admitted;
  };
  // The daemon-wide counter sits at its bound, so the fair share alone decides: one below it is
  // admitted, and at it the operation is refused.
  const Case cases[] = {
      {0, true},
      {kOperationsFairShare - 1, true},
      {kOperationsFairShare, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heldByApplication);
    apps_ = ApplicationMap();
    Application& a = app();
    a.operationsThisInterval = c.heldByApplication;
    apps_.operationsThisInterval = kMaxOperationsHeld;  // the others hold the rest
    recordMeasurement(measurement("op", 5), apps_);
    EXPECT_EQ(a.Current.Services.at("web").Operations.count("op"), c.admitted ? 1u : 0u);
  }
}

TEST_F(RecordMeasurementTest, ServicesPerApplicationAreBounded) {
  (*app().Config.Features)["groups"] = true;
  // The default service is present from the start and counts toward the cap, so the loop stops
  // when the services, web included, reach it.
  for (size_t i = 0; app().Current.Services.size() < kMaxServicesPerApplication; ++i) {
    recordMeasurement(measurement("op", 5, 0, false, "s" + std::to_string(i)), apps_);
  }
  const uint64_t dropped = selfMetrics.droppedOperationLimit.load();
  recordMeasurement(measurement("op", 5, 0, false, "one-too-many"), apps_);
  EXPECT_EQ(app().Current.Services.count("one-too-many"), 0u);
  EXPECT_EQ(selfMetrics.droppedOperationLimit.load() - dropped, 1u);
}

TEST_F(RecordMeasurementTest, FlagsDecideWhatIsAggregated) {
  struct Case {
    int64_t flags;
    bool operationCounted, serviceCounted, histogramReported;
  };
  // Going by the cases, 1 ignores the operation entirely, 2 reports its histogram and 4 keeps it
  // out of the service totals; 5 and 6 show that ignoring overrides the rest while 2 and 4
  // combine.
  const Case cases[] = {
      {0, true, true, false},  {1, false, false, false}, {2, true, true, true},
      {4, true, false, false}, {5, false, false, false}, {6, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // A fresh registry per case, so the previous case's aggregates and configuration do not carry
    // over.
    ApplicationMap fresh;
    apps_ = std::move(fresh);
    setOperation("op", c.flags);
    recordMeasurement(measurement("op", 50), apps_);
    EXPECT_EQ(app().LastProfiles.count("op"), 1u);  // the trace clock starts regardless
    json::value v = prepared();
    const json::value& web = v.at("services").at("web");
    EXPECT_EQ(web.at("requests"), c.serviceCounted ? 1 : 0);
    const json::object& ops = web.at("operations").as_object();
    ASSERT_EQ(ops.contains("op"), c.operationCounted);
    if (c.operationCounted) {
      EXPECT_EQ(ops.at("op").at("requests"), 1);
      EXPECT_EQ(ops.at("op").at("histogram").is_null(), !c.histogramReported);
    }
  }
}

// With transaction details off, no operation histogram is reported, but the service's histogram
// still is.
TEST_F(RecordMeasurementTest, TransactionDetailsOffReportsNoOperationHistogram) {
  app().Config.TransactionDetailsEnabled = false;
  recordMeasurement(measurement("op", 50), apps_);
  json::value v = prepared();
  EXPECT_TRUE(v.at("services").at("web").at("operations").at("op").at("histogram").is_null());
  EXPECT_FALSE(v.at("services").at("web").at("histogram").is_null());
}

// The trace clock still starts; web exists only because fresh aggregates hold it, and its count
// stays 0.
TEST_F(RecordMeasurementTest, RealtimeOffAggregatesNothing) {
  app().Config.RealtimeEnabled = false;
  recordMeasurement(measurement("op", 50), apps_);
  EXPECT_EQ(app().LastProfiles.count("op"), 1u);
  EXPECT_THAT(app().Current.Services.at("web").Operations, IsEmpty());
  EXPECT_EQ(app().Current.Services.at("web").Count, 0);
}

// A key not yet in the registry gets its own application, with the measurement counted there.
TEST_F(RecordMeasurementTest, CreatesTheApplicationOnFirstSight) {
  Measurement m = measurement("op", 5);
  m.ApiKey = "other";
  recordMeasurement(m, apps_);
  ASSERT_EQ(apps_.m.count("other"), 1u);
  EXPECT_EQ(apps_.m.at("other").Current.Services.at("web").Count, 1);
}

TEST_F(RecordMeasurementTest, ServiceRules) {
  struct Case {
    std::string service;
    bool groups;
    std::string aggregatedAs;  // "" when discarded
    std::string debugLine;
  };
  // Only "", "all" and "web" go to the default service, and "Web" shows that the match is
  // case-sensitive. Names with a space or a quote are refused even when groups is enabled.
  const Case cases[] = {
      {"", false, "web", ""},
      {"all", false, "web", ""},
      {"web", false, "web", ""},
      {"api", false, "",
       "Discarding measurement, because its using service without being enabled feature: api"},
      {"api", true, "api", ""},
      {"Web", false, "",
       "Discarding measurement, because its using service without being enabled feature: Web"},
      {"a b", true, "", "Illegal service name a b contains \" or space."},
      {"a\"b", true, "", "Illegal service name a\"b contains \" or space."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    LogCapture log(true);
    ApplicationMap apps;
    Application& a = getApplication(kKey, apps);
    if (c.groups) (*a.Config.Features)["groups"] = false;  // presence is what counts
    recordMeasurement(measurement("op", 5, 0, false, c.service), apps);
    if (c.aggregatedAs.empty()) {
      // A discarded measurement leaves only the default service, with nothing counted.
      EXPECT_EQ(a.Current.Services.size(), 1u);
      EXPECT_EQ(a.Current.Services.at("web").Count, 0);
      EXPECT_THAT(log.lines(), Contains(c.debugLine));
    } else {
      ASSERT_EQ(a.Current.Services.count(c.aggregatedAs), 1u);
      EXPECT_EQ(a.Current.Services.at(c.aggregatedAs).Count, 1);
      EXPECT_EQ(a.Current.Services.at(c.aggregatedAs).Operations.at("op").Count, 1);
    }
  }
}

// These are the same discards as in ServiceRules, but with debug logging off nothing is written.
TEST_F(RecordMeasurementTest, DebugLinesNeedDebugMode) {
  getApplication(kKey, apps_);
  LogCapture quiet(false);
  recordMeasurement(measurement("op", 5, 0, false, "api"), apps_);
  recordMeasurement(measurement("op", 5, 0, false, "a b"), apps_);
  EXPECT_THAT(quiet.lines(), IsEmpty());
}

TEST(PrepareTest, OperationsWithoutMeasurementsAreDropped) {
  LogCapture log(false);
  ApplicationMap apps;
  Application& app = getApplication(kKey, apps);
  AggregatedService& web = getAggregatedService(app, "web");
  // getAggregatedOperation creates operations without measurements, as errors do; prepare must
  // drop them but keep their services.
  getAggregatedOperation(app, web, "from-error-a");
  getAggregatedOperation(app, web, "measured");
  getAggregatedOperation(app, web, "from-error-b");
  AggregatedService& api = getAggregatedService(app, "api");
  getAggregatedOperation(app, api, "from-error-c");
  recordMeasurement(measurement("measured", 5), apps);

  app.Current.prepare(app);
  ASSERT_EQ(app.Current.Services.size(), 2u);
  EXPECT_EQ(app.Current.Services.at("web").Operations.size(), 1u);
  EXPECT_EQ(app.Current.Services.at("web").Operations.count("measured"), 1u);
  EXPECT_THAT(app.Current.Services.at("api").Operations, IsEmpty());
  // A service without measurements is still reported, with a snapshot without "v".
  json::value v = toJson(app.Current);
  EXPECT_EQ(v.at("services").at("api"),
            json::parse(R"({"operations":{},"histogram":{"ltv":1,"htv":60000,"sf":2},
                             "requests":0,"errors":0})"));
}


TEST(PrepareTest, WriterComputesPendingFiguresAsPrepareWould) {
  LogCapture log(false);
  // Two registries with the same measurements: one prepared whole, one only as
  // the report does on the loop (the writer computes the rest).
  ApplicationMap whole, deferred;
  for (ApplicationMap* apps : {&whole, &deferred}) {
    Application& app = getApplication(kKey, *apps);
    (*app.Config.Features)["groups"] = true;
    OperationConfig plain;
    plain.Flags = 0;  // not detailed
    (*app.Config.Operations)["plain"] = plain;
    // The measurements mix a detailed operation, a non-detailed one with every wall time past the
    // histogram and an error on every third, and a second service. An operation created only by an
    // error is added too, so every pending branch is compared.
    for (int i = 0; i < 50; ++i) {
      recordMeasurement(measurement("a", 3 + i * 37, 100 + i), *apps);
      recordMeasurement(measurement("plain", 70000 + i, 5, i % 3 == 0), *apps);
      recordMeasurement(measurement("b", i % 7, 0, false, "cli"), *apps);
    }
    getAggregatedOperation(app, app.Current.Services.at("web"), "from-error");
  }
  Application& w = whole.m.at(kKey);
  w.Current.prepare(w);
  Application& d = deferred.m.at(kKey);
  d.Current.prepareForReport(d);
  // Before computeFigures runs, the writer computes the pending figures itself and must match the
  // fully prepared registry.
  EXPECT_EQ(toJson(d.Current), toJson(w.Current));
  d.Current.computeFigures();
  // After computeFigures, the stored figures must give the same JSON again.
  EXPECT_EQ(toJson(d.Current), toJson(w.Current));
  EXPECT_EQ(d.Current.Services.at("web").Operations.at("a").Median,
            w.Current.Services.at("web").Operations.at("a").Median);
}

TEST(AggregatedMeasurementsJson, FreshAggregatesBeforeAndAfterPrepare) {
  LogCapture log(false);
  AggregatedMeasurements fresh;
  std::string out;
  JsonWriter w(out);
  writeAggregatedMeasurements(w, fresh);
  // Never prepared, so the web histogram is null.
  EXPECT_EQ(out,
            R"({"services":{"web":{"operations":{},"histogram":null,"requests":0,"errors":0}},)"
            R"("errors":{}})");

  Application app = newApplication(kKey);
  app.Current.prepare(app);
  out.clear();
  JsonWriter w2(out);
  writeAggregatedMeasurements(w2, app.Current);
  // After prepare, the histogram is an export without "v", since nothing was recorded.
  EXPECT_EQ(out, R"({"services":{"web":{"operations":{},"histogram":{"ltv":1,"htv":60000,"sf":2},)"
                 R"("requests":0,"errors":0}},"errors":{}})");
}

TEST(AggregatedMeasurementsJson, OperationMembersInOrder) {
  LogCapture log(false);
  ApplicationMap apps;
  Application& app = getApplication(kKey, apps);
  // b is recorded before a, so the ascending order checked below comes from the map and not from
  // insertion.
  recordMeasurement(measurement("b", 3, 7, true), apps);
  recordMeasurement(measurement("a", 1000), apps);
  app.Current.prepare(app);
  std::string out;
  JsonWriter w(out);
  writeAggregatedOperation(w, app.Current.Services.at("web").Operations.at("b"));
  // One 3 ms measurement with an error and 7 of memory gives 3 for every time figure and 7 for
  // both memory figures.
  EXPECT_EQ(out, R"({"histogram":{"ltv":1,"htv":60000,"sf":1,"v":[-3,1]},"requests":1,"avg":3,)"
                 R"("max":3,"impact":3,"wt95":3,"errors":1,"mem_avg":7,"mem_max":7})");
  // Operations are written in ascending key order.
  json::value v = toJson(app.Current);
  std::string text = json::serialize(v.at("services").at("web").at("operations"));
  EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
}

}  // namespace
}  // namespace ombrexa
