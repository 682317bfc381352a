/*
 * Builds the daemon's /metrics and /healthz answers from the sources in StatusSources.
 * renderMetrics writes a few fixed families, one family per kDebugRows entry, and the SelfMetrics
 * families driven by kSelfRows. It then adds queue, kernel and memory families, and status-server
 * families when those counters are given, all through one ExpositionWriter. checkHealth judges the
 * monitor loop by the age of its heartbeat and feeds both /healthz and the ombrexa_healthy gauge.
 * Every counter read is a relaxed load, so one scrape is not a consistent snapshot across
 * counters.
 */
#include "status/metrics.h"

#include <cstring>
#include <map>

#include "core/config.h"
#include "status/proc_stats.h"

namespace ombrexa {
namespace {

// kHeartbeatAge is written as a gauge, but its sample is computed from a timestamp instead of
// being read as is.
enum class Kind { kCounter, kGauge, kHeartbeatAge };

// One sample taken from a field of SelfMetrics. Rows of one family sit
// together and differ by their label; the first row's help is the family's.
// A new field of SelfMetrics gets a row here (the status test fails until it
// has one).
struct SelfRow {
  const char* family;
  Kind kind;
  const char* help;
  const char* labelName;
  const char* labelValue;
  // Each row in kSelfRows sets exactly one of u and i through the macros below, and the readers
  // use u when it is non-null and i otherwise.
  std::atomic<uint64_t> SelfMetrics::*u = nullptr;
  std::atomic<int64_t> SelfMetrics::*i = nullptr;
};

// The macros fill the last four fields in order (labelName, labelValue, u, i), so a row reads as
// family, kind, help and its field.
#define U(field) nullptr, nullptr, &SelfMetrics::field, nullptr
#define I(field) nullptr, nullptr, nullptr, &SelfMetrics::field
#define UL(label, value, field) label, value, &SelfMetrics::field, nullptr

// Later rows of a family carry an empty help, which is never written, because only the first row's
// help reaches family().
const SelfRow kSelfRows[] = {
    {"ombrexa_udp_datagrams_received_total", Kind::kCounter,
     "Datagrams read from the UDP socket.", U(udpDatagrams)},
    {"ombrexa_socket_connections_accepted_total", Kind::kCounter,
     "Connections accepted on the stream socket.", U(socketConnections)},
    {"ombrexa_socket_messages_received_total", Kind::kCounter,
     "Whole messages read and decoded on the stream socket.", U(socketMessages)},
    {"ombrexa_items_dropped_total", Kind::kCounter,
     "Measurements, traces and errors dropped because a bound was reached, by bound.",
     UL("reason", "application_limit", droppedApplicationLimit)},
    {"ombrexa_items_dropped_total", Kind::kCounter, "",
     UL("reason", "operation_limit", droppedOperationLimit)},
    {"ombrexa_items_dropped_total", Kind::kCounter, "",
     UL("reason", "error_group_limit", droppedErrorGroupLimit)},
    {"ombrexa_items_dropped_total", Kind::kCounter, "",
     UL("reason", "single_trace_count", droppedSingleTracesCount)},
    {"ombrexa_items_dropped_total", Kind::kCounter, "",
     UL("reason", "single_trace_bytes", droppedSingleTracesBytes)},
    {"ombrexa_items_dropped_total", Kind::kCounter, "",
     UL("reason", "backend_down", droppedBackendDown)},
    {"ombrexa_items_dropped_total", Kind::kCounter, "",
     UL("reason", "rate_limit", droppedRateLimit)},
    {"ombrexa_applications_forgotten_total", Kind::kCounter,
     "Idle applications removed from the registry.", U(applicationsForgotten)},
    {"ombrexa_socket_connections_closed_total", Kind::kCounter,
     "Stream-socket connections closed by the daemon before a whole message arrived, by reason.",
     UL("reason", "deadline", socketDeadlineClosed)},
    {"ombrexa_socket_connections_closed_total", Kind::kCounter, "",
     UL("reason", "oversize", socketOversizeClosed)},
    {"ombrexa_socket_read_pauses_total", Kind::kCounter,
     "Times socket reading paused because unfinished messages held the whole byte budget.",
     U(socketBudgetPauses)},
    {"ombrexa_source_excerpts_denied_total", Kind::kCounter,
     "Source excerpts refused because the client could not read the file.", U(excerptsDenied)},
    {"ombrexa_log_write_failures_total", Kind::kCounter, "Log lines lost to a failed write.",
     U(logWriteFailures)},
    {"ombrexa_stop_abandoned_requests_total", Kind::kCounter,
     "Backend requests still in flight at the stop deadline.", U(stopAbandonedRequests)},
    {"ombrexa_reports_sent_total", Kind::kCounter, "Aggregation reports the backend accepted.",
     U(reportsSent)},
    {"ombrexa_reports_failed_total", Kind::kCounter, "Aggregation reports that failed to send.",
     U(reportsFailed)},
    {"ombrexa_trace_batches_sent_total", Kind::kCounter, "Trace batches the backend accepted.",
     U(traceBatchesSent)},
    {"ombrexa_trace_batches_failed_total", Kind::kCounter, "Trace batches that failed to send.",
     U(traceBatchesFailed)},
    {"ombrexa_single_traces_sent_total", Kind::kCounter, "Single traces the backend accepted.",
     U(singleTracesSent)},
    {"ombrexa_single_traces_failed_total", Kind::kCounter, "Single traces that failed to send.",
     U(singleTracesFailed)},
    {"ombrexa_last_report_timestamp_seconds", Kind::kGauge,
     "When the last report submission ended, seconds since 1970 (0: none yet).",
     I(lastReportUnixSeconds)},
    {"ombrexa_last_report_success", Kind::kGauge,
     "1 when the last report submission succeeded, 0 otherwise.", I(lastReportOk)},
    {"ombrexa_applications", Kind::kGauge, "Applications held in the registry.",
     I(applicationsHeld)},
    {"ombrexa_operations", Kind::kGauge,
     "Operations held in the current aggregates, all applications together.", I(operationsHeld)},
    {"ombrexa_monitor_loop_heartbeat_age_seconds", Kind::kHeartbeatAge,
     "Seconds since the monitor loop's last pass (absent before its first).",
     I(loopHeartbeatNanos)},
};

#undef U
#undef I
#undef UL

// The counters of the report's "debug" object, under Prometheus names.
struct DebugRow {
  const char* family;
  Kind kind;
  const char* help;
  std::atomic<uint32_t> DaemonDebugInfo::*field;
};

const DebugRow kDebugRows[] = {
    {"ombrexa_has_seen_udp_traffic", Kind::kGauge, "1 once a UDP datagram was read.",
     &DaemonDebugInfo::HasSeenUdpTraffic},
    {"ombrexa_has_seen_socket_traffic", Kind::kGauge,
     "1 once a stream-socket connection was accepted.", &DaemonDebugInfo::HasSeenSocketTraffic},
    {"ombrexa_json_errors_total", Kind::kCounter,
     "Socket messages and UDP datagrams that could not be decoded, and bodies that could not be "
     "encoded (32-bit, wraps).",
     &DaemonDebugInfo::JsonErrors},
    {"ombrexa_json_socket_errors_total", Kind::kCounter,
     "Socket messages that could not be decoded (32-bit, wraps).",
     &DaemonDebugInfo::JsonSocketErrors},
    {"ombrexa_json_udp_errors_total", Kind::kCounter,
     "UDP datagrams that could not be decoded (32-bit, wraps).", &DaemonDebugInfo::JsonUdpErrors},
    {"ombrexa_measurements_total", Kind::kCounter,
     "Measurements taken from the queue by the monitor loop (32-bit, wraps).",
     &DaemonDebugInfo::Measurements},
    {"ombrexa_profiles_total", Kind::kCounter,
     "Traces kept outright and sent on their own (32-bit, wraps).", &DaemonDebugInfo::Profiles},
    {"ombrexa_user_profiles_total", Kind::kCounter,
     "Traces that carry a correlation reference (32-bit, wraps).", &DaemonDebugInfo::UserProfiles},
    {"ombrexa_discarded_profiles_total", Kind::kCounter,
     "Traces the sampling strategy refused (32-bit, wraps).",
     &DaemonDebugInfo::DiscardedProfiles},
    {"ombrexa_traces_total", Kind::kCounter, "Traces moved into reports (32-bit, wraps).",
     &DaemonDebugInfo::Traces},
    {"ombrexa_errors_total", Kind::kCounter, "Errors accepted for the reports (32-bit, wraps).",
     &DaemonDebugInfo::Errors},
    {"ombrexa_strategy_limit_overflows_total", Kind::kCounter,
     "Traces refused because the strategy tracked its largest number of operations (32-bit, "
     "wraps).",
     &DaemonDebugInfo::StrategyLimitOverflows},
};

// kHeartbeatAge maps to gauge, like kGauge.
MetricType typeOf(Kind k) { return k == Kind::kCounter ? MetricType::kCounter : MetricType::kGauge; }

// Heartbeats are subtracted from this value, so steadyNowNanos, when set, must use the same clock
// as loopHeartbeatNanos.
int64_t nowNanos(const StatusSources& s) {
  if (s.steadyNowNanos) return s.steadyNowNanos();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void writeSelfMetrics(ExpositionWriter& w, const StatusSources& s) {
  const size_t n = std::size(kSelfRows);
  // done marks rows already written under an earlier family, so each family gets one HELP/TYPE
  // pair even when its rows are not adjacent. At first=3, ombrexa_items_dropped_total is started
  // and rows 3 to 9 are written with their reason labels; rows 4 to 9 are then skipped as heads.
  std::vector<bool> done(n, false);
  for (size_t first = 0; first < n; ++first) {
    if (done[first]) continue;
    const SelfRow& head = kSelfRows[first];
    w.family(head.family, typeOf(head.kind), head.help);
    for (size_t j = first; j < n; ++j) {
      const SelfRow& r = kSelfRows[j];
      if (done[j] || std::strcmp(r.family, head.family) != 0) continue;
      done[j] = true;
      // Null label pointers become empty strings, which sampleText treats as no label.
      const char* ln = r.labelName ? r.labelName : "";
      const char* lv = r.labelValue ? r.labelValue : "";
      if (r.kind == Kind::kHeartbeatAge) {
        // A zero heartbeat leaves the family with only its header. Otherwise the age is given in
        // seconds: a beat at 3e9 ns and a now of 5.5e9 ns give 2.5.
        int64_t beat = (s.self->*r.i).load(std::memory_order_relaxed);
        if (beat != 0) w.sample(r.family, static_cast<double>(nowNanos(s) - beat) / 1e9, ln, lv);
      } else if (r.u != nullptr) {
        w.sample(r.family, (s.self->*r.u).load(std::memory_order_relaxed), ln, lv);
      } else {
        w.sample(r.family, (s.self->*r.i).load(std::memory_order_relaxed), ln, lv);
      }
    }
  }
}

}  // namespace

std::vector<SelfMetricField> selfMetricFields() {
  std::vector<SelfMetricField> out;
  const SelfMetrics& base = selfMetrics;
  // Offsets are measured against the selfMetrics object, and member offsets are the same for every
  // instance of the type.
  const char* origin = reinterpret_cast<const char*>(&base);
  for (const SelfRow& r : kSelfRows) {
    const char* at = r.u != nullptr ? reinterpret_cast<const char*>(&(base.*r.u))
                                    : reinterpret_cast<const char*>(&(base.*r.i));
    size_t size = r.u != nullptr ? sizeof(base.*r.u) : sizeof(base.*r.i);
    // Each entry gives the field's byte offset, its size and the family that reads it, so a caller
    // can see which bytes of SelfMetrics some row covers.
    out.push_back({static_cast<size_t>(at - origin), size, r.family});
  }
  return out;
}

Health checkHealth(const StatusSources& s) {
  int64_t beat = s.self->loopHeartbeatNanos.load(std::memory_order_relaxed);
  // A zero heartbeat is taken to mean the loop has made no pass yet.
  if (beat == 0) return {false, "monitor loop not running yet"};
  int64_t age = nowNanos(s) - beat;
  // The age is compared in nanoseconds, and the text truncates it to milliseconds, so
  // 12,345,678,901 ns reads "12345 ms ago".
  if (age > std::chrono::nanoseconds(kHealthStaleAfter).count()) {
    return {false, "monitor loop stalled: last pass " + std::to_string(age / 1'000'000) +
                       " ms ago"};
  }
  return {true, "ok"};
}

std::string renderMetrics(const StatusSources& s) {
  ExpositionWriter w;
  w.family("ombrexa_build_info", MetricType::kGauge, "Always 1; the label names the version.");
  w.sample("ombrexa_build_info", int64_t{1}, "version", kDaemonVersion);
  w.family("ombrexa_start_time_seconds", MetricType::kGauge,
           "When the daemon started, seconds since 1970.");
  w.sample("ombrexa_start_time_seconds", s.debug->StartupTime.load(std::memory_order_relaxed));
  // Uses the same check as /healthz, so the gauge and the endpoint follow the same rule.
  Health h = checkHealth(s);
  w.family("ombrexa_healthy", MetricType::kGauge,
           "1 while the monitor loop passes regularly (what /healthz answers), 0 otherwise.");
  w.sample("ombrexa_healthy", int64_t{h.ok ? 1 : 0});

  for (const DebugRow& r : kDebugRows) {
    w.family(r.family, typeOf(r.kind), r.help);
    // The 32-bit debug counters are widened for the writer, and their help text warns that they
    // wrap.
    w.sample(r.family, static_cast<uint64_t>((s.debug->*r.field).load(std::memory_order_relaxed)));
  }
  w.family("ombrexa_backend_errors_total", MetricType::kCounter,
           "Backend requests that got no HTTP answer (32-bit, wraps).");
  // With no backendErrors source, or none of its values yet, the sample is written as 0 instead of
  // being left out.
  std::optional<uint32_t> backend = s.backendErrors ? s.backendErrors() : std::nullopt;
  w.sample("ombrexa_backend_errors_total", static_cast<uint64_t>(backend.value_or(0)));

  writeSelfMetrics(w, s);

  w.family("ombrexa_queue_length", MetricType::kGauge,
           "Items waiting in each queue of the monitor loop.");
  // Lengths and capacities are written in two passes so that each family's samples follow its own
  // header; the headers are written even when there are no queues.
  for (const QueueSource& q : s.queues) {
    w.sample("ombrexa_queue_length", static_cast<uint64_t>(q.size()), "queue", q.name);
  }
  w.family("ombrexa_queue_capacity", MetricType::kGauge,
           "Capacity of each queue of the monitor loop; producers wait when it is reached.");
  for (const QueueSource& q : s.queues) {
    w.sample("ombrexa_queue_capacity", static_cast<uint64_t>(q.capacity), "queue", q.name);
  }

  w.family("ombrexa_udp_receive_drops_total", MetricType::kCounter,
           "Datagrams the kernel dropped on the UDP socket, mostly for a full receive buffer.");
  // Without a udpPort source, port 0 is passed. When no drop count comes back, the family has only
  // its header.
  if (std::optional<uint64_t> drops = udpReceiveDrops(s.udpPort ? s.udpPort() : 0)) {
    w.sample("ombrexa_udp_receive_drops_total", *drops);
  }
  w.family("ombrexa_resident_memory_bytes", MetricType::kGauge, "Resident set size of the daemon.");
  if (std::optional<uint64_t> rss = residentMemoryBytes()) {
    w.sample("ombrexa_resident_memory_bytes", *rss);
  }

  // The endpoint's own families appear only when its counters were supplied.
  if (s.server != nullptr) {
    w.family("ombrexa_status_requests_total", MetricType::kCounter,
             "Requests answered by this endpoint.");
    w.sample("ombrexa_status_requests_total",
             s.server->requests.load(std::memory_order_relaxed));
    w.family("ombrexa_status_rejected_total", MetricType::kCounter,
             "Connections to this endpoint refused or cut short, by bound.");
    // One family with a reason label covers each StatusServerCounters field except requests.
    w.sample("ombrexa_status_rejected_total",
             s.server->rejectedConnectionLimit.load(std::memory_order_relaxed), "reason",
             "connection_limit");
    w.sample("ombrexa_status_rejected_total",
             s.server->closedDeadline.load(std::memory_order_relaxed), "reason", "deadline");
    w.sample("ombrexa_status_rejected_total",
             s.server->rejectedTooLarge.load(std::memory_order_relaxed), "reason", "too_large");
    w.sample("ombrexa_status_rejected_total",
             s.server->rejectedBadRequest.load(std::memory_order_relaxed), "reason",
             "bad_request");
  }
  return w.text();
}

HttpResponse handleStatusRequest(const StatusSources& s, std::string_view path) {
  // Paths must match exactly, so "/healthz/" and "/metrics/" get the 404.
  if (path == "/healthz") {
    Health h = checkHealth(s);
    // A 503 while unhealthy lets a probe act on the status code alone, and the body carries
    // checkHealth's reason.
    return HttpResponse{.status = h.ok ? 200 : 503, .body = h.text + "\n"};
  }
  if (path == "/metrics") {
    return HttpResponse{.status = 200, .contentType = kExpositionContentType,
                        .body = renderMetrics(s)};
  }
  return HttpResponse{.status = 404, .body = "not found: try /healthz or /metrics\n"};
}

}  // namespace ombrexa
