#include "aggregate/error_intake.h"

#include <string>
#include <utility>

#include "aggregate/aggregated_measurements.h"
#include "core/log.h"
#include "core/self_metrics.h"
#include "errors/normalize.h"

namespace ombrexa {
namespace {

std::string joinKeys(const std::map<std::string, int64_t>& m, const char* sep) {
  std::string out;
  for (const auto& [key, value] : m) {
    if (!out.empty()) out += sep;
    out += key;
  }
  return out;
}

}  // namespace

bool recordError(Error e, ApplicationMap& apps) {
  Application* admitted = admitApplication(e.ApiKey, apps, RegistryClock::now());
  if (admitted == nullptr) return false;  // counted: the registry is full
  Application& app = *admitted;
  e.ApiKey = hashApiKey(app);

  if (!app.Config.ErrorsEnabled) {
    debugLogMsg("Discard error when errors are disabled.");
    return false;
  }
  if (!app.Config.RealtimeEnabled) {
    debugLogMsg("Discard error collection when realtime is disabled.");
    return false;
  }

  // Only a class name given as text can be ignored; a numeric PHP error type never is.
  if (e.Error.Type.is_string()) {
    e.Type = std::string(e.Error.Type.get_string());
    const auto& ignored = app.Config.IgnoredExceptions;
    if (ignored && ignored->count(e.Type) > 0) {
      debugLogMsg("Ignored exception %s (%s)", e.Type.c_str(), joinKeys(*ignored, ", ").c_str());
      return false;
    }
  }

  processError(e, app.Config.ErrorsCodeEnabled);

  if (e.Service.empty() || e.Service == kAllServices) e.Service = kDefaultService;
  if (!app.Config.hasFeature(kFeatureGroups) && e.Service != kDefaultService) {
    debugLogMsg("Discarding error, because its using service without being enabled feature: %s",
                e.Service.c_str());
    return false;
  }

  // The service shows in the report even without measurements; an operation
  // that gets none is dropped again when the report is prepared.
  // A new group past the bound, or a new service or operation past theirs, is
  // dropped whole (counted) before anything of it is kept.
  const std::string key = e.Error.Fingerprint.empty() ? e.Error.Source : e.Error.Fingerprint;
  auto existing = app.Current.Errors.find(key);
  if (existing == app.Current.Errors.end() &&
      app.Current.Errors.size() >= kMaxErrorGroupsPerApplication) {
    selfMetrics.droppedErrorGroupLimit.fetch_add(1, std::memory_order_relaxed);
    debugLogMsg("Discarding error, the application holds %zu error groups already",
                app.Current.Errors.size());
    return false;
  }
  AggregatedService* service = admitService(apps, app, e.Service);
  if (service == nullptr) return false;
  if (admitOperation(apps, app, *service, e.Operation) == nullptr) return false;

  AggregatedError& group =
      existing != app.Current.Errors.end() ? existing->second : app.Current.Errors[key];
  std::string fingerprint = e.Error.Fingerprint;
  group.Error = std::move(e.Error);
  group.Service = e.Service;
  group.Operations[e.Operation] += 1;
  group.Occurances += 1;

  debugLogMsg("error detected %s and fingerprinted %s", e.Type.c_str(), fingerprint.c_str());
  return true;
}

}  // namespace ombrexa
