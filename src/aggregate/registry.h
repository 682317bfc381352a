// The registry of applications: per API key, the aggregates of the running report
// interval, the settings last received from the backend, the sampling strategy and
// the clock of kept traces; plus the two outward forms of a key (hashed, masked).
// The registry and everything reachable from it belongs to the monitor loop's
// thread alone (or to shutdown once the loop has stopped): no locks. Whatever
// clients send, it holds a bounded number of applications and operations (below);
// an application is removed only when idle or to make room for a new key, never
// while it holds data for the running interval, so a reference returned by
// getApplication or admitApplication stays valid until the next report or the
// next admission of a new key.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "aggregate/aggregated_measurements.h"
#include "core/app_config.h"
#include "core/status.h"
#include "core/time.h"
#include "traces/sampling_strategy.h"

namespace ombrexa {

// Key-hash algorithm names the backend sends; any other value leaves keys unhashed.
inline constexpr const char* kKeyHashNone = "none";
inline constexpr const char* kKeyHashSha256 = "sha256";
// The operation name the PHP Client reports for requests without a transaction.
inline constexpr const char* kDefaultOperation = "default";
// The error text of getOperationConfig for an operation without settings.
inline constexpr const char* kOperationNotFound = "operation not found";

// Bounds on what clients can make the registry hold. Any local process can send
// measurements under any API key and operation name, so each of these is a cap,
// not a size hint; what goes past one is dropped and counted in selfMetrics.
//
// Applications held. A real host serves a handful of applications (one per PHP
// site or pool); 64 leaves room for ten times that. An empty application costs
// about 12 KiB (the service histogram of "web" alone is 10 KiB).
inline constexpr size_t kMaxApplications = 64;
// Operations per application per report interval (across its services), and
// trace clocks (last kept trace per operation name) per application. Real
// applications have at most a few thousand operation names; an operation costs
// about 2 KiB (its 208-count histogram), so a full application holds ~10 MiB.
inline constexpr size_t kMaxOperationsPerApplication = 5000;
// Operations of all applications together per interval (~100 MiB). Past it an
// application may still add operations up to its fair share, so keys flooding
// their own operations never starve the others: the total stays below twice
// this bound.
inline constexpr size_t kMaxOperationsHeld = 50000;
inline constexpr size_t kOperationsFairShare = kMaxOperationsHeld / kMaxApplications;
// Services per application per interval. Services other than "web" need the
// "groups" feature; real applications use a few ("web", "cli", "queue"). A
// service costs 10 KiB (its 1280-count histogram).
inline constexpr size_t kMaxServicesPerApplication = 32;
// Error groups (fingerprints) per application per interval. A real application
// raises a few dozen distinct errors in an interval; each group keeps one whole
// error (message, frames, excerpts), so this bounds the count, and the socket's
// message cap bounds each one.
inline constexpr size_t kMaxErrorGroupsPerApplication = 500;
// An application without a measurement, trace or error for this long is
// forgotten at the next report (it comes back as a new one, and gets its
// configuration with the next answer). Low-volume applications that report
// every few minutes are never idle this long.
inline constexpr std::chrono::minutes kApplicationIdleLimit{60};

// The clock of application activity (idle time, longest idle first).
using RegistryClock = std::chrono::steady_clock;

struct Application {
  std::string ApiKey;
  // Per operation, when a trace of it was last kept outright.
  std::map<std::string, Time> LastProfiles;
  // Created empty; nothing reads or writes it.
  std::map<std::string, int64_t> CallIds;
  // The aggregates of the running interval; swapped for a fresh one by each report.
  AggregatedMeasurements Current;
  ApplicationConfig Config;
  // The sampling strategy in force; never null once newApplication has run.
  std::unique_ptr<SamplingStrategy> Strategy;
  // hashApiKey's cache: the hashed key and the algorithm that produced it.
  std::string hashedApiKey;
  std::string hashedAlgorithm;

  // Bookkeeping of the bounds. When a measurement, trace or error last named the
  // application; whether one did since the last report (then it holds data for
  // the running interval and is never removed); operations in Current.
  RegistryClock::time_point lastActivity{};
  bool activeThisInterval = false;
  size_t operationsThisInterval = 0;
  // Report intervals in which the application was active (saturating).
  uint32_t intervalsActive = 0;

