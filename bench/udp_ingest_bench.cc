// Decoding of UDP measurement datagrams on the listener's thread: the cost per
// datagram of the path from the 1024-byte read buffer to the queued record.
// And the stream-socket path end to end: one 4 KB trace per Unix socket
// connection, accept to queued profile, with the daemon-side CPU per trace.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/spare_pool.h"
#include "ingest/ingest.h"
#include "ingest/measurement_handler.h"
#include "ingest/udp_listener.h"

namespace {

using namespace ombrexa;

// A typical measurement datagram of the PHP Client: 126 bytes.
const std::string kDatagram =
    R"({"apiKey":"0123456789abcdef0123456789ab","op":"/shop/cart/checkout?s=2","ot":1,)"
    R"("wt":15,"mem":2097152,"err":false,"service":""})";

// A trace-shaped datagram: decoded twice (as a measurement, then as a trace).
const std::string kTraceDatagram =
    R"({"apiKey":"0123456789abcdef0123456789ab","tx":"/shop/cart","spans":[{"n":"php",)"
    R"("b":[0],"e":[153000],"a":{"mem":"2097152","php":"8.3.1"},"i":1}],"service":"web"})";

void BM_DecodeMeasurementDatagram(benchmark::State& state) {
  for (auto _ : state) {
    auto m = decodeMeasurementDatagram(kDatagram);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagram.size()));
  state.SetLabel(std::to_string(kDatagram.size()) + " bytes");
}
BENCHMARK(BM_DecodeMeasurementDatagram);

// The listener's per-datagram step with its batch, as one recvmmsg batch of 64.
void BM_MeasurementHandlerBatch(benchmark::State& state) {
  std::vector<Measurement> batch;
  batch.reserve(64);
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) measurementHandler(kDatagram, batch);
    benchmark::DoNotOptimize(batch.data());
    batch.clear();
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_MeasurementHandlerBatch);

// The same, decoding into used measurements (as the listener does with the
// spares the monitor loop gives back); here they come back at once.
void BM_MeasurementHandlerBatchIntoSpares(benchmark::State& state) {
  std::vector<Measurement> batch;
  batch.reserve(64);
  std::vector<Measurement> spares;
  spares.reserve(64);
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) measurementHandler(kDatagram, batch, spares);
    benchmark::DoNotOptimize(batch.data());
    std::move(batch.begin(), batch.end(), std::back_inserter(spares));
    batch.clear();
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_MeasurementHandlerBatchIntoSpares);

void BM_DecodeTraceShapedDatagram(benchmark::State& state) {
  for (auto _ : state) {
    auto m = decodeMeasurementDatagram(kTraceDatagram);
    benchmark::DoNotOptimize(m);
  }
  state.SetLabel(std::to_string(kTraceDatagram.size()) + " bytes");
}
BENCHMARK(BM_DecodeTraceShapedDatagram);

double cpuSeconds(clockid_t clock);

