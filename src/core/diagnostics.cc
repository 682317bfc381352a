/*
 * Holds the daemon-wide counters and turns them into report data. snapshotDebugInfo copies them
 * one atomic load at a time into a plain struct, and writeDebugInfo writes that struct as the
 * report's debug object. The logging helpers check conf.Debug, so outside debug mode they do no
 * formatting; logJsonError still counts in every mode.
 */
#include "core/diagnostics.h"

#include "core/config.h"
#include "core/log.h"

namespace ombrexa {

DaemonDebugInfo debugInfo;

// Each load is separate, so counters that change meanwhile may mix values from different moments.
// backendErrors is passed in by the caller instead of being loaded from info.
DebugInfoSnapshot snapshotDebugInfo(const DaemonDebugInfo& info, uint32_t backendErrors) {
  DebugInfoSnapshot s;
  s.StartupTime = info.StartupTime.load();
  s.HasSeenUdpTraffic = info.HasSeenUdpTraffic.load();
  s.HasSeenSocketTraffic = info.HasSeenSocketTraffic.load();
  s.JsonErrors = info.JsonErrors.load();
  s.JsonSocketErrors = info.JsonSocketErrors.load();
  s.JsonUdpErrors = info.JsonUdpErrors.load();
  s.OmbrexaBackendErrors = backendErrors;
  s.Measurements = info.Measurements.load();
  s.Profiles = info.Profiles.load();
  s.UserProfiles = info.UserProfiles.load();
  s.DiscardedProfiles = info.DiscardedProfiles.load();
  s.Traces = info.Traces.load();
  s.Errors = info.Errors.load();
  s.StrategyLimitOverflows = info.StrategyLimitOverflows.load();
  return s;
}

void writeDebugInfo(JsonWriter& w, const DebugInfoSnapshot& s) {
  w.beginObject();
  w.key("startup_time");
  w.int64(s.StartupTime);
  // This table fixes the key order of the object. Each counter is widened to uint64 when written,
  // while startup_time is written as a signed int64.
  const std::pair<const char*, uint32_t> counters[] = {
      {"has_seen_udp_traffic", s.HasSeenUdpTraffic},
      {"has_seen_socket_traffic", s.HasSeenSocketTraffic},
      {"json_errors", s.JsonErrors},
      {"json_socket_errors", s.JsonSocketErrors},
      {"json_udp_errors", s.JsonUdpErrors},
      {"ombrexa_backend_errors", s.OmbrexaBackendErrors},
      {"measurements", s.Measurements},
      {"profiles", s.Profiles},
      {"user_profiles", s.UserProfiles},
      {"discarded_profiles", s.DiscardedProfiles},
      {"traces", s.Traces},
      {"errors", s.Errors},
      {"strategy_limit_overflows", s.StrategyLimitOverflows},
  };
  for (const auto& [key, value] : counters) {
    w.key(key);
    w.uint64(value);
  }
  w.endObject();
}

void debugLogProfile(std::string_view prefix, const Profile& profile) {
  // Returns before any size is computed, so normal mode does no work here at all.
  if (!conf.Debug) return;
  const size_t spans = profile.Spans ? profile.Spans->size() : 0;
  const size_t calls = profile.Data ? profile.Data->size() : 0;
  const size_t vars = profile.Variables ? profile.Variables->size() : 0;
  logf(
      "%.*s log profile (spans %zu, calls %zu, vars %zu, tid %llu, rid %llu, pid %llu, sid %llu, "
      "op %.*s).\n",
      static_cast<int>(prefix.size()), prefix.data(), spans, calls, vars,
      static_cast<unsigned long long>(profile.TraceId),
      static_cast<unsigned long long>(profile.RootTraceId),
      static_cast<unsigned long long>(profile.ParentTraceId),
      static_cast<unsigned long long>(profile.ParentSpanId),
      static_cast<int>(profile.Operation.size()), profile.Operation.data());
}

void logJsonError(std::string_view err) {
  // Counted before the Debug check, so the tally grows in every mode; relaxed order is enough for
  // a plain count.
  debugInfo.JsonErrors.fetch_add(1, std::memory_order_relaxed);
  if (!conf.Debug) return;
  logf("Could not marshal JSON %.*s", static_cast<int>(err.size()), err.data());
}

// std::map iterates in key order, so {"b":1, "a":2} with ", " gives "a, b". The separator goes
// before every key except the first.
std::string joinMapKeys(const std::map<std::string, int64_t>* sourceMap,
                        std::string_view separator) {
  std::string out;
  if (sourceMap == nullptr) return out;
  bool first = true;
  for (const auto& kv : *sourceMap) {
    if (!first) out += separator;
    out += kv.first;
    first = false;
  }
  return out;
}

}  // namespace ombrexa
