// Decoding of UDP measurement datagrams on the listener's thread: the cost per
// datagram of the path from the 1024-byte read buffer to the queued record.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ingest/measurement_handler.h"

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

void BM_DecodeTraceShapedDatagram(benchmark::State& state) {
  for (auto _ : state) {
    auto m = decodeMeasurementDatagram(kTraceDatagram);
    benchmark::DoNotOptimize(m);
  }
  state.SetLabel(std::to_string(kTraceDatagram.size()) + " bytes");
}
BENCHMARK(BM_DecodeTraceShapedDatagram);

}  // namespace
