/*
 * Tests the report builder and its JSON writers against a real ApplicationMap, the global conf and
 * process-wide counters, and a temporary host tree. Each fixture test calls build(), which makes a
 * fresh HostRoot with or without proc/loadavg, sets the backend error count (7 by default) and
 * builds a report from the fixture's registry; the tree is removed when build returns. The fixture
 * sets conf.Environment to "production" and restores it afterwards. requestsThisMinute and
 * debugInfo are shared across tests, so tests reset them or compare against values read just
 * before.
 */
#include "aggregate/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "core/config.h"
#include "core/submission_state.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "core/time.h"

namespace ombrexa {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The report must carry this text unchanged, trailing newline included.
constexpr const char* kLoadAvg = "0.52 0.58 0.59 2/1234 56789\n";

// A host tree with /proc/loadavg, removed at the end of the test.
class HostRoot {
 public:
  explicit HostRoot(bool withLoadAvg) {
    if (withLoadAvg) dir_.write("proc/loadavg", kLoadAvg);
  }
  const std::string& path() const { return dir_.dir(); }

 private:
  TempDir dir_;
};

Profile heldProfile(const std::string& op) {
  Profile p;
  p.Operation = op;
  p.Spans.emplace(2);
  return p;
}

Measurement measurement(const std::string& key, const std::string& op, int64_t wallTime) {
  Measurement m;
  m.ApiKey = key;
  m.Operation = op;
  m.WallTime = wallTime;
  return m;
}

class ReportTest : public ::testing::Test {
 protected:
  ReportTest() : oldEnv_(conf.Environment) { conf.Environment = "production"; }
  ~ReportTest() override { conf.Environment = oldEnv_; }

  AggregatedMeasurementsMap build(bool withLoadAvg = true, std::optional<uint32_t> backend = 7) {
    HostRoot root(withLoadAvg);
    ReportInputs in;
    in.backendErrors = backend;
    in.hostRoot = root.path();
    return createMeasurementsMap(apps_, "web-01", "Debian 12", in);
  }

  LogCapture log_{false};
  ApplicationMap apps_;
  std::string oldEnv_;
};

TEST_F(ReportTest, EmptyRegistry) {
  // Set before build and reset after, so Requests shows the value at build time and later tests
  // start from 0.
  requestsThisMinute.store(3);
  int64_t before = unixSeconds(UTCNow());
  AggregatedMeasurementsMap r = build();
  requestsThisMinute.store(0);
  EXPECT_THAT(r.Apps, IsEmpty());
  EXPECT_THAT(r.applications, IsEmpty());
  EXPECT_EQ(r.Server, "web-01");
  EXPECT_EQ(r.ServerType, 1);
  EXPECT_EQ(r.Environment, "production");
  EXPECT_EQ(r.Requests, 3u);
  // Time is bracketed by two clock readings rather than compared for equality, since a second can
  // pass during the build.
  EXPECT_GE(r.Time, before);
  EXPECT_LE(r.Time, unixSeconds(UTCNow()));
  EXPECT_EQ(r.DebugInfo.OmbrexaBackendErrors, 7u);
  json::value v = json::parse(reportJson(r));
  EXPECT_EQ(v.at("apps"), json::array());
}

TEST_F(ReportTest, VariablesOverriddenByTheDaemonsOwn) {
  // Each daemon-owned name gets a conflicting value so every override is visible; php has no
  // daemon counterpart and passes through.
  apps_.Variables = {{"php", "8.2.1"}, {"os", "mine"}, {"cpu", "999"}, {"loadavg", "x"}};
  AggregatedMeasurementsMap r = build();
  EXPECT_EQ(r.Variables.at("php"), "8.2.1");
  EXPECT_EQ(r.Variables.at("loadavg"), kLoadAvg);
  EXPECT_EQ(r.Variables.at("os"), "Debian 12");
  EXPECT_EQ(r.Variables.at("arch"), buildArchName());
  EXPECT_EQ(r.Variables.at("cpu"), std::to_string(availableCpus()));
  EXPECT_GE(availableCpus(), 1);
#if defined(__x86_64__)
  EXPECT_STREQ(buildArchName(), "amd64");
#elif defined(__aarch64__)
  EXPECT_STREQ(buildArchName(), "arm64");
#endif
  // The registry's own map is not changed.
  EXPECT_EQ(apps_.Variables.at("os"), "mine");
}

TEST_F(ReportTest, NoLoadAvgWithoutTheFile) {
  AggregatedMeasurementsMap r = build(/*withLoadAvg=*/false);
  EXPECT_EQ(r.Variables.count("loadavg"), 0u);
  EXPECT_EQ(r.Variables.count("os"), 1u);
}

TEST_F(ReportTest, MovesAggregatesOutAndLeavesFreshOnes) {
  apps_.LastRevision = 42;
  recordMeasurement(measurement("key-a", "op", 100), apps_);
  recordMeasurement(measurement("key-b", "op", 200), apps_);
  getApplication("key-b", apps_).Config.TracesBatch = 10;

  AggregatedMeasurementsMap r = build();
  EXPECT_EQ(r.LastRevision, 42);
  EXPECT_THAT(r.Apps, UnorderedElementsAre("key-a", "key-b"));
  // key-a never had TracesBatch set, so it carries the default of 25.
  EXPECT_EQ(r.tracesBatch.at("key-a"), 25);
  EXPECT_EQ(r.tracesBatch.at("key-b"), 10);
  const AggregatedOperation& op = r.applications.at("key-a").Services.at("web").Operations.at("op");
  EXPECT_EQ(op.Count, 1);
  // The figures are computed by the writer, on the submission worker.
  json::value written = json::parse(applicationJson("key-a", r.applications.at("key-a")).value());
  // The writer computes the average, and the test pins it at 103 rather than the recorded 100.
  EXPECT_EQ(written.at("key-a").at("services").at("web").at("operations").at("op").at("avg"), 103);
  // The registry still holds both applications, each reset to a single empty web service.
  for (auto& [key, app] : apps_.m) {
    EXPECT_EQ(app.Current.Services.size(), 1u) << key;
    EXPECT_EQ(app.Current.Services.at("web").Count, 0) << key;
    EXPECT_THAT(app.Current.Services.at("web").Operations, IsEmpty()) << key;
  }

  // A second report right after: every application again, with only an empty "web".
  AggregatedMeasurementsMap second = build();
  EXPECT_THAT(second.Apps, UnorderedElementsAre("key-a", "key-b"));
  json::value body = json::parse(applicationJson("key-a", second.applications.at("key-a")).value());
  EXPECT_EQ(body, json::parse(R"({"key-a":{"services":{"web":{"operations":{},
      "histogram":{"ltv":1,"htv":60000,"sf":2},"requests":0,"errors":0}},"errors":{}}})"));
}

