/*
 * Builds an application's per-interval aggregates from measurements and writes them as report
 * JSON. recordMeasurement admits the application, the operation name, the service and the
 * operation within the registry's bounds, then feeds the service and operation aggregates. Their
 * sums saturate and their maxima pass through doubles. At report time prepareForReport, on the
 * loop thread, drops operations without measurements and marks every figure pending. Then either
 * computeFigures or the writers turn the raw histograms into snapshots, medians, 95th percentiles
 * and memory averages, and both routes give the same JSON.
 */
#include "aggregate/aggregated_measurements.h"

#include <algorithm>

#include "aggregate/registry.h"
#include "core/config.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/self_metrics.h"
#include "traces/keep_decision.h"

namespace ombrexa {

namespace {

// Sums of client-supplied figures saturate instead of wrapping: a flood of huge
// wall times must not turn "impact" negative (and signed overflow is undefined).
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  // Overflow needs a and b of the same sign, so b's sign gives the direction: INT64_MAX +
  // INT64_MAX stops at INT64_MAX, and a sum of large negatives stops at INT64_MIN.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Empty and "all" both mean the default service; any other spelling, "Web" included, is a service
// of its own.
bool isDefaultService(std::string_view s) { return s.empty() || s == kAllServices; }

// The larger of two figures, compared as doubles and converted back by
// truncation, as the backend has always received the maxima: exact below 2^53,
// above that the nearest double (2^53 + 1 reports 2^53). A double at or past
// 2^63 has no int64 value; it saturates instead of being undefined.
int64_t maxAsDouble(int64_t value, int64_t current) {
  const double larger = std::max(static_cast<double>(value), static_cast<double>(current));
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // With Max starting at 0, a lone -5 leaves Max at 0; INT64_MAX becomes 2^63 as a double and
  // lands here.
  if (larger >= kTwoTo63) return INT64_MAX;
  if (larger < -kTwoTo63) return INT64_MIN;
  return static_cast<int64_t>(larger);
}

}  // namespace

AggregatedOperation::AggregatedOperation()
    : histogram(kHistogramLowest, kHistogramHighest, kOperationSignificantFigures) {}

void AggregatedOperation::recordMeasurement(const Measurement& m) {
  (void)histogram.recordValue(m.WallTime);  // out-of-range values count everywhere else
  Count++;
  // Impact and memorySum take every value, negative ones too: wall times of 10, 30 and -5 give an
  // impact of 35, though -5 never reaches the histogram.
  Impact = saturatingAdd(Impact, m.WallTime);
  Max = maxAsDouble(m.WallTime, Max);
  MemoryMax = maxAsDouble(m.Memory, MemoryMax);
  memorySum = saturatingAdd(memorySum, m.Memory);
  if (m.Error) ErrorCount++;
}

AggregatedService::AggregatedService()
    : histogram(kHistogramLowest, kHistogramHighest, kServiceSignificantFigures) {}

// A service keeps only its count, errors and histogram; impact, maxima and memory live on the
// operation.
void AggregatedService::recordMeasurement(const Measurement& m) {
  (void)histogram.recordValue(m.WallTime);
  Count++;
  if (m.Error) ErrorCount++;
}

// The default service exists from the start, so a report lists it even when nothing was measured.
AggregatedMeasurements::AggregatedMeasurements() { Services.try_emplace(kDefaultService); }

void AggregatedMeasurements::prepare(const Application& app) {
  prepareForReport(app);
  computeFigures();
}

void AggregatedMeasurements::prepareForReport(const Application& app) {
  for (auto& [serviceName, service] : Services) {
    service.figuresPending = true;
    for (auto it = service.Operations.begin(); it != service.Operations.end();) {
      AggregatedOperation& op = it->second;
      // Erasing returns the next iterator, and the loop advances only past kept operations, so no
      // operation is skipped.
      if (op.Count == 0) {  // created only by an error
        it = service.Operations.erase(it);
        continue;
      }
      OperationConfigLookup opConfig = getOperationConfig(app, it->first);
      // An operation reports its histogram only when transaction details are on for the
      // application and its own configuration marks it detailed.
      op.detailed = app.Config.TransactionDetailsEnabled && isDetailed(opConfig.config);
      op.figuresPending = true;
      ++it;
    }
  }
}

void AggregatedMeasurements::computeFigures() {
  for (auto& [serviceName, service] : Services) {
    // A service is exported only when prepareForReport marked it, so a service that was never
    // prepared keeps its null snapshot.
    if (service.figuresPending) {
      service.Snapshot = hdrExport(service.histogram);
      service.figuresPending = false;
    }
    for (auto& [name, op] : service.Operations) op.computeFigures();
  }
}

void AggregatedOperation::computeFigures() {
  // Figures already computed are kept, so a second call to computeFigures does no work.
  if (!figuresPending) return;
  if (detailed) {
    Snapshot = hdrExport(histogram);
  } else {
    Snapshot.reset();
  }
  // Integer division truncates: memory of 100, 201 and -50 gives 251 / 3 = 83.
  MemoryAvg = Count > 0 ? memorySum / Count : 0;
  Median = histogram.valueAtQuantile(50);
  Percentile95 = histogram.valueAtQuantile(95);
  // Quantiles come from bucket values, which can exceed the true maximum: a single 120 ms gives a
  // median of 123, and the 95th percentile is clamped to 120. The median is not clamped.
  if (Percentile95 > Max) Percentile95 = Max;
  figuresPending = false;
}

AggregatedService& getAggregatedService(Application& app, std::string_view service) {
  auto& services = app.Current.Services;
  auto it = services.find(service);
  if (it != services.end()) return it->second;
  // The heterogeneous find builds no string on a hit; unlike admitService, no bound is checked
  // here.
  return services.try_emplace(std::string(service)).first->second;
}

AggregatedOperation& getAggregatedOperation(Application& /*app*/, AggregatedService& service,
                                            std::string_view operation) {
  auto it = service.Operations.find(operation);
  if (it != service.Operations.end()) return it->second;
  return service.Operations.try_emplace(std::string(operation)).first->second;
}

AggregatedService* admitService(ApplicationMap& apps, Application& app, std::string_view service) {
  auto& services = app.Current.Services;
  auto it = services.find(service);
  if (it != services.end()) return &it->second;
  // An existing service was returned above, so only a new one is refused once the application
  // holds the maximum; the default service counts toward it.
  if (services.size() >= kMaxServicesPerApplication) {
    noteOperationDropped(app, apps);
    return nullptr;
  }
  return &services.try_emplace(std::string(service)).first->second;
}

AggregatedOperation* admitOperation(ApplicationMap& apps, Application& app,
                                    AggregatedService& service, std::string_view operation) {
  auto it = service.Operations.find(operation);
  if (it != service.Operations.end()) return &it->second;
  // A new operation needs room under the application's own cap, and then either room under the
  // daemon-wide bound or an application still below its fair share. Once the daemon is full, one
  // busy application therefore cannot take every remaining slot from the others.
  const bool room =
      app.operationsThisInterval < kMaxOperationsPerApplication &&
      (apps.operationsThisInterval < kMaxOperationsHeld ||
       app.operationsThisInterval < kOperationsFairShare);
  if (!room) {
    noteOperationDropped(app, apps);
    return nullptr;
  }
  // Both counters grow only when a new name is created; the gauge mirrors the daemon-wide count.
  app.operationsThisInterval++;
  apps.operationsThisInterval++;
  selfMetrics.operationsHeld.store(static_cast<int64_t>(apps.operationsThisInterval),
                                   std::memory_order_relaxed);
  return &service.Operations.try_emplace(std::string(operation)).first->second;
}

void recordMeasurement(const Measurement& m, ApplicationMap& apps) {
  // A null application was refused by the registry's bounds, and its measurement is dropped.
  Application* app = admitApplication(m.ApiKey, apps, RegistryClock::now());
  if (app != nullptr) recordMeasurement(m, *app, apps);
}

void recordMeasurement(const Measurement& m, Application& app, ApplicationMap& apps) {
  // The record's key is replaced by its hashed form; nothing below reads the
  // key, so only the per-application cache is filled here.
  (void)hashApiKey(app);
  // A refused name stops here, before its trace clock starts.
  if (!admitOperationName(app, apps, m.Operation)) return;
  // The trace clock starts even when realtime is off or the operation is ignored, because those
  // checks come after it.
  initOperationLastProfile(m.Operation, app.LastProfiles);
  OperationConfigLookup opConfig = getOperationConfig(app, m.Operation);

  if (!app.Config.RealtimeEnabled) return;
  if (isIgnored(opConfig.config)) return;

  std::string_view serviceName =
      isDefaultService(m.Service) ? std::string_view(kDefaultService) : std::string_view(m.Service);
  // A quote or a space in the name discards the measurement, whatever the groups feature says.
  if (serviceName.find_first_of("\" ") != std::string_view::npos) {
    if (conf.Debug) {
      debugLogMsg("Illegal service name %s contains \" or space.",
                  std::string(serviceName).c_str());
    }
    return;
  }
  // Other services need the groups feature; the tests show that a present key with a false value
  // still enables it.
  if (app.Config.hasFeature(kFeatureGroups) || serviceName == kDefaultService) {
    AggregatedService* service = admitService(apps, app, serviceName);
    if (service == nullptr) return;
    AggregatedOperation* operation = admitOperation(apps, app, *service, m.Operation);
    if (operation == nullptr) return;
    // A no-aggregate operation stays out of the service totals but still counts in its own
    // operation.
    if (!isNoAggregate(opConfig.config)) service->recordMeasurement(m);
    operation->recordMeasurement(m);
    return;
  }
  if (conf.Debug) {
    debugLogMsg(
        "Discarding measurement, because its using service without being enabled feature: %s",
        std::string(serviceName).c_str());
  }
}

void writeAggregatedOperation(JsonWriter& w, const AggregatedOperation& o) {
  // Figures still pending are computed here, on the writer's thread, from the
  // raw aggregates: the same values computeFigures() would store.
  int64_t median = o.Median, percentile95 = o.Percentile95, memoryAvg = o.MemoryAvg;
  // The writer gets a const aggregate, so it computes pending figures into locals with the same
  // formulas as computeFigures, the clamp to Max included.
  if (o.figuresPending) {
    memoryAvg = o.Count > 0 ? o.memorySum / o.Count : 0;
    median = o.histogram.valueAtQuantile(50);
    percentile95 = std::min(o.histogram.valueAtQuantile(95), o.Max);
  }
  w.beginObject();
  w.key("histogram");
  // For pending figures, the detailed flag set by prepareForReport decides and the histogram is
  // exported now; otherwise the stored snapshot is used, which is empty for non-detailed
  // operations.
  if (o.figuresPending ? o.detailed : o.Snapshot.has_value()) {
    writeHdrSnapshot(w, o.figuresPending ? hdrExport(o.histogram) : *o.Snapshot);
  } else {
    w.null();
  }
  w.key("requests");
  w.int64(o.Count);
  w.key("avg");
  w.int64(median);
  w.key("max");
  w.int64(o.Max);
  w.key("impact");
  w.int64(o.Impact);
  w.key("wt95");
  w.int64(percentile95);
  w.key("errors");
  w.int64(o.ErrorCount);
  w.key("mem_avg");
  w.int64(memoryAvg);
  w.key("mem_max");
  w.int64(o.MemoryMax);
  w.endObject();
}

void writeAggregatedService(JsonWriter& w, const AggregatedService& s) {
  w.beginObject();
  w.key("operations");
  w.beginObject();
  for (const auto& [name, op] : s.Operations) {
    w.key(name);
    writeAggregatedOperation(w, op);
  }
  w.endObject();
  w.key("histogram");
  // A fresh aggregate that was never prepared is not pending and has no snapshot, so its histogram
  // is written as null.
  if (s.figuresPending) {
    writeHdrSnapshot(w, hdrExport(s.histogram));
  } else if (s.Snapshot) {
    writeHdrSnapshot(w, *s.Snapshot);
  } else {
    w.null();
  }
  w.key("requests");
  w.int64(s.Count);
  w.key("errors");
  w.int64(s.ErrorCount);
  w.endObject();
}

void writeAggregatedMeasurements(JsonWriter& w, const AggregatedMeasurements& a) {
  w.beginObject();
  w.key("services");
  w.beginObject();
  // Services, and the operations inside them, come out in the maps' ascending key order.
  for (const auto& [name, service] : a.Services) {
    w.key(name);
    writeAggregatedService(w, service);
  }
  w.endObject();
  w.key("errors");
  writeJson(w, a.Errors);
  w.endObject();
}

}  // namespace ombrexa
