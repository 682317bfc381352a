/*
 * Turns the registry's interval into a report and serializes it. createMeasurementsMap moves each
 * application's current aggregates into the report, stamps the daemon-wide fields and host
 * variables, and then ends the registry's interval. reportJson writes only the daemon-wide part.
 * applicationJson and tracesJson write each application's aggregates and one trace batch as
 * separate bodies, so the report's applications and tracesBatch maps never appear in reportJson's
 * output. The JSON functions only read a report that has already been built.
 */
#include "aggregate/report.h"

#include <sched.h>

#include <thread>
#include <utility>

#include "core/config.h"
#include "core/json_writer.h"
#include "core/record_json.h"
#include "core/submission_state.h"
#include "core/time.h"
#include "host/server_stats.h"

namespace ombrexa {

const char* buildArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

int availableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the calling thread's allowed CPUs, so a process pinned to 2 of 8 cores yields
  // 2. On failure or an empty set the hardware count is used instead, and 1 when even that is
  // unknown (hardware_concurrency returns 0).
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

AggregatedMeasurementsMap createMeasurementsMap(ApplicationMap& apps, const std::string& server,
                                                const std::string& platformOs,
                                                const ReportInputs& inputs) {
  AggregatedMeasurementsMap report;
  report.Environment = conf.Environment;
  report.LastRevision = apps.LastRevision;
  report.Server = server;
  report.ServerType = kServerType;
  report.Time = unixSeconds(UTCNow());
  // Sized up front and filled by index in the loop below, which runs once per map entry, so every
  // slot is written.
  report.Apps.resize(apps.m.size());
  report.Requests = requestsThisMinute.load();

  // The sender's count wins when given; without a sender the counter's own current value goes into
  // the snapshot.
  report.DebugInfo = snapshotDebugInfo(
      debugInfo, inputs.backendErrors.value_or(debugInfo.OmbrexaBackendErrors.load()));

  report.Variables = apps.Variables;
  // The registry's variables are copied first, so the daemon's own loadavg, os, arch and cpu
  // entries overwrite any the applications set. A failed loadavg read leaves whatever value the
  // copy carried.
  if (Result<std::string> load = loadAvg(inputs.hostRoot); load.ok()) {
    report.Variables["loadavg"] = std::move(load.value());
  }
  report.Variables["os"] = platformOs;
  report.Variables["arch"] = buildArchName();
  report.Variables["cpu"] = std::to_string(availableCpus());

  size_t i = 0;
  for (auto& [apiKey, app] : apps.m) {
    // The strategy acts on app.Current.held before the aggregates are moved out.
    if (app.Strategy) app.Strategy->PreSubmission(app.Current.held, app.Config);
    // The quantiles and exported histograms are computed by the JSON writer on
    // the submission worker: the loop only walks the operations here.
    app.Current.prepareForReport(app);
    trimTraceClocks(app, app.Current);
    // Counted before the move, because the move empties app.Current.
    size_t handedOver = app.Current.held.traces.size();
    report.applications.insert_or_assign(apiKey, std::move(app.Current));
    report.tracesBatch[apiKey] = app.Config.TracesBatch;
    report.Apps[i++] = apiKey;
    // After the report's copy of the counters: these traces show in the next report.
    debugInfo.Traces.fetch_add(static_cast<uint32_t>(handedOver));
    // The moved-from aggregates are replaced so the next interval starts empty.
    app.Current = NewAggregatedMeasurements();
  }
  // Every application is empty now: the idle ones can be forgotten at no loss.
  endInterval(apps, inputs.now.value_or(RegistryClock::now()));
  return report;
}

std::string reportJson(const AggregatedMeasurementsMap& report) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("lastRev");
  w.int64(report.LastRevision);
  w.key("apps");
  w.beginArray();
  for (const std::string& key : report.Apps) w.string(key);
  w.endArray();
  w.key("server");
  w.string(report.Server);
  w.key("server_type");
  w.int64(report.ServerType);
  w.key("time");
  w.int64(report.Time);
  w.key("vars");
  w.beginObject();
  for (const auto& [k, v] : report.Variables) {
    w.key(k);
    w.string(v);
  }
  w.endObject();
  w.key("env");
  w.string(report.Environment);
  w.key("req");
  w.uint64(report.Requests);
  w.key("debug");
  writeDebugInfo(w, report.DebugInfo);
  w.endObject();
  return out;
}

Result<std::string> applicationJson(const std::string& apiKey, const AggregatedMeasurements& a) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key(apiKey);
  writeAggregatedMeasurements(w, a);
  w.endObject();
  // A value the writer could not encode turns the whole body into an error instead of a partial
  // string.
  if (!w.ok()) return w.status();
  return out;
}

Result<std::string> tracesJson(std::span<const Profile> traces) {
  std::string out;
  JsonWriter w(out);
  w.beginArray();
  for (const Profile& p : traces) writeProfile(w, p);
  w.endArray();
  if (!w.ok()) return w.status();
  return out;
}

}  // namespace ombrexa
