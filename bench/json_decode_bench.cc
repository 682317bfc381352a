// Decoding cost of the JSON bodies on the daemon's hot paths: one UDP
// measurement datagram per request, and (for comparison) Boost.JSON's DOM parse.
#include <benchmark/benchmark.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <string>

#include "core/record_json.h"

namespace {

// A realistic datagram of the PHP Client (126 bytes).
const std::string kMeasurement =
    R"({"apiKey":"0123456789abcdef0123456789abcdef","op":"Controller::action_17","ot":1,"wt":1234,"mem":2097152,"err":false,"service":"web"})";

void BM_DecodeMeasurement(benchmark::State& state) {
  for (auto _ : state) {
    ombrexa::Measurement m;
    ombrexa::Status st = ombrexa::decodeMeasurement(kMeasurement, m);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kMeasurement.size()));
}
BENCHMARK(BM_DecodeMeasurement);

// The same with the record reused, as a handler that keeps its strings' capacity would.
void BM_DecodeMeasurementReused(benchmark::State& state) {
  ombrexa::Measurement m;
  for (auto _ : state) {
    ombrexa::Status st = ombrexa::decodeMeasurement(kMeasurement, m);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_DecodeMeasurementReused);

// Reference: Boost.JSON DOM parse with default allocation, no binding.
void BM_BoostDomParse(benchmark::State& state) {
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(kMeasurement);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_BoostDomParse);

// Reference: reused DOM parser over a stack buffer, no binding.
void BM_BoostDomParseReused(benchmark::State& state) {
  unsigned char temp[4096];
  boost::json::parser p(boost::json::storage_ptr(), boost::json::parse_options(), temp,
                        sizeof temp);
  alignas(16) unsigned char buf[4096];
  for (auto _ : state) {
    boost::json::monotonic_resource mr(buf, sizeof buf);
    p.reset(&mr);
    boost::json::error_code ec;
    p.write(kMeasurement.data(), kMeasurement.size(), ec);
    boost::json::value v = p.release();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_BoostDomParseReused);

// A trace-shaped datagram read as a Trace.
void BM_DecodeSmallTrace(benchmark::State& state) {
  const std::string text =
      R"({"id":18446744073709551615,"apiKey":"0123456789abcdef0123456789abcdef","tx":"Controller::action_17",)"
      R"("spans":[{"n":"php","b":[0],"e":[123456],"a":{"mem":"2097152","php":"8.2.1"},"i":1},)"
      R"({"n":"sql","b":[100],"e":[900],"a":{"sql":"SELECT * FROM users WHERE id = 1"},"i":2}]})";
  for (auto _ : state) {
    ombrexa::Trace t;
    ombrexa::Status st = ombrexa::decodeTrace(text, t);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_DecodeSmallTrace);

}  // namespace
