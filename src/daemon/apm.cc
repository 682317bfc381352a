#include "daemon/apm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "backend/remote_config.h"
#include "backend/sender.h"
#include "backend/submission.h"
#include "backend/submission_pool.h"
#include "core/crash_guard.h"
#include "core/diagnostics.h"
#include "core/os_error.h"
#include "core/time.h"
#include "daemon/bind_address.h"
#include "daemon/environment.h"
#include "daemon/monitor.h"
#include "daemon/notify.h"
#include "daemon/pid_file.h"
#include "daemon/signals.h"
#include "daemon/stop_watchdog.h"
#include "host/platform.h"
#include "host/server_stats.h"
#include "ingest/ingest.h"
#include "ingest/stream_listener.h"
#include "status/status_endpoint.h"

namespace ombrexa {
namespace {

std::unique_ptr<APM>& apmSlot() {
  static std::unique_ptr<APM> slot;
  return slot;
}

bool isBlank(const std::string& s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

Result<std::string> systemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Status::Error(osErrorText(errno));
  return std::string(buf);
}

}  // namespace

APM::APM(const Config& c)
    : platformOs_(ombrexa::platformOs()),
      serverMetricsEnabled_(!c.DisableServerMetrics),
      sleep_([](std::chrono::seconds wait) {
        // SIGINT and SIGTERM are blocked in every thread: take one here, or the
        // daemon could not be stopped while the backend stays unreachable.
        int sig = waitForTerminationSignalFor(wait);
        if (sig == 0) return true;
        logf("Caught signal %s: shutting down.", signalName(sig));
        return false;
      }) {}

APM& NewAPM(const Config& c) {
  // The registry of applications belongs to the monitor loop, which creates it
  // empty (LastRevision 0, no variables, no applications) when it is built.
  apmSlot() = std::make_unique<APM>(c);
  conf = c;
  return *apmSlot();
}

APM* apm() { return apmSlot().get(); }

std::chrono::seconds keyHashRetryWait(int failedAttempts) {
  std::chrono::seconds wait{1};
  for (int i = 1; i < failedAttempts && wait < kMaxKeyHashRetryWait; ++i) wait *= 2;
  return wait;
}

Status APM::Init(const std::string& userAgent) {
  if (Status s = cleanupDeadSocket(conf.BindAddr); !s.ok()) {
    logf("Could not clean up socket: %s\n", s.message().c_str());
    return s;
  }
  if (Status s = handlePID(conf.PIDFile); !s.ok()) {
    logf("Could not handle PID file: %s\n", s.message().c_str());
    return s;
  }
  if (isBlank(conf.Hostname)) {
    Result<std::string> name = systemHostname();
    if (!name.ok() || name->empty()) {
      logLine("Cannot determine hostname. Aborting..");
      return Status::Error(name.ok() ? "empty host name" : name.message());
    }
    conf.Hostname = *name;
  }
  if (!conf.LogFile.empty()) {
    Result<int> fd = openLogFile(conf.LogFile);
    if (!fd.ok()) {
      logf("error opening file: %s", fd.message().c_str());
      return fd.status();
    }
    senderLogFd_ = *fd;  // stays open for the life of the process
    // SIGHUP reopens it together with the standard log's descriptor.
    logFiles().add(conf.LogFile, *fd);
    logger_ = Logger(*fd, "sender: ");
  } else {
    logger_ = Logger(2, "sender: ");
  }
  debugInfo.StartupTime.store(unixSeconds(UTCNow()));

  if (!conf.Environment.empty()) {
    Result<std::string> env = validateEnvironment(conf.Environment);
    if (!env.ok()) {
      logf("Failed to validate environment: %s\n", env.message().c_str());
      return env.status();
    }
    if (*env != conf.Environment) {
      logf(
          "WARN: The environment '%s' is not valid. We are reporting this server with the "
          "modified environment name '%s'.\n",
          conf.Environment.c_str(), env->c_str());
      conf.Environment = *env;
    }
    logf("Sending for Environment '%s'", conf.Environment.c_str());
  }

  Result<std::unique_ptr<Sender>> created = NewSender(
      conf.ProfilerAddr, userAgent + " " + conf.ProfilerDaemonVersion, conf.Proxy, conf.ServerCert,
      conf.DryRun, conf.Debug, conf.LogOutgoingPayloads, conf.InsecureHTTPS, logger_);
  if (!created.ok()) {
    logf("Could not create the HTTP sender: %s", created.message().c_str());
    return created.status();
  }
  setSender(std::move(*created));

  FetchFn fetch = fetchKeyHash_;
  // A fetch that waits on a hung backend gives up as soon as SIGINT or SIGTERM
  // is pending; the wait below then takes the signal at once.
  if (!fetch) fetch = [] { return sender()->fetchKeyHashAlgorithm(terminationSignalPending); };
  for (int failures = 1;; ++failures) {
    Result<std::string> algorithm = fetch();
    if (algorithm.ok()) {
      conf.KeyHashAlgorithm = *algorithm;
      break;
    }
    std::chrono::seconds wait = keyHashRetryWait(failures);
    logf("Fetching key hash algorithm failed, retrying after %lld seconds.",
         static_cast<long long>(wait.count()));
    if (!sleep_(wait)) {
      stopRequested_ = true;
      return Status::Error("stopped while fetching the key hash algorithm");
    }
  }

  logf("Collecting for %s\n", conf.Hostname.c_str());

  if (isDocker()) {
    setServerMetricsEnabled(false);
  } else {
    // Also when `disable-server-metrics` cleared the flag: only the sampling
    // on the monitor loop depends on it.
    initServerStats();
  }
  return Status::Ok();
}

bool APM::Run() {
  if (Status s = Init(kUserAgentName); !s.ok()) {
    if (stopRequested_) return false;
    std::exit(1);
  }
  queues_ = std::make_unique<MonitorQueues>();
  if (statusAddress_) {
    // Before the listeners, so that a port in use ends the start-up cleanly.
    if (Status s = openStatusEndpoint(); !s.ok()) {
      logf("Could not open the status endpoint: %s", s.message().c_str());
      std::exit(1);
    }
  }

  std::unique_ptr<StreamListener> listener = openBindAddressListener(conf.BindAddr);
  if (listener->disablesServerMetrics()) setServerMetricsEnabled(false);
  ingest_ = std::make_unique<Ingest>(
      IngestQueues{queues_->measurements, queues_->profiles, queues_->errors,
                   &queues_->spareMeasurements});
  // The stop first takes in what clients already handed over (bounded).
  setListenerCloser([ingest = ingest_.get()] {
    ingest->drainForStop(std::chrono::steady_clock::now() + kStopDrainWindow);
  });

  submissions_ = std::make_unique<SubmissionPool>(&queues_->configs);
  MonitorHooks hooks{
      .submitAggregations =
          [pool = submissions_.get()](AggregatedMeasurementsMap&& report) {
            pool->postAggregations(std::move(report));
          },
      .submitProfile =
          [pool = submissions_.get()](Profile&& profile) { pool->postProfile(std::move(profile)); },
      .updateConfig = [](const ConfigResponse& answer,
                         ApplicationMap& apps) { return updateConfig(answer, apps); },
      .backendErrors = []() -> std::optional<uint32_t> {
        if (Sender* s = sender()) return s->GetBackendErrors();
        return std::nullopt;
      },
      .updateServerStats = [] { updateServerStats(); },
      .annotateServerStats = [](StringMap& a) { annotateServerStats(serverStats, a); },
      // systemd's watchdog hears from the loop itself: a stuck loop stops the pings.
      .heartbeat = [] { systemdNotifier().watchdogPing(); },
  };
  monitor_ =
      std::make_unique<Monitor>(apps_, *queues_, std::move(hooks),
                                MonitorOptions{.server = conf.Hostname,
                                               .platformOs = platformOs_,
                                               .serverMetricsEnabled = serverMetricsEnabled(),
                                               .firstReportSeconds = std::nullopt});
  setLastReport([this] {
    std::optional<AggregatedMeasurementsMap> report = monitor_->takeLastReport();
    // Reports made earlier but still waiting go first, then the last one.
    submissions_->stop();
    if (report) submitAggregations(std::move(*report), nullptr);
  });

  ingest_->startUdpListener(conf.UDPAddr);
  ingest_->startSocketListener(std::move(listener));
  std::thread([monitor = monitor_.get()] {
    runGuarded("monitor", [monitor] { monitor->run(); });
  }).detach();
  if (status_) status_->start();
  return true;
}

Status APM::openStatusEndpoint() {
  MonitorQueues* q = queues_.get();
  StatusSources sources;
  sources.queues = {
      {"measurements", [q] { return q->measurements.size(); }, q->measurements.capacity()},
      {"profiles", [q] { return q->profiles.size(); }, q->profiles.capacity()},
      {"errors", [q] { return q->errors.size(); }, q->errors.capacity()},
      {"configs", [q] { return q->configs.size(); }, q->configs.capacity()},
  };
  sources.backendErrors = []() -> std::optional<uint32_t> {
    if (Sender* s = sender()) return s->GetBackendErrors();
    return std::nullopt;
  };
  // ingest_ is set on this thread before the endpoint's thread starts; the
  // port, fixed once bound, is asked once (on the endpoint's thread).
  sources.udpPort = [this, port = uint16_t{0}]() mutable {
    if (port == 0 && ingest_) port = ingest_->udpPort();
    return port;
  };
  Result<std::unique_ptr<StatusEndpoint>> endpoint =
      StatusEndpoint::open(*statusAddress_, std::move(sources));
  if (!endpoint.ok()) return endpoint.status();
  status_ = std::move(*endpoint);
  return Status::Ok();
}

APM::~APM() = default;

void APM::Shutdown(bool submitData) {
  StopWatchdog watchdog(kStopHardLimit, [] {
    logf("The stop did not end within %lld seconds: exiting without waiting any longer",
         static_cast<long long>(kStopHardLimit.count()));
    if (!conf.PIDFile.empty()) std::remove(conf.PIDFile.c_str());
    _exit(1);
  });
  std::function<void()> closeListener;
  std::function<void()> lastReport;
  {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    closeListener = std::move(closeListener_);
    closeListener_ = nullptr;
    lastReport = lastReport_;
  }
  if (closeListener) closeListener();
  // Intake is drained: from here on only the backend can hold the stop up.
  if (Sender* s = sender(); s != nullptr && !stopDeadlineSet_.exchange(true)) {
    s->abandonAfter(std::chrono::steady_clock::now() + kStopSendWindow);
  }
  if (submitData && lastReport) lastReport();
  if (!conf.PIDFile.empty()) std::remove(conf.PIDFile.c_str());
  // The endpoint served through the stop (a probe sees the loop end); only its
  // socket file goes.
  if (status_) status_->removeSocketFile();
}

void APM::setListenerCloser(std::function<void()> close) {
  std::lock_guard<std::mutex> lock(hooksMutex_);
  closeListener_ = std::move(close);
}

void APM::setLastReport(std::function<void()> submitLastReport) {
  std::lock_guard<std::mutex> lock(hooksMutex_);
  lastReport_ = std::move(submitLastReport);
}

std::shared_ptr<const std::vector<std::string>> APM::apiKeys() const { return currentApiKeys(); }

void APM::setApiKeys(std::vector<std::string> keys) { setCurrentApiKeys(std::move(keys)); }

}  // namespace ombrexa
