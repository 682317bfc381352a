// Cost of aggregating one measurement into an operation that already exists in
// the running interval: the monitor loop's hot path for every request.
#include <benchmark/benchmark.h>

#include <string>

#include "aggregate/aggregated_measurements.h"
#include "aggregate/registry.h"
#include "core/config.h"
#include "core/log.h"

namespace ombrexa {
namespace {

void BM_RecordMeasurementExistingOperation(benchmark::State& state) {
  conf.Debug = false;
  conf.KeyHashAlgorithm = "sha256";
  int oldFd = stdLog().fd();
  stdLog().setFd(-1);  // keep the new-application line out of the output
  ApplicationMap apps;
  const int apps_count = static_cast<int>(state.range(0));
  const int ops_count = static_cast<int>(state.range(1));
  for (int a = 0; a < apps_count; a++) {
    for (int o = 0; o < ops_count; o++) {
      Measurement warm;
      warm.ApiKey = "0123456789abcdef0123456789abcd" + std::to_string(a);
      warm.Operation = "App\\Controller\\ProductController::showAction" + std::to_string(o);
      warm.WallTime = 10;
      recordMeasurement(warm, apps);
    }
  }
  stdLog().setFd(oldFd);

  Measurement m;
  m.ApiKey = "0123456789abcdef0123456789abcd0";
  m.Operation = "App\\Controller\\ProductController::showAction0";
  m.Memory = 2 * 1024 * 1024;
  int64_t wallTime = 0;
  for (auto _ : state) {
    m.WallTime = 20 + (wallTime++ & 1023);
    recordMeasurement(m, apps);
  }
  benchmark::DoNotOptimize(apps);
  state.SetItemsProcessed(state.iterations());
}
// {applications, operations per application}
BENCHMARK(BM_RecordMeasurementExistingOperation)->Args({1, 1})->Args({10, 200});

}  // namespace
}  // namespace ombrexa
