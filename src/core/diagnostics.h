// The daemon's counters about its own work since start-up (`debugInfo`) and
// the small logging helpers every subsystem uses. Counters are changed and
// read with atomic operations from any thread; no lock guards them, so a set
// of values read together is not one consistent snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/json_writer.h"
#include "core/records.h"

namespace ombrexa {

// All counters are unsigned 32-bit, start at 0, are never reset and wrap
// around at 2^32.
struct DaemonDebugInfo {
  std::atomic<int64_t> StartupTime{0};            // whole seconds since 1970 UTC, set once by Init
  std::atomic<uint32_t> HasSeenUdpTraffic{0};     // stored as 1 for every datagram read
  std::atomic<uint32_t> HasSeenSocketTraffic{0};  // stored as 1 for every connection accepted
  std::atomic<uint32_t> JsonErrors{0};
  std::atomic<uint32_t> JsonSocketErrors{0};
  std::atomic<uint32_t> JsonUdpErrors{0};
  // Never counted here: reports use the sender's count of sends without answer.
  std::atomic<uint32_t> OmbrexaBackendErrors{0};
  std::atomic<uint32_t> Measurements{0};
  std::atomic<uint32_t> Profiles{0};
  std::atomic<uint32_t> UserProfiles{0};
  std::atomic<uint32_t> DiscardedProfiles{0};
  std::atomic<uint32_t> Traces{0};
  std::atomic<uint32_t> Errors{0};
  std::atomic<uint32_t> StrategyLimitOverflows{0};
};

// The single daemon-wide set of counters; never replaced.
extern DaemonDebugInfo debugInfo;

// A plain copy of the counters, as an aggregation report carries them.
struct DebugInfoSnapshot {
  int64_t StartupTime = 0;
  uint32_t HasSeenUdpTraffic = 0;
  uint32_t HasSeenSocketTraffic = 0;
  uint32_t JsonErrors = 0;
  uint32_t JsonSocketErrors = 0;
  uint32_t JsonUdpErrors = 0;
  uint32_t OmbrexaBackendErrors = 0;
  uint32_t Measurements = 0;
  uint32_t Profiles = 0;
  uint32_t UserProfiles = 0;
  uint32_t DiscardedProfiles = 0;
  uint32_t Traces = 0;
  uint32_t Errors = 0;
  uint32_t StrategyLimitOverflows = 0;
};

// Loads every counter (one atomic load each). `backendErrors` replaces
// OmbrexaBackendErrors: pass the sender's count (0 when there is no sender).
DebugInfoSnapshot snapshotDebugInfo(const DaemonDebugInfo& info, uint32_t backendErrors);

// Writes the "debug" object of a report: "startup_time", "has_seen_udp_traffic",
// "has_seen_socket_traffic", "json_errors", "json_socket_errors",
// "json_udp_errors", "ombrexa_backend_errors", "measurements", "profiles",
// "user_profiles", "discarded_profiles", "traces", "errors",
// "strategy_limit_overflows", in that order.
void writeDebugInfo(JsonWriter& w, const DebugInfoSnapshot& s);

// Debug log: "<prefix> log profile (spans %d, calls %d, vars %d, tid %d, rid %d,
// pid %d, sid %d, op %s)." Absent lists and maps count 0. Does nothing, not
// even formatting, unless conf.Debug is set.
void debugLogProfile(std::string_view prefix, const Profile& profile);

// Counts one JSON failure in JsonErrors (always), then, in debug mode, logs
// "Could not marshal JSON <err>".
void logJsonError(std::string_view err);

// The keys of `sourceMap` joined with `separator`; "" for an absent or empty map.
std::string joinMapKeys(const std::map<std::string, int64_t>* sourceMap,
                        std::string_view separator);

}  // namespace ombrexa