TEST_F(ReportTest, HeldTracesTravelWithTheReportAndCountInTheNextOne) {
  Application& app = getApplication("key-a", apps_);
  // The counts below depend on KeepAll being the strategy a new application gets.
  ASSERT_STREQ(app.Strategy->name(), "KeepAll");
  for (const char* op : {"one", "two", "three"}) {
    Profile p = heldProfile(op);
    app.Strategy->RecordSummary(p, app.Current.held, app.Config);
  }
  EXPECT_EQ(app.Current.held.receivedTraces, 3);

  uint32_t before = debugInfo.Traces.load();
  AggregatedMeasurementsMap r = build();
  // The report's counter copy is taken before the two handed-over traces are added, so it still
  // equals before.
  EXPECT_EQ(r.DebugInfo.Traces, before);
  const HeldTraces& held = r.applications.at("key-a").held;
  ASSERT_EQ(held.traces.size(), 2u);  // NumKeepTraces 2
  EXPECT_EQ(held.traces[0].Operation, "one");
  EXPECT_EQ(held.traces[1].Operation, "two");
  EXPECT_EQ(held.receivedTraces, 3);
  EXPECT_EQ(debugInfo.Traces.load(), before + 2);
  EXPECT_EQ(app.Current.held.receivedTraces, 0);
  EXPECT_THAT(app.Current.held.traces, IsEmpty());

  // KeepAll hands the same traces to the next report until it is replaced.
  AggregatedMeasurementsMap next = build();
  // The second report's copy now includes the first report's two traces.
  EXPECT_EQ(next.DebugInfo.Traces, before + 2);
  EXPECT_EQ(next.applications.at("key-a").held.traces.size(), 2u);

  // held refers into r, which is still alive, so the first batch can be encoded here.
  Result<std::string> body = tracesJson(held.traces);
  ASSERT_TRUE(body.ok());
  json::value arr = json::parse(*body);
  ASSERT_EQ(arr.as_array().size(), 2u);
  EXPECT_EQ(arr.as_array()[0].at("op"), "one");
}

TEST_F(ReportTest, BackendErrorsWithoutSenderKeepTheCounter) {
  // Without a sender, the snapshot takes the counter's live value.
  AggregatedMeasurementsMap r = build(true, std::nullopt);
  EXPECT_EQ(r.DebugInfo.OmbrexaBackendErrors, debugInfo.OmbrexaBackendErrors.load());
}

TEST(ReportJson, MembersInOrder) {
  AggregatedMeasurementsMap r;
  r.LastRevision = 3;
  // k<2> checks that the writer escapes angle brackets as unicode escapes.
  r.Apps = {"k1", "k<2>"};
  r.Server = "host";
  r.Time = 1700000000;
  // os is listed first, but std::map orders keys, so arch is written first.
  r.Variables = {{"os", "Debian 12"}, {"arch", "amd64"}};
  r.Environment = "prod";
  r.Requests = 4;
  r.DebugInfo.StartupTime = 1699999999;
  r.DebugInfo.Measurements = 9;
  std::string text = reportJson(r);
  // rfind at position 0 is a prefix check, so only the members up to debug's first field are
  // pinned.
  EXPECT_EQ(
      text.rfind(R"({"lastRev":3,"apps":["k1","k\u003c2\u003e"],"server":"host",)"
                 R"("server_type":1,"time":1700000000,"vars":{"arch":"amd64","os":"Debian 12"},)"
                 R"("env":"prod","req":4,"debug":{"startup_time":1699999999,)",
                 0),
      0u)
      << text;
  json::value v = json::parse(text);
  EXPECT_EQ(v.at("debug").at("measurements"), 9);
  // Nine top-level members: lastRev, apps, server, server_type, time, vars, env, req and debug.
  EXPECT_EQ(v.as_object().size(), 9u);
}

TEST(TracesJson, EmptyBatchIsAnEmptyArray) {
  // An empty span still yields a valid array, so a batch with no traces encodes as [].
  Result<std::string> body = tracesJson({});
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "[]");
}

}  // namespace
}  // namespace ombrexa
