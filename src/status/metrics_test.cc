/*
 * Tests the status output against a Fixture that owns its own SelfMetrics and DaemonDebugInfo and
 * an injected clock, so results do not depend on daemon-wide values or on time passing. One test
 * walks the selfMetricFields table to prove it covers SelfMetrics without gaps. Others parse
 * renderMetrics output and compare each sample, check escaping in ExpositionWriter, step the
 * heartbeat across the kHealthStaleAfter bound, and check routing in handleStatusRequest.
 */
#include "status/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "status/status_test_util.h"

namespace ombrexa {
namespace {

using testing_status::parseExposition;

// Heartbeat stamps and the injected clock are in nanoseconds, so ages are written as multiples of
// this.
constexpr int64_t kSecond = 1'000'000'000;

// Fresh counters and an injected clock, so nothing depends on the daemon-wide
// values or on time passing.
struct Fixture {
  SelfMetrics self;
  DaemonDebugInfo debug;
  size_t measurementsQueued = 0;
  // Starting at 1000 s keeps now minus any tested age (60 s at most) positive and non-zero, so it
  // is never confused with 0, the "no heartbeat yet" value.
  int64_t now = 1000 * kSecond;
  // The lambdas capture this, so the Fixture must outlive the returned sources. Later changes to
  // now, measurementsQueued or self still show through sources already built, which the heartbeat
  // tests rely on.
  StatusSources sources() {
    StatusSources s;
    s.self = &self;
    s.debug = &debug;
    s.steadyNowNanos = [this] { return now; };
    // Only the measurements queue follows a field; profiles always reports depth 0.
    s.queues.push_back({"measurements", [this] { return measurementsQueued; }, 10000});
    s.queues.push_back({"profiles", [] { return size_t{0}; }, 1000});
    s.backendErrors = [] { return std::optional<uint32_t>(3); };
    return s;
  }
};

TEST(StatusMetrics, EverySelfMetricsFieldIsExported) {
  // The table must cover SelfMetrics byte for byte: a field added to the
  // struct without a row in metrics.cc leaves a gap (or a short total).
  std::vector<SelfMetricField> fields = selfMetricFields();
  // Table order need not follow the struct layout, so rows are sorted by offset first. Each row
  // must then start where the previous one ended: rows at 0 (size 8) and 16 leave next at 8 and
  // fail, and a doubled row starts before next.
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.offset < b.offset; });
  size_t next = 0;
  for (const SelfMetricField& f : fields) {
    EXPECT_EQ(f.offset, next) << "a SelfMetrics field before " << f.family
                              << " has no row in src/status/metrics.cc (or a row is doubled)";
    next = f.offset + f.size;
  }
  EXPECT_EQ(next, sizeof(SelfMetrics))
      << "a SelfMetrics field at the end has no row in src/status/metrics.cc";
}

TEST(StatusMetrics, TextParsesAndCarriesTheCurrentValues) {
  Fixture f;
  f.self.reportsSent = 7;
  f.self.droppedRateLimit = 2;
  f.self.socketDeadlineClosed = 4;
  f.self.applicationsHeld = 5;
  f.self.lastReportUnixSeconds = 1700000000;
  // Half a second old: within the bound, so health is ok and the age sample is 0.5.
  f.self.loopHeartbeatNanos = f.now - kSecond / 2;
  f.debug.JsonUdpErrors = 9;
  // 4294967295 is the largest 32-bit count; it must come through as that exact value.
  f.debug.Measurements = 4294967295u;  // the largest 32-bit count
  f.debug.HasSeenUdpTraffic = 1;
  f.debug.StartupTime = 1699999000;
  f.measurementsQueued = 42;

  std::string text = renderMetrics(f.sources());
  auto e = parseExposition(text);
  struct Expect {
    const char* key;
    double value;
  };
  // Keys are the sample name together with its label set, exactly as rendered.
  const Expect kExpected[] = {
      {"ombrexa_reports_sent_total", 7},
      {"ombrexa_items_dropped_total{reason=\"rate_limit\"}", 2},
      {"ombrexa_items_dropped_total{reason=\"application_limit\"}", 0},
      {"ombrexa_socket_connections_closed_total{reason=\"deadline\"}", 4},
      {"ombrexa_applications", 5},
      {"ombrexa_last_report_timestamp_seconds", 1700000000},
      {"ombrexa_monitor_loop_heartbeat_age_seconds", 0.5},
      {"ombrexa_json_udp_errors_total", 9},
      {"ombrexa_json_socket_errors_total", 0},
      {"ombrexa_measurements_total", 4294967295.0},
      {"ombrexa_has_seen_udp_traffic", 1},
      {"ombrexa_start_time_seconds", 1699999000},
      {"ombrexa_backend_errors_total", 3},
      {"ombrexa_queue_length{queue=\"measurements\"}", 42},
      {"ombrexa_queue_capacity{queue=\"measurements\"}", 10000},
      {"ombrexa_queue_capacity{queue=\"profiles\"}", 1000},
      {"ombrexa_healthy", 1},
      {"ombrexa_build_info{version=\"1.5.19\"}", 1},
  };
  for (const Expect& x : kExpected) {
    // ASSERT stops at the first missing key and prints the whole text to show what was rendered.
    ASSERT_TRUE(e.samples.count(x.key)) << x.key << "\n" << text;
    EXPECT_DOUBLE_EQ(e.samples[x.key], x.value) << x.key;
  }
  // Read from /proc for this test process, so only its sign can be checked.
  EXPECT_GT(e.samples["ombrexa_resident_memory_bytes"], 0);
  EXPECT_EQ(e.types["ombrexa_reports_sent_total"], "counter");
  EXPECT_EQ(e.types["ombrexa_applications"], "gauge");
  // No UDP listener in this process: no drop sample, the family is still there.
  EXPECT_FALSE(e.samples.count("ombrexa_udp_receive_drops_total"));
  EXPECT_EQ(e.types["ombrexa_udp_receive_drops_total"], "counter");
}

