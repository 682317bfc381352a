// One measurement through the whole in-process path: a producer pushes batches
// onto the measurement queue (as the UDP listener does), the monitor loop takes
// them and aggregates them into an existing operation. Flat out (peak rate) and
// paced at an everyday rate, where what counts is the loop's CPU and wake-ups
// per measurement, not its speed.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "aggregate/registry.h"
#include "core/diagnostics.h"
#include "core/submission_state.h"
#include "daemon/monitor.h"
#include "ingest/measurement_handler.h"

namespace ombrexa {
namespace {

// Datagrams the UDP listener reads per call and hands over in one push.
constexpr size_t kBatch = 64;

// A monitor loop running on its own thread over an empty registry, with no
// hooks and no report due during a benchmark; its last report is taken and the
// thread joined when it goes.
struct BenchLoop {
  explicit BenchLoop(WakePolicy wakes = WakePolicy::kCoalesced,
                     std::chrono::milliseconds tick = std::chrono::milliseconds(5))
      : queues(wakes),
        monitor(apps, queues, MonitorHooks{},
                MonitorOptions{.server = "bench",
                               .platformOs = "linux",
                               .serverMetricsEnabled = false,
                               .firstReportSeconds = 3600,
                               .measurementTick = tick}) {
    talkedHomeYet.store(1);  // no early reports
    thread = std::thread([this] {
      tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
      monitor.run();
    });
    while (tid.load() == 0) std::this_thread::yield();
  }
  ~BenchLoop() {
    monitor.takeLastReport();
    thread.join();
  }

  ApplicationMap apps;
  MonitorQueues queues;
  Monitor monitor;
  std::atomic<pid_t> tid{0};
  std::thread thread;
};

// One request's measurement, always of the same operation.
Measurement sameMeasurement() {
  Measurement m;
  m.ApiKey = "0123456789abcdef0123456789abcdef";
  m.Operation = "Controller::action_17";
  m.WallTime = 1234;
  m.Memory = 2097152;
  return m;
}

void BM_MeasurementThroughQueueAndLoop(benchmark::State& state) {
  BenchLoop loop;
  MonitorQueues& queues = loop.queues;

  Measurement m = sameMeasurement();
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
}
BENCHMARK(BM_MeasurementThroughQueueAndLoop)->UseRealTime();

int64_t processCpuNanos();

// A typical measurement datagram of the PHP Client.
const std::string kDatagram =
    R"({"apiKey":"0123456789abcdef0123456789ab","op":"/shop/cart/checkout?s=2","ot":1,)"
    R"("wt":15,"mem":2097152,"err":false,"service":""})";

using namespace std::chrono_literals;

// Decodes one batch of datagrams as the UDP listener does after recvmmsg:
// into the measurements the loop gave back (`reuse`), or into new ones.
void decodeBatch(BenchLoop& loop, std::vector<Measurement>& batch,
                 std::vector<Measurement>& spares, bool reuse) {
  if (reuse) loop.queues.spareMeasurements.take(spares, kBatch - std::min(kBatch, spares.size()));
  for (size_t i = 0; i < kBatch; ++i) {
    if (reuse) {
      measurementHandler(kDatagram, batch, spares);
    } else {
      measurementHandler(kDatagram, batch);
    }
  }
}

// The UDP reader's side included: the producer decodes each batch of
// datagrams (as measurementHandler does after recvmmsg) and pushes it; the loop
// aggregates. Argument 1: the producer decodes into the measurements the loop
// gave back (the daemon's path); 0: into new ones, freed by the loop.
void BM_DatagramsThroughQueueAndLoop(benchmark::State& state) {
  const bool reuse = state.range(0) != 0;
  BenchLoop loop;
  std::vector<Measurement> batch;
  batch.reserve(kBatch);
  std::vector<Measurement> spares;
  spares.reserve(kBatch);
  uint64_t pushed = 0;
  const uint32_t start = debugInfo.Measurements.load();
  const int64_t cpu0 = processCpuNanos();
  for (auto _ : state) {
    decodeBatch(loop, batch, spares, reuse);
    loop.queues.measurements.pushAll(batch);
    pushed += kBatch;
  }
  while (debugInfo.Measurements.load() - start < pushed) std::this_thread::sleep_for(100us);
  state.SetItemsProcessed(static_cast<int64_t>(pushed));
  // Both threads' CPU: less sensitive than the rate to other load on the host.
  state.counters["process_cpu_ns_per_item"] =
      static_cast<double>(processCpuNanos() - cpu0) / static_cast<double>(pushed);
}
BENCHMARK(BM_DatagramsThroughQueueAndLoop)->Arg(0)->Arg(1)->UseRealTime();

// CPU time of one thread, ns.
int64_t threadCpuNanos(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Times the thread went to sleep (voluntary context switches): one per wake-up.
int64_t voluntarySwitches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoll(line.substr(24));
  }
  return 0;
}

int64_t processCpuNanos() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (int64_t{ru.ru_utime.tv_sec} + ru.ru_stime.tv_sec) * 1000000000 +
         (int64_t{ru.ru_utime.tv_usec} + ru.ru_stime.tv_usec) * 1000;
}

