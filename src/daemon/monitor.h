// The monitor loop: one thread that owns the registry of applications and is the
// only consumer of the four queues. It aggregates measurements, annotates, decides
// on and prepares traces, aggregates errors, applies configuration answers, samples
// host metrics and, on its report timer, moves the aggregates into a report that a
// submission task sends. It never waits on the network: submissions are handed to
// the hooks, which start them elsewhere.
//
// Threads: run() and the handle*() methods belong to the loop's thread alone.
// takeLastReport() may be called from any thread (shutdown, crash guard).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aggregate/registry.h"
#include "aggregate/report.h"
#include "backend/config_response.h"
#include "core/bounded_queue.h"
#include "core/records.h"
#include "core/spare_pool.h"

namespace ombrexa {

// Queue capacities: producers wait when a queue is full, nothing is dropped.
inline constexpr size_t kMeasurementQueueCapacity = 10000;
inline constexpr size_t kProfileQueueCapacity = 1000;
inline constexpr size_t kErrorQueueCapacity = 1000;
inline constexpr size_t kConfigQueueCapacity = 10;

// Used measurements the loop keeps for the UDP reader to decode into again, so
// that neither thread allocates per datagram. The loop takes measurements when
// the queue is half full at the latest, so this many cover what circulates
// between two passes at any rate. Memory: a spare is sizeof(Measurement) plus
// its strings, each trimmed to kSpareStringBytes when given back, so under 1 KB;
// 5,000 spares stay under 5 MB even when every string was long, and under
// 1.5 MB with the PHP Client's usual keys and names. The pool only fills as far
// as the traffic ever needed.
inline constexpr size_t kSpareMeasurements = kMeasurementQueueCapacity / 2;
// A spare's string keeps its memory up to this capacity; a longer one (only a
// client sending unusually long keys or names makes it) is released.
inline constexpr size_t kSpareStringBytes = 256;

// Bounds what a spare measurement holds (see kSpareStringBytes).
inline void trimSpareMeasurement(Measurement& m) {
  for (std::string* s : {&m.ApiKey, &m.Operation, &m.Service}) {
    if (s->capacity() > kSpareStringBytes) std::string().swap(*s);
  }
}

// The four queues, sharing one wake-up so the loop sleeps until any has work.
// Measurements, traces and errors only need to reach the next report or
// submission: the loop takes them on a short tick rather than being woken for
// every push (MonitorOptions::measurementTick). Configuration answers wake it.
struct MonitorQueues {
  MonitorQueues() = default;
  // kEveryPush wakes the loop for every push (benchmarks compare).
  explicit MonitorQueues(WakePolicy wakes) : wakes_(wakes) {}

 private:
  WakePolicy wakes_ = WakePolicy::kCoalesced;

