#include "daemon/monitor.h"

#include <algorithm>
#include <utility>

#include "aggregate/aggregated_measurements.h"
#include "aggregate/error_intake.h"
#include "core/config.h"
#include "core/diagnostics.h"
#include "core/log.h"
#include "core/random.h"
#include "core/self_metrics.h"
#include "core/submission_state.h"
#include "traces/keep_decision.h"
#include "traces/prepare_trace.h"

namespace ombrexa {
namespace {

// Measurements handled per pick of the measurement queue: the queue hands them
// over in one lock, and the loop handles them one by one exactly as if it had
// picked the queue that many times in a row.
constexpr size_t kMeasurementBatch = 256;

// The first report comes 10 to 59 whole seconds after the loop starts.
constexpr int64_t kFirstReportMinSeconds = 10;
constexpr int64_t kFirstReportSpreadSeconds = 50;

constexpr std::chrono::seconds kHostMetricsPeriod{1};

// The loop passes at least this often even when idle, so an operator (or a
// watchdog) can tell a quiet loop from a stuck one.
constexpr std::chrono::seconds kHeartbeatPeriod{1};

// Advances a periodic deadline past `now`; ticks missed while the loop was busy
// collapse into the one being handled.
template <typename TimePoint, typename Duration>
void advance(TimePoint& deadline, Duration period, TimePoint now) {
  deadline += period;
  if (deadline <= now) deadline = now + period;
}

}  // namespace

Monitor::Monitor(ApplicationMap& apps, MonitorQueues& queues, MonitorHooks hooks,
                 MonitorOptions options)
    : apps_(apps), queues_(queues), hooks_(std::move(hooks)), options_(std::move(options)) {}

void Monitor::run() {
  try {
    runLoop();
  } catch (...) {
    // The report is made here, on the loop's thread, for whoever takes it
    // first: the loop's own crash guard, or a capture on another thread that
    // waits for it while holding the crash lock the loop's guard needs.
    std::optional<AggregatedMeasurementsMap> report;
    try {
      report = buildReport();
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!lastReport_) lastReport_ = std::move(report);
      running_ = false;
      finished_ = true;
      faulted_ = true;
    }
    cv_.notify_all();
    throw;
  }
}

