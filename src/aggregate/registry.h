// The registry of applications: per API key, the aggregates of the running report
// interval, the settings last received from the backend, the sampling strategy and
// the clock of kept traces; plus the two outward forms of a key (hashed, masked).
// The registry and everything reachable from it belongs to the monitor loop's
// thread alone (or to shutdown once the loop has stopped): no locks. Applications
// are never removed, so references returned by getApplication stay valid.
#pragma once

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
};

// A new application with the default settings and the keep-all strategy.
Application newApplication(std::string_view apiKey);

// The application of `apiKey` (exact bytes), created on first sight with the log
// line "Starting to record data for new appplication with key '<masked key>'".
Application& getApplication(std::string_view apiKey, ApplicationMap& apps);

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
