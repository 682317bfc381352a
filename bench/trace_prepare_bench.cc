// Daemon CPU spent on one trace message of the everyday shape (4 KB, 30 spans: the
// root, 10 SQL statements of about 150 bytes, 5 HTTP calls, 14 plain spans), in the
// two stages that depend on the message's size:
//  - decode: the connection's bytes through the streaming decoder, the
//    SocketMessage envelope, the "trace" payload and its conversion to a Profile,
//    as the socket workers do it;
//  - prepare: the span rewrite (SQL and HTTP summaries, folding) that the monitor
//    loop applies to every trace it keeps or holds.
// The message is the shape of the load runs. Its spans are named "sql.pdo" and
// "http.curl", which preparation leaves alone; the ...SqlHttp variants rename them
// "sql" and "http" so every statement is parsed and every URL split.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "core/app_config.h"
#include "core/json_bind.h"
#include "core/record_json.h"
#include "ingest/socket_handler.h"
#include "traces/prepare_trace.h"

namespace {

using namespace ombrexa;

std::string spanJson(int i) {
  const std::string times = R"("b": [)" + std::to_string(1000 + 2000 * (i - 2)) + R"(], "e": [)" +
                            std::to_string(2500 + 2000 * (i - 2)) + R"(], "i": )" +
                            std::to_string(i);
  if (i <= 11) {
    return R"({"n": "sql.pdo", "a": {"sql": "SELECT p.id, p.name, p.price FROM products p JOIN )"
           R"(stock s ON s.pid = p.id WHERE p.category = )" +
           std::to_string(i - 2) +
           R"( AND p.name LIKE 'shoe%' AND s.qty > 5 ORDER BY p.price LIMIT 20"}, )" + times +
           "}";
  }
  if (i <= 16) {
    return R"({"n": "http.curl", "a": {"url": "https://api.example.com/v1/items/0?token=s3cret&page=)" +
           std::to_string(i - 2) + R"(", "method": "GET"}, )" + times + "}";
  }
  return R"({"n": "php.func)" + std::to_string(i - 2) + R"(", )" + times + "}";
}

// The socket message of the trace load runs (4,058 bytes), built here so the
// benchmark needs no file.
std::string sampleMessage() {
  std::string spans =
      R"({"n": "php", "b": [0], "e": [250000], "a": {"php": "8.2.1", "xhpv": "1.5.0", "mem": "2097152"}, "i": 1})";
  for (int i = 2; i <= 30; i++) spans += ", " + spanJson(i);
  return R"({"type": "trace", "payload": {"id": 1, "apiKey": "5f2b8c1e9a7d4e03b6c1f0a2d9e8b7c4", )"
         R"("tx": "/shop/0", "spans": [)" +
         spans + "]}}";
}

std::string renamed(std::string text) {
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"\"sql.pdo\"", "\"sql\""},
                          {"\"http.curl\"", "\"http\""}}) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// Reads one connection's bytes as the socket worker does: false unless they
// hold one whole JSON value.
bool readMessage(JsonStreamDecoder& decoder, std::string_view bytes) {
  decoder.write(bytes);
  if (!decoder.done()) decoder.finish();
  return decoder.done();
}

// The client's trace as the Profile the worker queues.
bool toProfile(Trace&& trace, Profile& out) {
  ConvertedTrace converted = convertTrace(std::move(trace));
  if (!converted.profile) return false;
  out = std::move(*converted.profile);
  return true;
}

// The socket worker's decode of one connection's bytes, up to the Profile it queues.
bool decodeToProfile(std::string_view bytes, Profile& out) {
  JsonStreamDecoder decoder(kMaxSocketMessageBytes);
  if (!readMessage(decoder, bytes)) return false;
  SocketMessage msg;
  if (!decoder.document().bind(msg).ok() || msg.Type != "trace") return false;
  Trace trace;
  return decodeTracePayload(msg.Payload, trace).ok() && toProfile(std::move(trace), out);
}

// The same through the envelope bound from the connection's document, the payload
// decoded from that document's tokens (no boost::json value in between).
bool decodeToProfileDirect(std::string_view bytes, Profile& out) {
  JsonStreamDecoder decoder(kMaxSocketMessageBytes);
  if (!readMessage(decoder, bytes)) return false;
  SocketEnvelope env;
  if (!bindSocketEnvelope(decoder.document(), env).ok() || env.Type != "trace") return false;
  Trace trace;
  return decodeTracePayload(decoder.document(), env, trace).ok() &&
         toProfile(std::move(trace), out);
}

template <bool (*Decode)(std::string_view, Profile&)>
void runDecode(benchmark::State& state, const std::string& message) {
  for (auto _ : state) {
    Profile profile;
    if (!Decode(message, profile)) state.SkipWithError("message did not decode");
    benchmark::DoNotOptimize(profile);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(message.size()));
  state.SetLabel(std::to_string(message.size()) + " bytes");
}

// As the socket handler decodes today: SocketMessage with its payload as a
// boost::json value, then the payload bound as a Trace.
void BM_DecodeTraceMessage(benchmark::State& state) {
  runDecode<decodeToProfile>(state, sampleMessage());
}
BENCHMARK(BM_DecodeTraceMessage);

void BM_DecodeTraceMessageDirect(benchmark::State& state) {
  runDecode<decodeToProfileDirect>(state, sampleMessage());
}
BENCHMARK(BM_DecodeTraceMessageDirect);

// Preparation of a freshly decoded trace; copying the decoded trace is not timed.
void runPrepare(benchmark::State& state, const std::string& message, bool noSpanSqlHttp) {
  Profile decoded;
  if (!decodeToProfile(message, decoded)) {
    state.SkipWithError("message did not decode");
    return;
  }
  decoded.WallTime = 250;  // set by the monitor loop from the root span
  ApplicationConfig config;
  config.NoSpanSqlHttp = noSpanSqlHttp;
  for (auto _ : state) {
    state.PauseTiming();
    Profile profile = decoded;
    state.ResumeTiming();
    prepareTrace(profile, config);
    benchmark::DoNotOptimize(profile);
  }
}

void BM_PrepareTrace(benchmark::State& state) { runPrepare(state, sampleMessage(), true); }
BENCHMARK(BM_PrepareTrace);

// SQL stops at the first table and is sent as a title only (the default).
void BM_PrepareTraceSqlHttp(benchmark::State& state) {
  runPrepare(state, renamed(sampleMessage()), true);
}
BENCHMARK(BM_PrepareTraceSqlHttp);

// The whole anonymised statement is produced and sent.
void BM_PrepareTraceSqlHttpFullText(benchmark::State& state) {
  runPrepare(state, renamed(sampleMessage()), false);
}
BENCHMARK(BM_PrepareTraceSqlHttpFullText);

// Reference for the prepare figures: the untimed copy of the decoded trace.
void BM_CopyDecodedTrace(benchmark::State& state) {
  Profile decoded;
  if (!decodeToProfile(renamed(sampleMessage()), decoded)) {
    state.SkipWithError("message did not decode");
    return;
  }
  for (auto _ : state) {
    Profile profile = decoded;
    benchmark::DoNotOptimize(profile);
  }
}
BENCHMARK(BM_CopyDecodedTrace);

}  // namespace
