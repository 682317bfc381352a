// The aggregates of one application in one report interval: per service and per
// operation counts, wall-time and memory figures and latency histograms, the
// grouped errors and the traces held for the report. Filled on the monitor loop's
// thread; after the report has moved an aggregate out of its application, only the
// submission thread reads it. No locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "aggregate/hdr_histogram.h"
#include "core/records.h"
#include "errors/aggregated_error.h"
#include "traces/held_traces.h"

namespace ombrexa {

struct Application;
struct ApplicationMap;

// The service every measurement without a service (or with "all") belongs to.
inline constexpr const char* kDefaultService = "web";
// The service name that also stands for "web".
inline constexpr const char* kAllServices = "all";
// Feature key that allows services other than "web".
inline constexpr const char* kFeatureGroups = "groups";

struct AggregatedOperation {
  AggregatedOperation();

  std::optional<HdrSnapshot> Snapshot;  // "histogram": only detailed operations, else null
  int64_t Count = 0;                    // "requests"
  int64_t Median = 0;                   // "avg", ms: the 50th percentile, set by prepare
  int64_t Max = 0;                      // "max", ms, at least 0
  int64_t Impact = 0;                   // "impact", ms: sum of wall times
  int64_t Percentile95 = 0;             // "wt95", ms, at most Max, set by prepare
  int64_t ErrorCount = 0;               // "errors"
  int64_t MemoryAvg = 0;                // "mem_avg", set by prepare
  int64_t MemoryMax = 0;                // "mem_max", at least 0
  HdrHistogram histogram;               // 1..60000 ms, 1 significant figure
  int64_t memorySum = 0;
  // Set when the report takes the aggregate: whether the histogram is reported
  // ("histogram" null otherwise), and whether avg, wt95, mem_avg and the
  // snapshot still wait to be computed from the raw figures (then the JSON
  // writer computes them, on the submission worker).
  bool detailed = false;
  bool figuresPending = false;

  void recordMeasurement(const Measurement& m);
  // Sets Median, Percentile95, MemoryAvg and Snapshot from the raw figures.
  void computeFigures();
};

// Maps keyed by name, ordered (JSON writes keys ascending) and searchable by
// string_view without building a std::string.
using AggregatedOperationMap = std::map<std::string, AggregatedOperation, std::less<>>;

struct AggregatedService {
  AggregatedService();

  AggregatedOperationMap Operations;    // "operations"
  std::optional<HdrSnapshot> Snapshot;  // "histogram": set by prepare, null before
  int64_t Count = 0;                    // "requests"
  int64_t ErrorCount = 0;               // "errors"
  HdrHistogram histogram;               // 1..60000 ms, 2 significant figures
  // The snapshot waits to be exported (by the JSON writer, see AggregatedOperation).
  bool figuresPending = false;

  void recordMeasurement(const Measurement& m);
};

using AggregatedServiceMap = std::map<std::string, AggregatedService, std::less<>>;

struct AggregatedMeasurements {
  // Fresh aggregates: the service "web" and nothing else.
  AggregatedMeasurements();

  AggregatedServiceMap Services;  // "services"
  AggregatedErrorMap Errors;      // "errors", by fingerprint (or source)
  // receivedTraces and traces: what the sampling strategy saw and handed over.
  HeldTraces held;

  // Computes the reported form: service and detailed-operation snapshots, medians,
  // 95th percentiles and memory averages; drops operations without measurements
  // (created only by errors).
  void prepare(const Application& app);
  // The part of prepare that needs the application (loop thread): drops the
  // operations without measurements and decides which histograms are reported.
  // The figures are left pending: the JSON writer computes them from the raw
  // aggregates, so the report holds the loop only for a walk over its
  // operations and the exports and quantiles run on the submission worker.
  void prepareForReport(const Application& app);
  // The rest: the pending figures computed in place (any thread owning it).
  void computeFigures();
};

inline AggregatedMeasurements NewAggregatedMeasurements() { return AggregatedMeasurements(); }

// The service's aggregate in app.Current, created on a miss. Never fails.
AggregatedService& getAggregatedService(Application& app, std::string_view service);
// The operation's aggregate in `service`, created on a miss. Never fails.
AggregatedOperation& getAggregatedOperation(Application& app, AggregatedService& service,
                                            std::string_view operation);

// The same within the registry's bounds: null when the service or operation is
// new and the application (or the daemon) holds the most allowed; the drop is
// counted and logged once per interval.
AggregatedService* admitService(ApplicationMap& apps, Application& app, std::string_view service);
AggregatedOperation* admitOperation(ApplicationMap& apps, Application& app,
                                    AggregatedService& service, std::string_view operation);

// Adds one measurement to its application's running aggregates (the application
// is created on first sight, within the registry's bounds). Hashes the key
// (cached), starts the operation's trace clock, then aggregates unless realtime
// is off, the operation is ignored, or the service is illegal or not enabled.
// `m.ApiKey` is the key as received. What passes a bound is dropped and counted.
void recordMeasurement(const Measurement& m, ApplicationMap& apps);
// The same for an application the caller admitted already.
void recordMeasurement(const Measurement& m, Application& app, ApplicationMap& apps);

// JSON forms, written by the rules every backend body follows.
class JsonWriter;
void writeAggregatedOperation(JsonWriter& w, const AggregatedOperation& o);
void writeAggregatedService(JsonWriter& w, const AggregatedService& s);
// {"services":{...},"errors":{...}}
void writeAggregatedMeasurements(JsonWriter& w, const AggregatedMeasurements& a);

}  // namespace ombrexa
