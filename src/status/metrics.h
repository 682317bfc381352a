// What the status endpoint shows: the daemon's health and its metrics in the
// Prometheus text format. Everything is read from atomics, queue sizes (each
// under its queue's own lock, briefly) and /proc, never from the registry, so
// rendering never waits for the monitor loop. Called on the status server's
// thread; the sources must outlive every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/self_metrics.h"
#include "status/exposition.h"
#include "status/http_server.h"

namespace ombrexa {

// The monitor loop passes at least once a second and stamps
// selfMetrics.loopHeartbeatNanos each time; a stamp older than this means the
// loop is stuck (or gone), which is what a liveness probe must catch.
inline constexpr std::chrono::seconds kHealthStaleAfter{5};

struct QueueSource {
  std::string name;             // label value: "measurements", "profiles", ...
  std::function<size_t()> size;  // current depth; any thread
  size_t capacity = 0;
};

struct StatusSources {
  std::vector<QueueSource> queues;
  // The sender's count of sends without an answer; nullopt without a sender.
  std::function<std::optional<uint32_t>()> backendErrors;
  // Local port of the daemon's UDP listener (0 or unset: no kernel drop count).
  std::function<uint16_t()> udpPort;
  // The status server's own counters; null when there is none (tests).
  const StatusServerCounters* server = nullptr;
  // Steady-clock now in ns, the clock of loopHeartbeatNanos (tests inject).
  std::function<int64_t()> steadyNowNanos;
  const SelfMetrics* self = &selfMetrics;
  const DaemonDebugInfo* debug = &debugInfo;
};

struct Health {
  bool ok = false;
  std::string text;  // one line: why
};

// Healthy while the loop's heartbeat is set and at most kHealthStaleAfter old.
Health checkHealth(const StatusSources& sources);

// The whole /metrics text.
std::string renderMetrics(const StatusSources& sources);

// Routes "/healthz" (200 or 503), "/metrics" (200), anything else 404.
HttpResponse handleStatusRequest(const StatusSources& sources, std::string_view path);

// One exported field of SelfMetrics (for the test that every field is shown).
struct SelfMetricField {
  size_t offset;  // of the field within SelfMetrics
  size_t size;
  const char* family;
};
std::vector<SelfMetricField> selfMetricFields();

}  // namespace ombrexa
