// How long the monitor loop is held to build a report: every application's
// aggregates prepared (medians, 95th percentiles, exported histograms) and moved
// into the report, the registry left with fresh ones. Encoding and compression
// happen later on the submission worker and are measured apart, for comparison.
#include <benchmark/benchmark.h>

#include <string>

#include "aggregate/aggregated_measurements.h"
#include "aggregate/registry.h"
#include "aggregate/report.h"
#include "core/config.h"
#include "core/log.h"

namespace ombrexa {
namespace {

// Fills `apps` with `appCount` applications of `opCount` operations, each with
// a spread of wall times (a realistic, non-trivial histogram).
void fill(ApplicationMap& apps, int appCount, int opCount) {
  Measurement m;
  m.Memory = 2 * 1024 * 1024;
  for (int a = 0; a < appCount; a++) {
    m.ApiKey = "0123456789abcdef0123456789abcd" + std::to_string(a);
    for (int o = 0; o < opCount; o++) {
      m.Operation = "App\\Controller\\ProductController::showAction" + std::to_string(o);
      for (int i = 0; i < 8; i++) {
        m.WallTime = 5 + (o * 37 + i * 211) % 3000;
        recordMeasurement(m, apps);
      }
    }
  }
}

// withFigures: also compute the quantiles and export the histograms on the
// loop, as the report did before the writer took that over (for comparison).
void buildReport(benchmark::State& state, bool withFigures) {
  conf.Debug = false;
  int oldFd = stdLog().fd();
  stdLog().setFd(-1);  // keep the new-application lines out of the output
  ApplicationMap apps;
  const int appCount = static_cast<int>(state.range(0));
  const int opCount = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    fill(apps, appCount, opCount);
    state.ResumeTiming();
    AggregatedMeasurementsMap report = createMeasurementsMap(apps, "web-01", "Debian 12");
    if (withFigures) {
      for (auto& [key, a] : report.applications) a.computeFigures();
    }
    state.PauseTiming();
    benchmark::DoNotOptimize(report);
    {
      AggregatedMeasurementsMap drop = std::move(report);  // freed outside the timing
    }
    state.ResumeTiming();
  }
  stdLog().setFd(oldFd);
}
void BM_BuildReport(benchmark::State& state) { buildReport(state, false); }
void BM_BuildReportWithFiguresOnLoop(benchmark::State& state) { buildReport(state, true); }
// {applications, operations per application}
BENCHMARK(BM_BuildReportWithFiguresOnLoop)
    ->Args({10, 1000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BuildReport)->Args({10, 1000})->Unit(benchmark::kMillisecond)->UseRealTime();

// For comparison: the JSON of the same report's application bodies, which the
// submission worker writes (and then compresses) off the loop.
void BM_EncodeReportBodies(benchmark::State& state) {
  conf.Debug = false;
  int oldFd = stdLog().fd();
  stdLog().setFd(-1);
  ApplicationMap apps;
  fill(apps, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  AggregatedMeasurementsMap report = createMeasurementsMap(apps, "web-01", "Debian 12");
  stdLog().setFd(oldFd);
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = reportJson(report).size();
    for (const auto& [key, a] : report.applications) bytes += applicationJson(key, a).value().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeReportBodies)->Args({10, 1000})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ombrexa