void Monitor::runLoop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    running_ = true;
    loopThread_ = std::this_thread::get_id();
  }
  Clock::time_point now = Clock::now();
  int64_t first = options_.firstReportSeconds.value_or(
      kFirstReportMinSeconds + daemonRandom().intn(kFirstReportSpreadSeconds));
  reportPeriod_ = std::chrono::seconds(first);
  nextReport_ = now + reportPeriod_;
  nextHostMetrics_ = now + kHostMetricsPeriod;
  debugLogMsg("Adjusting timer by %d seconds in first run.", 60);
  seconds_ = 60;
  updateTimer_ = true;

  enum Event { kReport, kHostMetrics, kConfig, kMeasurement, kProfile, kError };
  std::vector<Measurement> measurements;
  measurements.reserve(kMeasurementBatch);
  nextPass_ = now;
  for (;;) {
    if (serveLastReportRequest()) return;
    now = Clock::now();
    beat(now);
    // Measurements, traces and errors only need to reach the next report or
    // submission: they are taken in passes on a short tick rather than on a
    // wake-up per push. A queue at half capacity starts a pass at once.
    const bool passDue = now >= nextPass_ || coalescedQueueHalfFull();
    Event ready[6];
    int n = 0;
    if (now >= nextReport_) ready[n++] = kReport;
    if (options_.serverMetricsEnabled && now >= nextHostMetrics_) ready[n++] = kHostMetrics;
    if (!queues_.configs.empty()) ready[n++] = kConfig;
    if (passDue && !queues_.measurements.empty()) ready[n++] = kMeasurement;
    if (passDue && !queues_.profiles.empty()) ready[n++] = kProfile;
    if (passDue && !queues_.errors.empty()) ready[n++] = kError;
    if (n == 0) {
      if (passDue && passTook_) {
        // The pass emptied the queues: come back after a tick, meanwhile
        // pushes need not wake the loop.
        passTook_ = false;
        nextPass_ = now + options_.measurementTick;
        if (!polling_) {
          polling_ = true;
          queues_.wakeup.setPolling(true);
        }
        continue;
      }
      if (passDue && polling_) {
        // A whole tick without anything: from now on a push wakes the loop.
        // One more look, since a push made while polling did not.
        polling_ = false;
        queues_.wakeup.setPolling(false);
        continue;
      }
      Clock::time_point deadline = std::min(nextReport_, now + kHeartbeatPeriod);
      if (options_.serverMetricsEnabled) deadline = std::min(deadline, nextHostMetrics_);
      if (polling_ || !queues_.measurements.empty() || !queues_.profiles.empty() ||
          !queues_.errors.empty()) {
        deadline = std::min(deadline, nextPass_);
      }
      queues_.wakeup.waitUntil(deadline);
      continue;
    }
    // No priority among ready events: each has the same chance.
    switch (ready[n == 1 ? 0 : daemonRandom().intn(n)]) {
      case kReport:
        advance(nextReport_, reportPeriod_, now);
        handleReportTick();
        break;
      case kHostMetrics:
        advance(nextHostMetrics_, Clock::duration(kHostMetricsPeriod), now);
        handleHostMetricsTick();
        break;
      case kConfig: {
        ConfigAnswer answer;
        if (queues_.configs.tryPop(answer)) handleConfig(answer);
        break;
      }
      case kMeasurement: {
        measurements.clear();
        queues_.measurements.popSome(measurements, kMeasurementBatch);
        for (Measurement& m : measurements) handleMeasurement(m);
        // Back to the UDP reader, which decodes into them again.
        queues_.spareMeasurements.giveBack(measurements);
        passTook_ = true;
        break;
      }
      case kProfile: {
        Profile p;
        if (queues_.profiles.tryPop(p)) handleProfile(p);
        passTook_ = true;
        break;
      }
      case kError: {
        Error e;
        if (queues_.errors.tryPop(e)) handleError(e);
        passTook_ = true;
        break;
      }
    }
  }
}

bool Monitor::coalescedQueueHalfFull() const {
  return queues_.measurements.size() >= queues_.measurements.capacity() / 2 ||
         queues_.profiles.size() >= queues_.profiles.capacity() / 2 ||
         queues_.errors.size() >= queues_.errors.capacity() / 2;
}

void Monitor::beat(Clock::time_point now) {
  selfMetrics.loopHeartbeatNanos.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
      std::memory_order_relaxed);
  if (hooks_.heartbeat && now >= nextHeartbeatHook_) {
    nextHeartbeatHook_ = now + kHeartbeatPeriod;
    hooks_.heartbeat();
  }
}

void Monitor::handleReportTick() {
  logf(
      "Current: Collected %u measurements, %u profiles, %u summary profiles, %u exceptions since "
      "startup.\n",
      debugInfo.Measurements.load(), debugInfo.Profiles.load(), debugInfo.Traces.load(),
      debugInfo.Errors.load());
  if (conf.Debug) {
    std::optional<uint32_t> backendErrors =
        hooks_.backendErrors ? hooks_.backendErrors() : std::nullopt;
    debugLogMsg("Current: %u discarded traces, %u JSON decode failures, %u HTTP backend failures",
                debugInfo.DiscardedProfiles.load(), debugInfo.JsonErrors.load(),
                backendErrors.value_or(0));
  }
  if (updateTimer_) {
    debugLogMsg("Updating monitor timer tick to %lld seconds", static_cast<long long>(seconds_));
    reportPeriod_ = std::chrono::seconds(seconds_);
    nextReport_ = Clock::now() + reportPeriod_;
    updateTimer_ = false;
  }
  submitReport();
}

