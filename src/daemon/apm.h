// The daemon object: start-up (Init), start of the tasks (Run) and the orderly
// stop (Shutdown). NewAPM/Init/Run run on the entry thread before any other task
// exists. Shutdown may run on the entry thread or on a faulting task's crash
// guard while other tasks are alive. apiKeys and serverMetricsEnabled are
// exchanged atomically; everything else is written before tasks start.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aggregate/registry.h"
#include "core/config.h"
#include "core/log.h"
#include "core/status.h"
#include "status/status_address.h"

namespace ombrexa {

class Ingest;
class Monitor;
struct MonitorQueues;
class SubmissionPool;
class StatusEndpoint;

// Display name of the user agent; the sender appends " " + the daemon version.
inline constexpr const char* kUserAgentName = "Ombrexa Profiler Daemon (C++)";

// Waits between key-hash fetch attempts double from 1 s up to this cap.
inline constexpr std::chrono::seconds kMaxKeyHashRetryWait{64};

// The stop is bounded whatever the backend does (accepts and never answers,
// stalls mid-body): once intake has been drained (at most 5 s), the last report
// and any trace batch get this long to reach the backend; requests still in
// flight then are abandoned and logged. Drain plus window stay well within 30 s,
// below the unit's TimeoutStopSec=45, so systemd never kills a stopping daemon
// and its last report. 20 s is ample for a healthy backend to take a report.
inline constexpr std::chrono::seconds kStopSendWindow{20};
// The safety net behind that window: a stop still running this long after it
// began (held by something other than the backend) removes the PID file and
// ends the process with exit status 1.
inline constexpr std::chrono::seconds kStopHardLimit{29};

class APM {
 public:
  // Waits between key-hash fetches; returns false when a stop was requested
  // (SIGINT or SIGTERM) during the wait.
  using SleepFn = std::function<bool(std::chrono::seconds)>;
  using FetchFn = std::function<Result<std::string>()>;

  explicit APM(const Config& c);
  ~APM();
  APM(const APM&) = delete;
  APM& operator=(const APM&) = delete;

  // Start-up preparation: stale socket, PID file, host name, sender logger,
  // start time, environment, sender, key-hash algorithm (retried for ever),
  // host metrics. A failure has been logged with its message when this returns
  // an error; the caller ends the process with exit status 1, unless
  // stopRequested() tells that SIGINT/SIGTERM came while waiting for the backend.
  Status Init(const std::string& userAgent);

  // Init (exit status 1 on failure), then the queues, the stream listener and
  // the three long-lived tasks. Returns true once they run, false when a stop
  // was requested during start-up (nothing runs; the caller stops in order).
  bool Run();

  bool stopRequested() const { return stopRequested_; }

  // The operator's status endpoint (`status`, opt-in): Run opens it before the
  // listeners and serves it until the process ends. Set before Run.
  void setStatusAddress(std::optional<StatusAddress> address) {
    statusAddress_ = std::move(address);
  }

  // Closes the stream listener when one is open (draining intake), gives the
  // sender its stop deadline (kStopSendWindow from then), submits a last report
  // when `submitData` is true (waiting for it, at most until the deadline),
  // removes the PID file. Ends the process itself past kStopHardLimit. Safe to
  // call more than once and from a crash guard nested inside another Shutdown.
  void Shutdown(bool submitData);

  // Hooks for the components that Run starts (set on the entry thread before
  // they run, or by the monitor loop's owner):
  // closes the stream listener; called at most once by Shutdown.
  void setListenerCloser(std::function<void()> close);
  // builds the last aggregation report without racing with the monitor loop,
  // submits it and returns when the submission has finished.
  void setLastReport(std::function<void()> submitLastReport);

  // API keys of the last configuration answer; written by the monitor loop,
  // read by the crash guard. Never null.
  std::shared_ptr<const std::vector<std::string>> apiKeys() const;
  void setApiKeys(std::vector<std::string> keys);

  bool serverMetricsEnabled() const { return serverMetricsEnabled_.load(); }
  void setServerMetricsEnabled(bool on) { serverMetricsEnabled_.store(on); }

  // Platform name sent with every aggregation report ("Debian 12", "darwin").
  const std::string& platformOs() const { return platformOs_; }
  // The sender's logger ("sender: " prefix), valid after Init.
  const Logger& logger() const { return logger_; }

  // Test seams: the wait between key-hash fetches (default: a wait for SIGINT
  // or SIGTERM, which stays blocked, bounded by the wait time) and the fetch
  // itself (default: sender()->fetchKeyHashAlgorithm()).
  void setSleepForTest(SleepFn sleep) { sleep_ = std::move(sleep); }
  void setFetchKeyHashForTest(FetchFn fetch) { fetchKeyHash_ = std::move(fetch); }

 private:
  std::string platformOs_;
  std::atomic<bool> serverMetricsEnabled_;
  Logger logger_{2, "sender: "};
  int senderLogFd_ = -1;  // the sender's own descriptor on the log file; kept open

  // The registry; the monitor loop owns it once Run has started the loop.
  ApplicationMap apps_;
  // What Run starts; kept for the life of the process (never torn down: the
  // process ends with them running).
  std::unique_ptr<MonitorQueues> queues_;
  std::unique_ptr<SubmissionPool> submissions_;
  std::unique_ptr<Monitor> monitor_;
  std::unique_ptr<Ingest> ingest_;
  // Binds the status endpoint on statusAddress_ (Run, entry thread).
  Status openStatusEndpoint();
  std::optional<StatusAddress> statusAddress_;
  std::unique_ptr<StatusEndpoint> status_;  // null without `status`

  std::mutex hooksMutex_;
  std::function<void()> closeListener_;  // guarded by hooksMutex_
  std::function<void()> lastReport_;     // guarded by hooksMutex_

  bool stopRequested_ = false;
  std::atomic<bool> stopDeadlineSet_{false};  // the first Shutdown set the sender's deadline
  SleepFn sleep_;
  FetchFn fetchKeyHash_;
};

// Creates the daemon object, makes it the daemon-wide `apm` (replacing an
// earlier one) and copies `c` into `conf`.
APM& NewAPM(const Config& c);

// The daemon-wide object; nullptr before NewAPM.
APM* apm();

// Waits of the key-hash retry loop for attempt 1, 2, ...: 1, 2, 4, ... 64, 64 s.
std::chrono::seconds keyHashRetryWait(int failedAttempts);

}  // namespace ombrexa
