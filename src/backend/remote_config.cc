#include "backend/remote_config.h"

#include <mutex>
#include <utility>

#include "core/config.h"
#include "core/diagnostics.h"
#include "core/log.h"
#include "core/submission_state.h"

namespace ombrexa {
namespace {

std::mutex& apiKeysMutex() {
  static std::mutex m;
  return m;
}

// Guarded by apiKeysMutex(); the pointed-to list is immutable once published.
std::shared_ptr<const std::vector<std::string>>& apiKeysSlot() {
  static std::shared_ptr<const std::vector<std::string>> keys =
      std::make_shared<const std::vector<std::string>>();
  return keys;
}

int64_t intervalOrDefault(int64_t submitInterval) {
  return submitInterval > 0 ? submitInterval : kDefaultReportSeconds;
}

// Takes the backend's settings for one application into its existing
// configuration. Disabled and Services are not taken: nothing applies a
// per-application "disabled", and keeping URL paths or queries of outgoing calls
// ("services") would send more request data than the daemon has ever sent.
void applyApplicationConfig(const ApplicationConfig& c, Application& app) {
  ApplicationConfig& dst = app.Config;
  dst.ErrorsEnabled = c.ErrorsEnabled;
  dst.ErrorsCodeEnabled = c.ErrorsCodeEnabled;
  dst.RealtimeEnabled = c.RealtimeEnabled;
  dst.TransactionDetailsEnabled = c.TransactionDetailsEnabled;
  dst.NumKeepTraces = c.NumKeepTraces;
  dst.NumMaxSpans = c.NumMaxSpans;
  dst.NoSpanSqlHttp = c.NoSpanSqlHttp;
  dst.IgnoredExceptions = c.IgnoredExceptions;
  dst.Features = c.Features;
  dst.MaxNumStacktraces = c.MaxNumStacktraces;
  dst.LowVolume = c.LowVolume;
  dst.isFetched = true;
  // usesTransactions stays as the application's traffic set it.
  dst.TracesBatch = c.TracesBatch > 0 ? c.TracesBatch : kDefaultTracesBatch;
  // Operations not in the answer are gone; nothing is carried over.
  dst.Operations.emplace();
  if (c.Operations) *dst.Operations = *c.Operations;
  // The old strategy and the traces it held are dropped.
  app.chooseStrategy();
}

}  // namespace

std::shared_ptr<const std::vector<std::string>> currentApiKeys() {
  std::lock_guard<std::mutex> lock(apiKeysMutex());
  return apiKeysSlot();
}

void setCurrentApiKeys(std::vector<std::string> keys) {
  auto fresh = std::make_shared<const std::vector<std::string>>(std::move(keys));
  std::lock_guard<std::mutex> lock(apiKeysMutex());
  apiKeysSlot() = std::move(fresh);
}

int64_t updateConfig(const ConfigResponse& config, ApplicationMap& apps) {
  if (!config.Ok) return intervalOrDefault(config.SubmitInterval);
  if (!config.Config || config.Config->empty()) return kDefaultReportSeconds;

  debugLogMsg(
      "Updating configuration, requested starting with revision %lld and now at revision %lld. "
      "Enforce ratelimit %lld. Use key hash algorithm %s\n",
      static_cast<long long>(apps.LastRevision), static_cast<long long>(config.Revision),
      static_cast<long long>(config.RateLimit), config.KeyHashAlgorithm.c_str());

  apps.LastRevision = config.Revision;
  requestsRateLimit.store(config.RateLimit);
  conf.KeyHashAlgorithm = config.KeyHashAlgorithm;

  std::vector<std::string> keys;
  keys.reserve(config.Config->size());
  bool noRealtimeApplication = true;
  for (const auto& [key, c] : *config.Config) {
    keys.push_back(key);
    Application& app = getApplication(key, apps);
    debugLogMsg("Updating configuration for %s: [%s, %s, %s, %s, %lld, %s, %s (%s)].\n",
                anonymizeApiKey(key).c_str(), boolText(c.ErrorsEnabled),
                boolText(c.ErrorsCodeEnabled), boolText(c.RealtimeEnabled),
                boolText(c.TransactionDetailsEnabled), static_cast<long long>(c.NumKeepTraces),
                boolText(c.NoSpanSqlHttp), boolText(c.LowVolume),
                joinMapKeys(c.IgnoredExceptions ? &*c.IgnoredExceptions : nullptr, ", ").c_str());
    if (c.RealtimeEnabled) noRealtimeApplication = false;
    applyApplicationConfig(c, app);
  }
  setCurrentApiKeys(std::move(keys));

  if (config.Disabled || noRealtimeApplication) return kIdleReportSeconds;
  return intervalOrDefault(config.SubmitInterval);
}

}  // namespace ombrexa