void Monitor::handleHostMetricsTick() {
  if (hooks_.updateServerStats) hooks_.updateServerStats();
}

void Monitor::handleConfig(ConfigAnswer& answer) {
  if (!answer || !hooks_.updateConfig) return;
  int64_t newSeconds = hooks_.updateConfig(*answer, apps_);
  if (newSeconds != seconds_) {
    debugLogMsg("Changing timer ticks from %lld seconds to %lld seconds",
                static_cast<long long>(seconds_), static_cast<long long>(newSeconds));
    updateTimer_ = true;
  }
  seconds_ = newSeconds;
}

void Monitor::setUsesTransactionsRule(Application& app, const std::string& operation) {
  if (!app.Config.usesTransactions && operation != kDefaultOperation) app.setUsesTransactions();
}

void Monitor::handleMeasurement(Measurement& m) {
  debugInfo.Measurements.fetch_add(1, std::memory_order_relaxed);
  debugLogMsg("accepted measurement");
  Application* app = admitApplication(m.ApiKey, apps_, RegistryClock::now());
  if (app == nullptr) return;  // counted: the registry is full
  setUsesTransactionsRule(*app, m.Operation);
  recordMeasurement(m, *app, apps_);
  earlySubmission();
}

void Monitor::handleProfile(Profile& p) {
  Application* admitted = admitApplication(p.ApiKey, apps_, RegistryClock::now());
  if (admitted == nullptr) return;  // counted: the registry is full
  Application& app = *admitted;
  // A new operation name past the bound on trace clocks: the trace and its
  // measurement are dropped (counted), as the measurement alone would be.
  if (!admitOperationName(app, apps_, p.Operation)) return;
  std::string receivedKey = p.ApiKey;
  p.ApiKey = hashApiKey(app);
  p.Server = options_.server;
  p.WallTime = 0;
  p.Environment = conf.Environment;
  setUsesTransactionsRule(app, p.Operation);

  OperationConfigLookup opConfig = getOperationConfig(app, p.Operation);
  if (opConfig.found && isIgnored(opConfig.config)) return;

  Span* root = p.Spans && !p.Spans->empty() ? &p.Spans->front() : nullptr;
  bool complete = root != nullptr && root->Stops && !root->Stops->empty();
  if (complete) {
    p.WallTime = root->Stops->front() / 1000;
    if (root->Annotations) {
      StringMap& a = *root->Annotations;
      for (const char* key : {"xhpv", "php"}) {
        if (auto it = a.find(key); it != a.end()) {
          apps_.Variables[key] = std::move(it->second);
          a.erase(it);
        }
      }
      if (auto it = a.find("err_exception"); it != a.end()) {
        if (app.Config.ErrorsEnabled) {
          const auto& ignored = app.Config.IgnoredExceptions;
          if (ignored && ignored->count(it->second) > 0) {
            p.Error = false;
            debugLogMsg("Ignored exception %s (%s)", it->second.c_str(),
                        joinMapKeys(&*ignored, ", ").c_str());
          }
        } else {
          a.erase("err_msg");
          a.erase("err_trace");
          a.erase("err_source");
        }
      }
    }
    if (options_.serverMetricsEnabled && hooks_.annotateServerStats) {
      // A root span without annotations gets a map of its own for the metrics.
      if (!root->Annotations) root->Annotations.emplace();
      hooks_.annotateServerStats(*root->Annotations);
    }
  }

  // The measurement of the trace, taken before the trace is handed on.
  Measurement m;
  m.ApiKey = std::move(receivedKey);
  m.Operation = p.Operation;
  m.OperationType = p.OperationType;
  m.WallTime = p.WallTime;
  m.Memory = p.Memory;
  m.Error = p.Error;
  m.Service = p.Service;

  if (complete) {
    initOperationLastProfile(p.Operation, app.LastProfiles);
    bool keep = !app.Config.isFetched || keepProfile(p, app.LastProfiles, app.Config);
    if (!keep) {
      if (app.Strategy->RecordSummary(p, app.Current.held, app.Config)) {
        debugLogProfile("summarize", p);
      } else {
        debugLogProfile("discarded", p);
        debugInfo.DiscardedProfiles.fetch_add(1, std::memory_order_relaxed);
      }
    } else {
      debugLogProfile("accepted", p);
      app.LastProfiles[p.Operation] = UTCNow();
      prepareTrace(p, app.Config);
      debugInfo.Profiles.fetch_add(1, std::memory_order_relaxed);
      if (hooks_.submitProfile) hooks_.submitProfile(std::move(p));
    }
  }

  recordMeasurement(m, app, apps_);
  earlySubmission();
}

