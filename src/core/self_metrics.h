// The daemon's own operational counters and gauges, for the operator (status
// endpoint, logs), never sent to the backend: the report's "debug" object keeps
// its fixed set of counters (diagnostics.h). Any thread changes and reads them
// with relaxed atomic operations; values read together are not one snapshot.
#pragma once

#include <atomic>
#include <cstdint>

namespace ombrexa {

// Counters only grow (64-bit, never reset); gauges are set to the current value.
struct SelfMetrics {
  // Intake.
  std::atomic<uint64_t> udpDatagrams{0};          // datagrams read from the UDP socket
  std::atomic<uint64_t> socketConnections{0};     // connections accepted on the stream socket
  std::atomic<uint64_t> socketMessages{0};        // whole messages read and decoded

  // Items dropped because a bound was reached, by bound.
  std::atomic<uint64_t> droppedApplicationLimit{0};   // items of a new API key past the application bound
  std::atomic<uint64_t> droppedOperationLimit{0};     // measurements of a new operation past the per-application bound
  std::atomic<uint64_t> droppedErrorGroupLimit{0};    // errors of a new fingerprint past the per-application bound
  std::atomic<uint64_t> applicationsForgotten{0};     // idle applications removed from the registry
  std::atomic<uint64_t> socketDeadlineClosed{0};      // connections closed because the whole message did not arrive in time
  std::atomic<uint64_t> socketOversizeClosed{0};      // connections closed because a message passed the size cap
  std::atomic<uint64_t> socketBudgetPauses{0};        // times reading paused because unfinished messages hold the byte budget
  std::atomic<uint64_t> droppedSingleTracesCount{0};  // pending single traces dropped past the count bound
  std::atomic<uint64_t> droppedSingleTracesBytes{0};  // pending single traces dropped past the byte bound
  std::atomic<uint64_t> droppedBackendDown{0};        // single traces not sent under the backend-down rule
  std::atomic<uint64_t> droppedRateLimit{0};          // single traces not sent under the rate limit
  std::atomic<uint64_t> excerptsDenied{0};            // source excerpts refused: the client could not read the file
  std::atomic<uint64_t> logWriteFailures{0};          // log lines lost to a failed write
  std::atomic<uint64_t> stopAbandonedRequests{0};     // requests still in flight at the stop deadline

  // Backend.
  std::atomic<uint64_t> reportsSent{0};
  std::atomic<uint64_t> reportsFailed{0};
  std::atomic<uint64_t> traceBatchesSent{0};
  std::atomic<uint64_t> traceBatchesFailed{0};
  std::atomic<uint64_t> singleTracesSent{0};
  std::atomic<uint64_t> singleTracesFailed{0};
  std::atomic<int64_t> lastReportUnixSeconds{0};  // gauge: when the last report submission ended (0: none yet)
  std::atomic<int64_t> lastReportOk{0};           // gauge: 1 when it succeeded, 0 otherwise

  // Gauges kept by the monitor loop.
  std::atomic<int64_t> applicationsHeld{0};
  std::atomic<int64_t> operationsHeld{0};          // operations in the current aggregates, all applications
  std::atomic<int64_t> loopHeartbeatNanos{0};      // steady-clock time of the loop's last pass (ns)
};

// The single daemon-wide set; never replaced.
inline SelfMetrics selfMetrics;

}  // namespace ombrexa