// Measurements at 10,000/s, handed over as the UDP listener does: one push per
// datagram ({1, 100}: a batch of 1 every 100 us) or one push per millisecond of
// datagrams ({10, 1000}); third argument 0: the loop woken for every push (as it
// was), 1: on its measurement tick. Each iteration is one second of traffic. Reported:
// the loop thread's CPU and wake-ups, and the whole process's CPU (the producer
// included) per million measurements.
void BM_PacedMeasurements(benchmark::State& state) {
  const size_t batchSize = static_cast<size_t>(state.range(0));
  const auto period = std::chrono::microseconds(state.range(1));
  const bool coalesced = state.range(2) != 0;
  BenchLoop loop(coalesced ? WakePolicy::kCoalesced : WakePolicy::kEveryPush,
                 std::chrono::milliseconds(coalesced ? 5 : 0));
  MonitorQueues& queues = loop.queues;

  const Measurement m = sameMeasurement();
  std::vector<Measurement> batch;
  int64_t loopCpu = 0, switches = 0, processCpu = 0, measurements = 0;
  for (auto _ : state) {
    const uint32_t start = debugInfo.Measurements.load();
    const int64_t cpu0 = threadCpuNanos(loop.thread.native_handle());
    const int64_t sw0 = voluntarySwitches(loop.tid.load());
    const int64_t proc0 = processCpuNanos();
    const int pushes = static_cast<int>(std::chrono::seconds(1) / period);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < pushes; ++i) {
      batch.assign(batchSize, m);
      queues.measurements.pushAll(batch);
      next += period;
      std::this_thread::sleep_until(next);
    }
    const uint32_t pushed = static_cast<uint32_t>(pushes * batchSize);
    while (debugInfo.Measurements.load() - start < pushed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    loopCpu += threadCpuNanos(loop.thread.native_handle()) - cpu0;
    switches += voluntarySwitches(loop.tid.load()) - sw0;
    processCpu += processCpuNanos() - proc0;
    measurements += pushed;
  }
  const double perMillion = 1e6 / static_cast<double>(measurements);
  state.counters["loop_cpu_s_per_M"] = static_cast<double>(loopCpu) * 1e-9 * perMillion;
  state.counters["process_cpu_s_per_M"] = static_cast<double>(processCpu) * 1e-9 * perMillion;
  state.counters["loop_wakeups_per_s"] =
      benchmark::Counter(static_cast<double>(switches), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PacedMeasurements)
    ->Args({1, 100, 0})
    ->Args({1, 100, 1})
    ->Args({10, 1000, 0})
    ->Args({10, 1000, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Datagrams decoded and pushed as the UDP listener does, 64 every 250 us
// (256,000/s, near the daemon's zero-loss rate), one second per iteration.
// Argument 1: decoded into the measurements the loop gave back; 0: into new
// ones. Reported: the whole process's CPU (reader's work and loop) per million.
void BM_PacedDatagrams(benchmark::State& state) {
  const bool reuse = state.range(0) != 0;
  constexpr auto kPeriod = 250us;
  BenchLoop loop;
  std::vector<Measurement> batch;
  batch.reserve(kBatch);
  std::vector<Measurement> spares;
  spares.reserve(kBatch);
  int64_t processCpu = 0, measurements = 0;
  for (auto _ : state) {
    const uint32_t start = debugInfo.Measurements.load();
    const int64_t proc0 = processCpuNanos();
    const int pushes = static_cast<int>(std::chrono::seconds(1) / kPeriod);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < pushes; ++i) {
      decodeBatch(loop, batch, spares, reuse);
      loop.queues.measurements.pushAll(batch);
      next += kPeriod;
      std::this_thread::sleep_until(next);
    }
    const uint32_t pushed = static_cast<uint32_t>(pushes * kBatch);
    while (debugInfo.Measurements.load() - start < pushed) std::this_thread::sleep_for(1ms);
    processCpu += processCpuNanos() - proc0;
    measurements += pushed;
  }
  state.counters["process_cpu_s_per_M"] =
      static_cast<double>(processCpu) * 1e-9 * 1e6 / static_cast<double>(measurements);
}
BENCHMARK(BM_PacedDatagrams)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
}  // namespace ombrexa
