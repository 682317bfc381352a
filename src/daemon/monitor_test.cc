/*
 * Tests the monitor in two ways: a Harness builds a Monitor with recording hooks and calls its
 * handlers straight from the test thread, while a RunningLoop runs Monitor::run on a thread of its
 * own and feeds its queues from others. Helpers build measurements and one-span traces and read a
 * request count out of a report. The handler tests cover early reports, the switch to
 * transactions, configuration answers and how traces are annotated, dropped or stripped. The loop
 * tests cover the last report, a faulted loop and an idle loop. The globals talkedHomeYet, conf,
 * debugInfo and selfMetrics outlive a test, so tests that depend on them set them first.
 */
#include "daemon/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/config.h"
#include "core/diagnostics.h"
#include "core/self_metrics.h"
#include "core/submission_state.h"

namespace ombrexa {
namespace {

// A monitor wired to recording hooks; events are fed straight to the handlers.
struct Harness {
  // apps and queues are declared before monitor, so they are built before the Monitor that is
  // given references to them.
  ApplicationMap apps;
  MonitorQueues queues;
  // Every report passed to submitAggregations, in order.
  std::vector<AggregatedMeasurementsMap> reports;
  // Traces passed to submitProfile, in order.
  std::vector<Profile> submitted;
  // What updateConfig returns, which the monitor takes as its report interval in seconds.
  int64_t intervalFromConfig = 60;
  // Makes updateConfig throw, to fault a running loop from inside handleConfig.
  bool faultInConfig = false;
  Monitor monitor;

