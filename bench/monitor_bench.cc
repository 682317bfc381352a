// One measurement through the whole in-process path: a producer pushes batches
// onto the measurement queue (as the UDP listener does), the monitor loop takes
// them and aggregates them into an existing operation.
#include <benchmark/benchmark.h>

#include <thread>

#include "aggregate/registry.h"
#include "core/diagnostics.h"
#include "core/submission_state.h"
#include "daemon/monitor.h"

namespace ombrexa {
namespace {

// Datagrams the UDP listener reads per call and hands over in one push.
constexpr size_t kBatch = 64;

void BM_MeasurementThroughQueueAndLoop(benchmark::State& state) {
  talkedHomeYet.store(1);  // no early reports
  ApplicationMap apps;
  MonitorQueues queues;
  Monitor monitor(apps, queues, MonitorHooks{},
                  MonitorOptions{.server = "bench",
                                 .platformOs = "linux",
                                 .serverMetricsEnabled = false,
                                 .firstReportSeconds = 3600});
  std::thread loop([&] { monitor.run(); });

  Measurement m;
  m.ApiKey = "0123456789abcdef0123456789abcdef";
  m.Operation = "Controller::action_17";
  m.WallTime = 1234;
  m.Memory = 2097152;
  m.Service = "web";
  std::vector<Measurement> batch;
  uint64_t pushed = 0;
  const uint32_t start = debugInfo.Measurements.load();
  for (auto _ : state) {
    batch.assign(kBatch, m);
    queues.measurements.pushAll(batch);
    pushed += kBatch;
  }
  // The queue bounds what is still unprocessed when timing stops (10000 at
  // most), so the producer's rate is the loop's rate over a long run.
  while (debugInfo.Measurements.load() - start < pushed) std::this_thread::yield();
  state.SetItemsProcessed(static_cast<int64_t>(pushed));
  monitor.takeLastReport();
  loop.join();
}
BENCHMARK(BM_MeasurementThroughQueueAndLoop)->UseRealTime();

}  // namespace
}  // namespace ombrexa