TEST(StatusMetrics, LabelValuesAndHelpAreEscaped) {
  ExpositionWriter w;
  w.family("x_total", MetricType::kCounter, "back\\slash and\nnewline");
  w.sample("x_total", uint64_t{1}, "q", "a\"b\\c\nd");
  EXPECT_EQ(w.text(),
            "# HELP x_total back\\\\slash and\\nnewline\n# TYPE x_total counter\n"
            "x_total{q=\"a\\\"b\\\\c\\nd\"} 1\n");
  auto e = parseExposition(w.text());
  EXPECT_EQ(e.samples.size(), 1u);
}

TEST(StatusHealth, FollowsTheLoopsHeartbeat) {
  struct Case {
    const char* what;
    int64_t beatAgo;  // ns before now; -1: no heartbeat yet
    int status;
  };
  const Case kCases[] = {
      {"loop not started", -1, 503},
      {"just passed", 0, 200},
      {"passed a second ago", kSecond, 200},
      {"at the bound", 5 * kSecond, 200},
      {"held past the bound", 5 * kSecond + 1, 503},
      {"held for a minute", 60 * kSecond, 503},
  };
  for (const Case& c : kCases) {
    Fixture f;
    // A beatAgo of -1 maps to stamp 0, meaning no heartbeat. The 5 s case passes and 5 s + 1 ns
    // fails, so an age equal to the bound still counts as healthy.
    f.self.loopHeartbeatNanos = c.beatAgo < 0 ? 0 : f.now - c.beatAgo;
    StatusSources s = f.sources();
    HttpResponse r = handleStatusRequest(s, "/healthz");
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    auto e = parseExposition(renderMetrics(s));
    // The ombrexa_healthy gauge must agree with the /healthz status in every case.
    EXPECT_EQ(e.samples["ombrexa_healthy"], c.status == 200 ? 1 : 0) << c.what;
  }
}

TEST(StatusHealth, TurnsUnhealthyWhenTheLoopStopsPassing) {
  Fixture f;
  // Sources are built before the stamp is set; they still see it because they point at f.self and
  // read f.now through the lambda.
  StatusSources s = f.sources();
  f.self.loopHeartbeatNanos = f.now;
  EXPECT_EQ(handleStatusRequest(s, "/healthz").status, 200);
  // Six seconds without a new stamp exceeds the 5 s bound.
  f.now += 6 * kSecond;  // the loop is held: no new stamp
  EXPECT_EQ(handleStatusRequest(s, "/healthz").status, 503);
  f.self.loopHeartbeatNanos = f.now;  // it passes again
  EXPECT_EQ(handleStatusRequest(s, "/healthz").status, 200);
}

TEST(StatusRoutes, MetricsContentTypeAndUnknownPaths) {
  Fixture f;
  StatusSources s = f.sources();
  HttpResponse m = handleStatusRequest(s, "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(handleStatusRequest(s, "/").status, 404);
  // Paths are matched whole: a prefix of "/metrics" is not enough.
  EXPECT_EQ(handleStatusRequest(s, "/metrics/x").status, 404);
}

}  // namespace
}  // namespace ombrexa