 public:
  Wakeup wakeup;
  BoundedQueue<Measurement> measurements{kMeasurementQueueCapacity, &wakeup, wakes_};
  // Filled by the loop with the measurements it has handled, emptied by the
  // UDP reader (any threads; one lock per batch).
  SparePool<Measurement> spareMeasurements{kSpareMeasurements, &trimSpareMeasurement};
  BoundedQueue<Profile> profiles{kProfileQueueCapacity, &wakeup, wakes_};
  BoundedQueue<Error> errors{kErrorQueueCapacity, &wakeup, wakes_};
  ConfigQueue configs{kConfigQueueCapacity, &wakeup};
};

// What the loop calls outside the registry. Every hook runs on the loop's thread
// and must return at once.
struct MonitorHooks {
  // Starts the submission of a report (a task of its own).
  std::function<void(AggregatedMeasurementsMap&&)> submitAggregations;
  // Starts the submission of one accepted trace (a task of its own).
  std::function<void(Profile&&)> submitProfile;
  // Applies a configuration answer; returns the report interval in seconds.
  std::function<int64_t(const ConfigResponse&, ApplicationMap&)> updateConfig;
  // The sender's count of sends without an answer; nullopt without a sender.
  std::function<std::optional<uint32_t>()> backendErrors;
  // Samples host metrics (once a second while host metrics are on).
  std::function<void()> updateServerStats;
  // Writes the host-metric annotations of an accepted trace's root span.
  std::function<void(StringMap&)> annotateServerStats;
  // Optional: called on a pass of the loop at most once a second (the loop
  // passes at least once a second, even idle), e.g. for a service watchdog.
  std::function<void()> heartbeat;
};

struct MonitorOptions {
  std::string server;  // host name written into traces and reports
  std::string platformOs;
  bool serverMetricsEnabled = true;
  // Seconds to the first report; drawn from [10, 60) when unset.
  std::optional<int64_t> firstReportSeconds;
  // How long after taking measurements (traces, errors) the loop comes back
  // for more, rather than on every push: at everyday rates one wake-up then
  // takes tens of them instead of one each. Measurements only need to reach the next
  // report, and the queue holds 10,000 (producers wake the loop at once when it
  // is half full), so a few milliseconds delay nothing that matters. Zero takes
  // them at every pass (benchmarks compare).
  std::chrono::milliseconds measurementTick{5};
};

class Monitor {
 public:
  Monitor(ApplicationMap& apps, MonitorQueues& queues, MonitorHooks hooks, MonitorOptions options);

  // The loop. Returns only after takeLastReport() has taken the final report;
  // a fault leaves a last report for takeLastReport() and is rethrown.
  void run();

  // The last report, for shutdown: the loop first takes every measurement, trace,
  // error and answer already queued at the moment of the call, then builds the
  // report and stops. When the loop is not running, or when called on the loop's
  // own thread (its crash guard), the report is built directly. A loop that
  // faulted leaves the report it made at the fault for the first caller, on any
  // thread; later callers get nothing.
  std::optional<AggregatedMeasurementsMap> takeLastReport();

  // Event handlers, each one event to its end (loop thread only; public for tests).
  void handleReportTick();
  void handleHostMetricsTick();
  void handleConfig(ConfigAnswer& answer);
  void handleMeasurement(Measurement& m);
  void handleProfile(Profile& p);
  void handleError(Error& e);

  int64_t reportSeconds() const { return seconds_; }

 private:
  using Clock = std::chrono::steady_clock;

  void runLoop();
  // Stamps selfMetrics.loopHeartbeatNanos; calls hooks_.heartbeat when due.
  void beat(Clock::time_point now);
  bool coalescedQueueHalfFull() const;
  AggregatedMeasurementsMap buildReport();
  void submitReport();
  void earlySubmission();
  void drainQueued();
  bool serveLastReportRequest();
  void setUsesTransactionsRule(Application& app, const std::string& operation);

  ApplicationMap& apps_;
  MonitorQueues& queues_;
  MonitorHooks hooks_;
  MonitorOptions options_;

  // Report interval the timer is to have, and whether it must be rebuilt with it
  // at its next tick.
  int64_t seconds_ = 60;
  bool updateTimer_ = true;
  Clock::time_point nextReport_;
  Clock::duration reportPeriod_{};
  Clock::time_point nextHostMetrics_;
  // Measurements, traces and errors are taken in a pass when this time comes
  // (or a queue is half full); while polling_ the loop comes back by itself
  // at that time, and pushes do not wake it. passTook_: the current pass has
  // taken something, so the loop keeps polling after it.
  Clock::time_point nextPass_;
  bool polling_ = false;
  bool passTook_ = false;
  Clock::time_point nextHeartbeatHook_;

  // Hand-over of the last report to another thread.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool running_ = false;
  // The last report was taken: the loop must not run (again).
  bool finished_ = false;
  bool lastReportRequested_ = false;
  std::optional<AggregatedMeasurementsMap> lastReport_;
  std::thread::id loopThread_;
  // Set while the loop takes what is queued for the last report.
  bool draining_ = false;
  // The loop ended with a fault (guarded by mutex_).
  bool faulted_ = false;
};

}  // namespace ombrexa