  // Replaces Strategy by a fresh one chosen from Config (previous one dropped).
  void chooseStrategy();
  // Marks the application as using named transactions (for good) and chooses
  // its strategy again.
  void setUsesTransactions();
};

struct ApplicationMap {
  // Revision of the last configuration answer applied; 0 until then.
  int64_t LastRevision = 0;
  // Daemon-wide values reported as "vars" ("xhpv", "php" from traces).
  std::map<std::string, std::string> Variables;
  // Applications by API key exactly as the client sent it (not hashed).
  std::map<std::string, Application, std::less<>> m;

  // Bookkeeping of the bounds, reset by each report: operations in all Current
  // aggregates; no application could be removed to make room (until the next
  // report nothing becomes removable); the interval's limit lines were written.
  size_t operationsThisInterval = 0;
  bool noRoomUntilReport = false;
  bool applicationLimitLogged = false;
  bool operationLimitLogged = false;
};

// A new application with the default settings and the keep-all strategy.
Application newApplication(std::string_view apiKey);

// The application of `apiKey` (exact bytes), created on first sight with the log
// line "Starting to record data for new appplication with key '<masked key>'".
// Not bounded: for keys the backend names in its answers, which it only does for
// keys it knows. Client data goes through admitApplication.
Application& getApplication(std::string_view apiKey, ApplicationMap& apps);

// The application of `apiKey` for a measurement, trace or error from a client,
// marked active at `now`. A new key is created (as getApplication does) while
// fewer than kMaxApplications are held; at the bound, room is made by removing
// the longest-idle application that holds no data for the running interval, has
// no configuration from the backend and was seen in one interval only (the
// others are forgotten only when idle). Null when there is no room:
// the caller drops the item (counted in selfMetrics.droppedApplicationLimit,
// logged once per interval).
Application* admitApplication(std::string_view apiKey, ApplicationMap& apps,
                              RegistryClock::time_point now);

// Whether `app` may start a trace clock for `operation` (it has one already, or
// fewer than kMaxOperationsPerApplication). When not, counts and logs the drop.
bool admitOperationName(Application& app, ApplicationMap& apps, const std::string& operation);

// Counts and (once per interval) logs a measurement, trace or error dropped at
// the operation bounds.
void noteOperationDropped(Application& app, ApplicationMap& apps);

// Called by the report once every application's aggregates have been moved out:
// forgets applications idle for kApplicationIdleLimit (they hold nothing now) and
// resets the per-interval bookkeeping. Returns the applications forgotten.
size_t endInterval(ApplicationMap& apps, RegistryClock::time_point now);
// Trims one application's trace clocks when the table is full: keeps only the
// operations of its interval aggregates `current` (called before they move out).
void trimTraceClocks(Application& app, const AggregatedMeasurements& current);

// The outcome of getOperationConfig: the operation's entry, or the defaults
// (Interval 1, BaseResponseTime 10000, WantnessFactor 1.0, Flags 2) when it has none.
struct OperationConfigLookup {
  OperationConfig config;
  bool found = false;
  // Ok, or "operation not found" on a miss. Built on demand so that the hot path
  // of a miss allocates nothing.
  Status status() const { return found ? Status::Ok() : Status::Error(kOperationNotFound); }
};
OperationConfigLookup getOperationConfig(const Application& app, const std::string& operation);

// The key as the backend is to see it under conf.KeyHashAlgorithm: "sha256" gives
// the URL-safe base64 (padded, 44 characters) of the key's SHA-256 digest, cached
// per algorithm; "none", "" or any other value give the key unchanged. The
// reference stays valid until the application's key fields change.
const std::string& hashApiKey(Application& app);
// The same under `algorithm` instead of conf.KeyHashAlgorithm.
const std::string& hashApiKey(Application& app, const std::string& algorithm);

// The key fit for log lines: a key of up to 6 bytes unchanged, a longer one as
// "*" for every byte but the last 6, then those 6 bytes.
std::string anonymizeApiKey(std::string_view apiKey);

// URL-safe base64 (RFC 4648 section 5) with "=" padding.
std::string base64UrlEncode(std::string_view bytes);

}  // namespace ombrexa