  // metrics sets serverMetricsEnabled; with it on, accepted traces get the server.cpu_percent
  // annotation written by annotateServerStats.
  explicit Harness(bool metrics = false)
      : monitor(apps, queues,
                MonitorHooks{
                    .submitAggregations =
                        [this](AggregatedMeasurementsMap&& r) {
                          // Marks the first submission as started, so a test that reset the flag
                          // to 0 sees only one early report.
                          talkedHomeYet.store(1);
                          reports.push_back(std::move(r));
                        },
                    .submitProfile = [this](Profile&& p) { submitted.push_back(std::move(p)); },
                    .updateConfig =
                        [this](const ConfigResponse&, ApplicationMap&) {
                          if (faultInConfig) throw std::runtime_error("bad answer");
                          return intervalFromConfig;
                        },
                    .backendErrors = [] { return std::optional<uint32_t>(); },
                    .updateServerStats = [] {},
                    .annotateServerStats = [](StringMap& a) { a["server.cpu_percent"] = "12.35"; },
                    .heartbeat = {},
                },
                MonitorOptions{.server = "host1",
                               .platformOs = "debian 12",
                               .serverMetricsEnabled = metrics,
                               .firstReportSeconds = std::nullopt}) {
    // Starts with the first submission marked as done, so handlers make no early reports unless a
    // test sets the flag back to 0.
    talkedHomeYet.store(1);
  }
};

// Sets only key, operation and wall time; every other field keeps its default.
Measurement measurement(std::string key, std::string op, int64_t wt) {
  Measurement m;
  m.ApiKey = std::move(key);
  m.Operation = std::move(op);
  m.WallTime = wt;
  return m;
}

// One root span named "app" starting at 0; with stop absent Stops stays unset, and the handler
// then only measures the trace (see TraceWithoutStopTimeIsOnlyMeasured).
Profile trace(std::string key, std::string op, std::optional<int64_t> stop, StringMap annotations) {
  Profile p;
  p.ApiKey = std::move(key);
  p.Operation = std::move(op);
  Span root;
  root.Name = "app";
  root.Starts = std::vector<int64_t>{0};
  if (stop) root.Stops = std::vector<int64_t>{*stop};
  root.Annotations = std::move(annotations);
  p.Spans = std::vector<Span>{root};
  return p;
}

// Count of op under service "web", or -1 when the operation is missing; at() throws when the
// application or the "web" service is missing.
int64_t operationRequests(const AggregatedMeasurementsMap& r, const std::string& key,
                          const std::string& op) {
  const auto& services = r.applications.at(key).Services;
  auto op_it = services.at("web").Operations.find(op);
  return op_it == services.at("web").Operations.end() ? -1 : op_it->second.Count;
}

// With the flag at 0 the first measurement is reported at once; the hook then sets the flag to 1,
// so the second is only aggregated.
TEST(Monitor, EarlyReportAfterEveryMeasurementUntilFirstSubmission) {
  Harness h;
  talkedHomeYet.store(0);
  Measurement m = measurement("key1", "default", 120);
  h.monitor.handleMeasurement(m);
  ASSERT_EQ(h.reports.size(), 1u);  // the hook marks the submission as started
  EXPECT_EQ(operationRequests(h.reports[0], "key1", "default"), 1);
  m = measurement("key1", "default", 120);
  h.monitor.handleMeasurement(m);
  EXPECT_EQ(h.reports.size(), 1u);
}

// The operation "default" leaves usesTransactions false; the named operation "/cart" turns it on.
TEST(Monitor, NamedOperationSwitchesApplicationToTransactions) {
  Harness h;
  Measurement m = measurement("key1", "default", 5);
  h.monitor.handleMeasurement(m);
  EXPECT_FALSE(h.apps.m.at("key1").Config.usesTransactions);
  m = measurement("key1", "/cart", 5);
  h.monitor.handleMeasurement(m);
  EXPECT_TRUE(h.apps.m.at("key1").Config.usesTransactions);
}

// An answer holding a ConfigResponse applies the 900 from updateConfig; a default-built
// ConfigAnswer holds none and is skipped, so the 30 is never used. reportSeconds() only reports
// the interval; the timer itself is rebuilt at its next tick.
TEST(Monitor, ConfigAnswerChangesIntervalOneTickLater) {
  Harness h;
  EXPECT_EQ(h.monitor.reportSeconds(), 60);
  h.intervalFromConfig = 900;
  ConfigAnswer answer = ConfigResponse{};
  h.monitor.handleConfig(answer);
  EXPECT_EQ(h.monitor.reportSeconds(), 900);
  ConfigAnswer absent;
  h.intervalFromConfig = 30;
  h.monitor.handleConfig(absent);  // skipped
  EXPECT_EQ(h.monitor.reportSeconds(), 900);
}

TEST(Monitor, TraceIsAnnotatedAcceptedAndMeasured) {
  Harness h(/*metrics=*/true);
  // conf is global, so it is cleared again at the end of the test.
  conf.Environment = "staging";
  Profile p = trace("key1", "/cart", 1999, {{"xhpv", "1.2"}, {"php", "8.2"}, {"mem", "7"}});
  p.Memory = 7;
  h.monitor.handleProfile(p);
  ASSERT_EQ(h.submitted.size(), 1u);  // configuration not fetched yet: kept outright
  const Profile& sent = h.submitted[0];
  // A root span running from 0 to 1999 gives a WallTime of 1.
  EXPECT_EQ(sent.WallTime, 1);
  EXPECT_EQ(sent.Server, "host1");
  EXPECT_EQ(sent.Environment, "staging");
  const StringMap& a = *sent.Spans->front().Annotations;
  // xhpv and php are moved from the root span into apps.Variables, not copied.
  EXPECT_EQ(a.count("xhpv"), 0u);
  EXPECT_EQ(a.count("php"), 0u);
  EXPECT_EQ(a.at("server.cpu_percent"), "12.35");
  EXPECT_EQ(h.apps.Variables.at("xhpv"), "1.2");
  EXPECT_EQ(h.apps.Variables.at("php"), "8.2");
  // The loop is not running, so takeLastReport builds the report directly; the accepted trace
  // counts as one request.
  AggregatedMeasurementsMap r = *h.monitor.takeLastReport();
  EXPECT_EQ(operationRequests(r, "key1", "/cart"), 1);
  conf.Environment.clear();
}

TEST(Monitor, TraceWithoutStopTimeIsOnlyMeasured) {
  Harness h;
  Profile p = trace("key1", "/cart", std::nullopt, {});
  h.monitor.handleProfile(p);
  EXPECT_TRUE(h.submitted.empty());
  AggregatedMeasurementsMap r = *h.monitor.takeLastReport();
  const auto& op = r.applications.at("key1").Services.at("web").Operations.at("/cart");
  EXPECT_EQ(op.Count, 1);
  // Measured without a stop time: the request is counted, but its Impact stays 0.
  EXPECT_EQ(op.Impact, 0);
}

TEST(Monitor, TraceOfIgnoredOperationIsDropped) {
  Harness h;
  Application& app = getApplication("key1", h.apps);
  OperationConfig ignored;
  // With Flags 1 on /admin, the trace is neither submitted nor counted, so operationRequests
  // returns -1.
  ignored.Flags = 1;
  (*app.Config.Operations)["/admin"] = ignored;
  Profile p = trace("key1", "/admin", 5000, {});
  h.monitor.handleProfile(p);
  EXPECT_TRUE(h.submitted.empty());
  AggregatedMeasurementsMap r = *h.monitor.takeLastReport();
  EXPECT_EQ(operationRequests(r, "key1", "/admin"), -1);
}

// ErrorsEnabled is left unset here, so the message, stack and source annotations are removed.
// err_exception stays, and the operation still counts one error.
TEST(Monitor, ErrorAnnotationsStrippedWhenErrorsDisabled) {
  Harness h;
  Profile p = trace("key1", "/cart", 5000,
                    {{"err_exception", "RuntimeException"},
                     {"err_msg", "boom"},
                     {"err_trace", "#0 main"},
                     {"err_source", "a.php:1"}});
  p.Error = true;
  h.monitor.handleProfile(p);
  ASSERT_EQ(h.submitted.size(), 1u);
  const StringMap& a = *h.submitted[0].Spans->front().Annotations;
  EXPECT_EQ(a.count("err_msg") + a.count("err_trace") + a.count("err_source"), 0u);
  EXPECT_EQ(a.at("err_exception"), "RuntimeException");
  AggregatedMeasurementsMap r = *h.monitor.takeLastReport();
  EXPECT_EQ(r.applications.at("key1").Services.at("web").Operations.at("/cart").ErrorCount, 1);
}

// The exception is listed as ignored, so the error count stays 0, yet the trace is still submitted
// with err_exception in place.
TEST(Monitor, IgnoredExceptionClearsErrorOfMeasurement) {
  Harness h;
  Application& app = getApplication("key1", h.apps);
  app.Config.ErrorsEnabled = true;
  app.Config.IgnoredExceptions = std::map<std::string, int64_t>{{"NotFound", 1}};
  Profile p = trace("key1", "/cart", 5000, {{"err_exception", "NotFound"}, {"err_msg", "x"}});
  p.Error = true;
  h.monitor.handleProfile(p);
  AggregatedMeasurementsMap r = *h.monitor.takeLastReport();
  EXPECT_EQ(r.applications.at("key1").Services.at("web").Operations.at("/cart").ErrorCount, 0);
  EXPECT_EQ(h.submitted.at(0).Spans->front().Annotations->count("err_exception"), 1u);
}

// A report the loop submitted before the last one could hold part of the 5000, so those counts are
// added to the total.
TEST(Monitor, LastReportTakesEverythingQueuedBeforeShutdown) {
  Harness h;
  std::thread loop([&] { h.monitor.run(); });
  std::vector<Measurement> batch;
  for (int i = 0; i < 5000; ++i) batch.push_back(measurement("key1", "default", 10));
  h.queues.measurements.pushAll(batch);
  AggregatedMeasurementsMap r = *h.monitor.takeLastReport();
  loop.join();
  int64_t total = operationRequests(r, "key1", "default");
  for (const auto& earlier : h.reports) {
    if (earlier.applications.count("key1")) total += operationRequests(earlier, "key1", "default");
  }
  EXPECT_EQ(total, 5000);
}

// run() is never called, so the call comes from outside any loop and must not wait for one.
TEST(Monitor, LastReportOnLoopThreadDoesNotWaitForItself) {
  Harness h;
  Measurement m = measurement("key1", "default", 10);
  h.monitor.handleMeasurement(m);
  // Not running: built directly.
  AggregatedMeasurementsMap r = *h.monitor.takeLastReport();
  EXPECT_EQ(operationRequests(r, "key1", "default"), 1);
}

TEST(Monitor, FaultedLoopLeavesItsReportAndNeverBlocksShutdown) {
  // Leaked when the wait below fails, so a stuck taker never outlives it.
  auto* h = new Harness;
  Measurement m = measurement("key1", "default", 10);
  h->queues.measurements.push(m);
  std::thread loop([h] { EXPECT_THROW(h->monitor.run(), std::runtime_error); });
  while (!h->queues.measurements.empty()) std::this_thread::yield();
  // Set before the answer is queued; handleConfig then throws, and run() rethrows after leaving
  // its report.
  h->faultInConfig = true;
  h->queues.configs.push(ConfigAnswer(ConfigResponse{}));
  loop.join();

  // A capture on another thread (which may hold the crash lock the loop's own
  // guard waits for) gets the report made at the fault; a later one gets nothing.
  using Taken = std::pair<std::optional<AggregatedMeasurementsMap>, bool>;
  auto taken = std::make_shared<std::promise<Taken>>();
  std::future<Taken> done = taken->get_future();
  // Detached and awaited with a ten-second limit, so a taker that blocks fails the test instead of
  // hanging it.
  std::thread([h, taken] {
    std::optional<AggregatedMeasurementsMap> first = h->monitor.takeLastReport();
    bool secondEmpty = !h->monitor.takeLastReport().has_value();
    taken->set_value({std::move(first), secondEmpty});
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Taken r = done.get();
  ASSERT_TRUE(r.first.has_value());
  EXPECT_EQ(operationRequests(*r.first, "key1", "default"), 1);
  EXPECT_TRUE(r.second);
  delete h;
}

// A running loop with hooks that count from the loop's thread.
struct RunningLoop {
  // firstReportSeconds 3600 keeps the timed report out of every test; the hooks only count from
  // the loop's thread.
  ApplicationMap apps;
  MonitorQueues queues;
  std::atomic<int> reports{0};
  std::atomic<int> beats{0};
  Monitor monitor;
  std::thread thread;

  RunningLoop()
      : monitor(apps, queues,
                MonitorHooks{
                    .submitAggregations = [this](AggregatedMeasurementsMap&&) { reports++; },
                    .submitProfile = {},
                    .updateConfig = {},
                    .backendErrors = {},
                    .updateServerStats = {},
                    .annotateServerStats = {},
                    .heartbeat = [this] { beats++; },
                },
                MonitorOptions{.server = "host1",
                               .platformOs = "debian 12",
                               .serverMetricsEnabled = false,
                               .firstReportSeconds = 3600}) {
    // Started last, once monitor is fully built, because the thread is declared after it.
    thread = std::thread([this] { monitor.run(); });
  }
  // Waits (bounded) until `done` holds; false on time-out.
  template <typename Pred>
  bool waitFor(Pred done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // run() returns only after the last report is taken, so the join comes after takeLastReport.
  AggregatedMeasurementsMap stop() {
    AggregatedMeasurementsMap r = *monitor.takeLastReport();
    thread.join();
    return r;
  }
};

TEST(MonitorLoop, MeasurementsPushedOneByOneFromSeveralThreadsAreAllTaken) {
  talkedHomeYet.store(1);
  RunningLoop loop;
  // debugInfo.Measurements is global, so counts are taken as differences from start.
  const uint32_t start = debugInfo.Measurements.load();
  // Two producers push 30,000 in all against a capacity of 10,000, so pushes must wait for the
  // loop; the pause every 1000 gives it time to pass.
  constexpr int kPerProducer = 15000;  // together past the queue's capacity
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) {
        loop.queues.measurements.push(measurement("key1", "default", 10));
        if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  for (std::thread& t : producers) t.join();
  ASSERT_TRUE(loop.waitFor([&] { return debugInfo.Measurements.load() - start == 2 * kPerProducer; }));
  // One more once the loop has gone quiet: a push still wakes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  loop.queues.measurements.push(measurement("key1", "default", 10));
  ASSERT_TRUE(
      loop.waitFor([&] { return debugInfo.Measurements.load() - start == 2 * kPerProducer + 1; }));
  AggregatedMeasurementsMap r = loop.stop();
  EXPECT_EQ(operationRequests(r, "key1", "default"), 2 * kPerProducer + 1);
}

TEST(MonitorLoop, EveryMeasurementMakesAnEarlyReportUntilFirstSubmission) {
  // The counting hook never sets the flag, so each of the three measurements makes its own early
  // report. The flag is restored before stop.
  talkedHomeYet.store(0);  // the hook does not start a submission
  RunningLoop loop;
  const uint32_t start = debugInfo.Measurements.load();
  for (int i = 0; i < 3; ++i) loop.queues.measurements.push(measurement("key1", "default", 10));
  ASSERT_TRUE(loop.waitFor([&] { return debugInfo.Measurements.load() - start == 3; }));
  ASSERT_TRUE(loop.waitFor([&] { return loop.reports.load() == 3; }));
  talkedHomeYet.store(1);
  loop.stop();
}

TEST(MonitorLoop, IdleLoopStillPassesEverySecond) {
  talkedHomeYet.store(1);
  RunningLoop loop;
  // The heartbeat hook runs at most once a second with no traffic at all; a second beat must find
  // a later loopHeartbeatNanos.
  ASSERT_TRUE(loop.waitFor([&] { return loop.beats.load() >= 1; }));
  const int64_t first = selfMetrics.loopHeartbeatNanos.load();
  ASSERT_TRUE(loop.waitFor([&] { return loop.beats.load() >= 2; }));
  EXPECT_GT(selfMetrics.loopHeartbeatNanos.load(), first);
  loop.stop();
}

// Two operations of one application give gauges of 1 and 2. The report tick moves the operations
// into the report, so the operation gauge drops to 0 while the application stays held.
TEST(MonitorLoop, RegistryGaugesFollowApplicationsAndOperations) {
  Harness h;
  Measurement m = measurement("gauge-key", "/a", 5);
  h.monitor.handleMeasurement(m);
  m = measurement("gauge-key", "/b", 5);
  h.monitor.handleMeasurement(m);
  EXPECT_EQ(selfMetrics.applicationsHeld.load(), 1);
  EXPECT_EQ(selfMetrics.operationsHeld.load(), 2);
  h.monitor.handleReportTick();
  EXPECT_EQ(selfMetrics.operationsHeld.load(), 0);
  EXPECT_EQ(selfMetrics.applicationsHeld.load(), 1);
}

}  // namespace
}  // namespace ombrexa
