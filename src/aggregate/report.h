// The aggregation report: every application's prepared aggregates of the interval,
// moved out of the registry, with daemon-wide data (server, environment, host
// variables, counters) and each application's trace batch size. Built on the
// monitor loop's thread (or at shutdown after the loop stopped); from then on it
// belongs to the submission thread, which only reads it and never the registry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aggregate/aggregated_measurements.h"
#include "aggregate/registry.h"
#include "core/diagnostics.h"
#include "core/records.h"

namespace ombrexa {

// "server_type" of every report.
inline constexpr int64_t kServerType = 1;

struct AggregatedMeasurementsMap {
  int64_t LastRevision = 0;                      // "lastRev"
  std::vector<std::string> Apps;                 // "apps": raw keys, [] when none
  std::string Server;                            // "server"
  int64_t ServerType = kServerType;              // "server_type"
  int64_t Time = 0;                              // "time", Unix seconds
  std::map<std::string, std::string> Variables;  // "vars"
  std::string Environment;                       // "env"
  uint32_t Requests = 0;                         // "req": requestsThisMinute at build time
  DebugInfoSnapshot DebugInfo;                   // "debug": copy of the counters
  // Never written: each application's prepared aggregates and TracesBatch, by raw key.
  std::map<std::string, AggregatedMeasurements> applications;
  std::map<std::string, int64_t> tracesBatch;
};

// What the report needs from outside the registry.
struct ReportInputs {
  // The sender's count of sends without an HTTP answer; nullopt when there is no
  // sender (the counter's own value is reported then).
  std::optional<uint32_t> backendErrors;
  // Root of the file tree where /proc/loadavg is read ("/" on a live host).
  std::string hostRoot = "/";
  // The registry's clock at build time, for idle applications (tests inject).
  std::optional<RegistryClock::time_point> now;
};

// Builds one report: hands each strategy's held traces to its application's
// aggregates, prepares them, moves them into the report and leaves every
// application with fresh aggregates. Adds the handed-over traces to the Traces
// counter after the report's own copy of the counters was taken. Then starts the
// registry's next interval: idle applications are forgotten (they are in this
// report, not in the next), the per-interval bounds start again.
AggregatedMeasurementsMap createMeasurementsMap(ApplicationMap& apps, const std::string& server,
                                                const std::string& platformOs,
                                                const ReportInputs& inputs = {});

// The report body: {"lastRev":..,"apps":[..],"server":..,"server_type":1,"time":..,
// "vars":{..},"env":..,"req":..,"debug":{..}}.
std::string reportJson(const AggregatedMeasurementsMap& report);

// One application's body: {"<raw key>":{"services":{..},"errors":{..}}}.
// Fails when a value cannot be encoded.
Result<std::string> applicationJson(const std::string& apiKey, const AggregatedMeasurements& a);

// A JSON array of traces, e.g. one batch of an application's held traces.
// Fails when a value cannot be encoded.
Result<std::string> tracesJson(std::span<const Profile> traces);

// "amd64" on x86-64, "arm64" on 64-bit ARM, else the compiler's name for it.
const char* buildArchName();
// Logical processors the daemon may run on.
int availableCpus();

}  // namespace ombrexa