// Datagrams paced at 10k/s (an everyday rate of a busy PHP host) through the
// real UDP listener into a queue whose consumer sleeps on its Wakeup, as the
// monitor loop does. Argument: the listener's wait after a partial batch, in
// microseconds (0: read again at once); second argument 1: the consumer
// gives the measurements back to a spare pool the listener decodes into, as
// the daemon does. Counters: CPU of the listener and consumer per million
// datagrams, and consumer wake-ups per datagram.
void BM_UdpPaced10k(benchmark::State& state) {
  const auto coalesce = std::chrono::microseconds(state.range(0));
  const bool recycle = state.range(1) != 0;
  constexpr int kRate = 10000;
  constexpr int kDatagrams = 20000;  // two seconds
  for (auto _ : state) {
    Wakeup wakeup;
    BoundedQueue<Measurement> queue(10000, &wakeup);
    SparePool<Measurement> pool(5000);
    auto udp = UdpListener::bind("127.0.0.1:0");
    if (!udp.ok()) {
      state.SkipWithError("bind");
      return;
    }
    UdpListener& listener = **udp;
    std::atomic<double> listenerCpu{0}, consumerCpu{0};
    std::thread reader([&] {
      listener.run(queue, coalesce, recycle ? &pool : nullptr);
      listenerCpu.store(cpuSeconds(CLOCK_THREAD_CPUTIME_ID));
    });
    std::atomic<bool> stop{false};
    std::atomic<int64_t> taken{0}, wakes{0};
    std::thread consumer([&] {
      std::vector<Measurement> got;
      while (!stop.load()) {
        wakeup.waitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        wakes.fetch_add(1);
        got.clear();
        taken.fetch_add(static_cast<int64_t>(queue.popSome(got, 100000)));
        if (recycle) pool.giveBack(got);
      }
      consumerCpu.store(cpuSeconds(CLOCK_THREAD_CPUTIME_ID));
    });
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kDatagrams; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000LL / kRate));
      ::sendto(fd, kDatagram.data(), kDatagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }
    ::close(fd);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (taken.load() < kDatagrams && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int64_t wakesSeen = wakes.load();
    listener.stop();
    reader.join();
    stop.store(true);
    consumer.join();
    state.counters["cpu_s_per_million"] =
        (listenerCpu.load() + consumerCpu.load()) * 1e6 / kDatagrams;
    state.counters["wakes_per_datagram"] = static_cast<double>(wakesSeen) / kDatagrams;
    state.counters["lost"] = static_cast<double>(kDatagrams - taken.load());
  }
}
BENCHMARK(BM_UdpPaced10k)->Args({0, 0})->Args({1000, 0})->Args({1000, 1})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A realistic trace message of about 4 KB: the file named by the environment
// variable OMBREXA_SAMPLE_TRACE (a recorded client message), else 30 SQL-heavy
// spans of the same size.
std::string sampleTrace() {
  const char* file = std::getenv("OMBREXA_SAMPLE_TRACE");
  std::ifstream in(file ? file : "");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (!s.empty()) return s;
  // Fallback of the same shape when the sample file is not there.
  std::string spans = R"({"n":"php","b":[0],"e":[20000],"a":{"mem":"1000"},"i":0})";
  for (int i = 1; i < 30; ++i) {
    spans += R"(,{"n":"sql","b":[)" + std::to_string(i) + R"(],"e":[)" + std::to_string(i + 50) +
             R"(],"a":{"sql":"SELECT u.id, u.name, u.email FROM users u JOIN orders o ON o.uid = u.id WHERE u.id = 42 AND o.state = 'open' ORDER BY o.created DESC"},"i":)" +
             std::to_string(i) + "}";
  }
  return R"({"type":"trace","payload":{"id":1,"apiKey":"k","tx":"/shop/1","spans":[)" + spans +
         "]}}";
}

// Connect, write one trace, close, as the PHP Client does; the daemon side
// (accept thread, workers) runs in this process, a consumer empties the
// queues. "daemon_cpu_us" is the CPU of every thread but the client's, per trace.
void BM_SocketTraceEndToEnd(benchmark::State& state) {
  const std::string msg = sampleTrace();
  BoundedQueue<Measurement> measurements(10000);
  BoundedQueue<Profile> profiles(1000);
  BoundedQueue<Error> errors(1000);
  Ingest ingest(IngestQueues{measurements, profiles, errors});
  char dir[] = "/tmp/omb-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string path = std::string(dir) + "/b.sock";
  auto listener = StreamListener::open(path);
  if (!listener.ok()) {
    state.SkipWithError("listen");
    return;
  }
  ingest.startSocketListener(std::move(*listener));
  std::atomic<int64_t> taken{0};
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    std::vector<Profile> got;
    while (!done.load()) {
      got.clear();
      size_t n = profiles.popSome(got, 256);
      if (n == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      } else {
        taken.fetch_add(static_cast<int64_t>(n));
      }
    }
  });
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());

  int64_t sent = 0;
  double processStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  double clientStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      state.SkipWithError("connect");
      break;
    }
    size_t off = 0;
    while (off < msg.size()) {
      ssize_t n = ::write(fd, msg.data() + off, msg.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
    ++sent;
  }
  // Every trace is through before the clock stops.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (taken.load() < sent && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  double client = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - clientStart;
  double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart;
  done.store(true);
  consumer.join();
  ingest.stop();
  ::unlink(path.c_str());
  ::rmdir(dir);
  if (sent > 0) {
    state.counters["daemon_cpu_us"] = (process - client) * 1e6 / static_cast<double>(sent);
    state.counters["lost"] = static_cast<double>(sent - taken.load());
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_SocketTraceEndToEnd)->UseRealTime()->Iterations(20000);

}  // namespace