void Monitor::handleError(Error& e) {
  if (recordError(std::move(e), apps_)) {
    debugLogMsg("accepted error.\n");
    debugInfo.Errors.fetch_add(1, std::memory_order_relaxed);
  }
}

AggregatedMeasurementsMap Monitor::buildReport() {
  ReportInputs inputs;
  if (hooks_.backendErrors) inputs.backendErrors = hooks_.backendErrors();
  return createMeasurementsMap(apps_, options_.server, options_.platformOs, inputs);
}

void Monitor::submitReport() {
  AggregatedMeasurementsMap report = buildReport();
  if (hooks_.submitAggregations) hooks_.submitAggregations(std::move(report));
}

void Monitor::earlySubmission() {
  // Until the first submission has started, every measurement and trace is
  // reported at once. Not while draining for the last report, which must hold
  // everything that reached the daemon.
  if (draining_) return;
  if (talkedHomeYet.load() == 0) submitReport();
}

void Monitor::drainQueued() {
  draining_ = true;
  // Only what is queued now: producers may go on adding while the loop drains.
  size_t configs = queues_.configs.size();
  size_t measurements = queues_.measurements.size();
  size_t profiles = queues_.profiles.size();
  size_t errors = queues_.errors.size();
  for (ConfigAnswer a; configs > 0 && queues_.configs.tryPop(a); --configs) handleConfig(a);
  for (Measurement m; measurements > 0 && queues_.measurements.tryPop(m); --measurements) {
    handleMeasurement(m);
  }
  for (Profile p; profiles > 0 && queues_.profiles.tryPop(p); --profiles) handleProfile(p);
  for (Error e; errors > 0 && queues_.errors.tryPop(e); --errors) handleError(e);
}

bool Monitor::serveLastReportRequest() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!lastReportRequested_) return false;
  }
  drainQueued();
  AggregatedMeasurementsMap report = buildReport();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastReport_ = std::move(report);
    running_ = false;
    finished_ = true;
  }
  cv_.notify_all();
  return true;
}

std::optional<AggregatedMeasurementsMap> Monitor::takeLastReport() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (lastReport_) {
      AggregatedMeasurementsMap report = std::move(*lastReport_);
      lastReport_.reset();
      return report;
    }
    if (running_ && std::this_thread::get_id() != loopThread_) {
      lastReportRequested_ = true;
      lock.unlock();
      queues_.wakeup.notify();
      lock.lock();
      cv_.wait(lock, [this] { return lastReport_.has_value() || !running_; });
      if (lastReport_) {
        AggregatedMeasurementsMap report = std::move(*lastReport_);
        lastReport_.reset();
        return report;
      }
    }
    // The report made at the fault was taken already (or could not be made).
    if (faulted_) return std::nullopt;
    // From here on the loop must not start (or run again): the registry is ours,
    // and so is what is still queued.
    if (std::this_thread::get_id() != loopThread_) {
      finished_ = true;
      lock.unlock();
      drainQueued();
    }
  }
  // The loop is not running (not started, or already stopped), or this is the
  // loop's own thread: nobody else touches the registry now.
  return buildReport();
}

}  // namespace ombrexa
