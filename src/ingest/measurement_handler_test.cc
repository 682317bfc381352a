/*
 * Tests the UDP datagram decoder against one table of cases twice: into a new result, and into a
 * used Measurement to show that decoding in place gives the same fields. Further tests cover the
 * quoted trace payload in development mode, silence outside debug mode, and both
 * measurementHandler overloads, including reuse of spare measurements. Each row gives the expected
 * fields or a drop, whether the JSON error counters rise, and a debug line that must appear.
 */
#include "ingest/measurement_handler.h"

#include <gtest/gtest.h>

#include <string>

#include "core/crash_guard.h"
#include "ingest/test_util.h"

namespace ombrexa {
namespace {

// Expected fields of a kept measurement. Every default equals the value a field takes when the
// datagram leaves it out, so a row names only the leading fields it sets, in the order apiKey, op,
// ot, wt, mem, err, service.
struct Want {
  Want(std::string apiKey = "", std::string op = "", int64_t ot = 0, int64_t wt = 0,
       int64_t mem = 0, bool err = false, std::string service = "")
      : apiKey(std::move(apiKey)),
        op(std::move(op)),
        ot(ot),
        wt(wt),
        mem(mem),
        err(err),
        service(std::move(service)) {}
  std::string apiKey;
  std::string op;
  int64_t ot;
  int64_t wt;
  int64_t mem;
  bool err;
  std::string service;
};

// One table row. decodeError true means JsonErrors and JsonUdpErrors each rise by exactly one. An
// empty logLine requires no line; it does not forbid one.
struct Case {
  const char* name;
  std::string payload;
  std::optional<Want> want;  // nullopt: dropped
  bool decodeError = false;  // JsonErrors and JsonUdpErrors counted
  const char* logLine = "";  // a debug line that must appear
};

// Has no "wt" or "mem", so it is read again as a trace. The row expects the first span's first end
// value divided by 1000 (250000 becomes 250) and the first span's "mem" annotation as Memory; the
// second span is ignored.
const std::string kTraceShaped =
    R"({"apiKey":"k","tx":"/t?x=1","spans":[{"n":"php","b":[0],"e":[250000,9],)"
    R"("a":{"mem":"2097152"}},{"n":"sql","e":[5000000]}],"service":"s","ot":3,"err":true})";

// One span ending at 1999, which the rows expect as wall time 1, so the division truncates. The
// mem text is pasted in verbatim: the rows show that only a signed or unsigned whole decimal is
// taken, and anything else gives Memory 0.
std::string traceWithMem(const std::string& mem) {
  return R"({"tx":"/m","spans":[{"e":[1999],"a":{"mem":")" + mem + R"("}}]})";
}

// The "name checked before cleaning" row shows that the quote and brace check runs on the raw
// name: "/a?q={x}" is dropped even though cutting its query would leave "/a".
const Case kCases[] = {
    {"measurement shape",
     R"({"apiKey":"k","op":"/a","ot":2,"wt":15,"mem":1024,"err":true,"service":"api"})",
     Want{"k", "/a", 2, 15, 1024, true, "api"}},
    {"keys in any letter case", R"({"APIKEY":"K","OP":"/b","Wt":7})", Want{"K", "/b", 0, 7}},
    {"memory alone is a measurement", R"({"op":"/m","mem":5})", Want{"", "/m", 0, 0, 5}},
    {"query part cut", R"({"op":"/cart?id=7","wt":1})", Want{"", "/cart", 0, 1}},
    {"leading question mark kept", R"({"op":"?id=7","wt":1})", Want{"", "?id=7", 0, 1}},
    {"trailing NULs trimmed", R"({"op":"/n\u0000\u0000","wt":1})", Want{"", "/n", 0, 1}},
    {"closing brace alone accepted", R"({"op":"a}b","wt":1})", Want{"", "a}b", 0, 1}},
    {"double quote rejected", R"({"op":"a\"b","wt":1})", std::nullopt, false,
     "Illegal operation name a\"b contains \" or {}"},
    {"opening brace rejected", R"({"op":"a{b}","wt":1})", std::nullopt, false,
     "Illegal operation name a{b} contains \" or {}"},
    {"name checked before cleaning", R"({"op":"/a?q={x}","wt":1})", std::nullopt, false,
     "Illegal operation name /a?q={x}"},
    {"empty object read again as trace", "{}", Want{}},
    {"zero wt and mem read again as trace", R"({"apiKey":"k","op":"/gone","wt":0,"mem":0})",
     Want{"k", ""}},  // "apiKey" is a trace member too; "op" is not
    {"trailing white space accepted", "{\"wt\":1} \n\t", Want{"", "", 0, 1}},
    {"trailing text rejected", "{\"wt\":1} x", std::nullopt, true,
     "JSON decode error measurement: "},
    {"fraction in wt rejected", R"({"wt":12.5})", std::nullopt, true,
     "JSON decode error measurement: "},
    {"number for err rejected", R"({"wt":1,"err":1})", std::nullopt, true,
     "JSON decode error measurement: "},
    {"text for op rejected", R"({"op":5,"wt":1})", std::nullopt, true,
     "JSON decode error measurement: "},
    {"not JSON", "hello", std::nullopt, true, "JSON decode error measurement: "},
    {"cut datagram", R"({"apiKey":"k","op":"/a)", std::nullopt, true,
     "JSON decode error measurement: "},
    {"null dropped silently", "null", std::nullopt},
    {"trace shape", kTraceShaped, Want{"k", "/t", 3, 250, 2097152, true, "s"}},
    {"trace mem with unit", traceWithMem("2M"), Want{"", "/m", 0, 1, 0}},
    {"trace mem with blank", traceWithMem("2097152 "), Want{"", "/m", 0, 1, 0}},
    {"trace mem signed", traceWithMem("-5"), Want{"", "/m", 0, 1, -5}},
    {"trace mem plus", traceWithMem("+7"), Want{"", "/m", 0, 1, 7}},
    {"trace without spans", R"({"apiKey":"k","tx":"/t"})", Want{"k", "/t"}},
    {"trace with empty span list", R"({"tx":"/t","spans":[]})", Want{"", "/t"}},
    {"trace span without end", R"({"tx":"/t","spans":[{"b":[1]}]})", Want{"", "/t"}},
    {"trace name with quote rejected", R"({"tx":"a\"b","spans":[]})", std::nullopt, false,
     "Illegal operation name"},
    {"trace of wrong kind", R"({"tx":"/t","spans":{"n":"x"}})", std::nullopt, true,
     "JSON decode error trace: "},
    {"negative trace id", R"({"id":-1})", std::nullopt, true, "JSON decode error trace: "},
};

// Each row gets its own log capture and counter baseline, so counts and lines belong to that row
// alone. The socket counter must stay 0 because a UDP decode never counts socket errors.
TEST(DecodeMeasurementDatagram, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    JsonErrorCounts before;
    std::optional<Measurement> got = decodeMeasurementDatagram(c.payload);
    JsonErrorCounts d = before.delta();
    EXPECT_EQ(d.json, c.decodeError ? 1u : 0u);
    EXPECT_EQ(d.udp, c.decodeError ? 1u : 0u);
    EXPECT_EQ(d.socket, 0u);
    if (*c.logLine) {
      EXPECT_TRUE(log.contains(c.logLine)) << "missing log line: " << c.logLine;
    }
    // Kept rows and the literal null must log nothing at all. This is stricter than logLine, which
    // only requires a line.
    if (c.payload == "null" || c.want) {
      EXPECT_TRUE(log.lines().empty());
    }
    // ASSERT ends the whole test on a mismatch, so later rows are not run.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->ApiKey, c.want->apiKey);
    EXPECT_EQ(got->Operation, c.want->op);
    EXPECT_EQ(got->OperationType, c.want->ot);
    EXPECT_EQ(got->WallTime, c.want->wt);
    EXPECT_EQ(got->Memory, c.want->mem);
    EXPECT_EQ(got->Error, c.want->err);
    EXPECT_EQ(got->Service, c.want->service);
  }
}

// A used measurement, every field set and every string on the heap.
Measurement usedMeasurement() {
  Measurement m;
  m.ApiKey = std::string(40, 'k');
  m.Operation = std::string(40, 'o');
  // Every number and the flag differ from the Want defaults, so a field that decoding fails to
  // reset shows up as a mismatch.
  m.OperationType = 9;
  m.WallTime = 99;
  m.Memory = 999;
  m.Error = true;
  m.Service = std::string(40, 's');
  return m;
}

// Counters are not checked here. One log capture for all rows only keeps debug output out of the
// test log.
TEST(DecodeMeasurementDatagram, IntoUsedMeasurementAsIntoNewOne) {
  LogCapture log;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Measurement reused = usedMeasurement();
    // The key's buffer address, compared after decoding to prove the string's memory was kept.
    const char* keyMemory = reused.ApiKey.data();
    const bool kept = decodeMeasurementDatagram(c.payload, reused);
    ASSERT_EQ(kept, c.want.has_value());
    if (!kept) continue;
    EXPECT_EQ(reused.ApiKey, c.want->apiKey);
    EXPECT_EQ(reused.Operation, c.want->op);
    EXPECT_EQ(reused.OperationType, c.want->ot);
    EXPECT_EQ(reused.WallTime, c.want->wt);
    EXPECT_EQ(reused.Memory, c.want->mem);
    EXPECT_EQ(reused.Error, c.want->err);
    EXPECT_EQ(reused.Service, c.want->service);
    // A measurement-shaped datagram reuses the strings' memory.
    if (c.want->wt != 0 || c.want->mem != 0) {
      if (std::string(c.payload).find("\"tx\"") == std::string::npos) {
        EXPECT_EQ(reused.ApiKey.data(), keyMemory);
      }
    }
  }
}

// The payload has no wt or mem, so it is read as a trace and fails because "spans" is a string.
// Only in development mode does the single debug line carry the payload as a quoted string with
// its quotes and newline escaped.
TEST(DecodeMeasurementDatagram, DevModeQuotesTheTracePayload) {
  const std::string payload = R"({"spans":"x\n"})";
  {
    LogCapture log(/*debug=*/true, /*devMode=*/true);
    EXPECT_FALSE(decodeMeasurementDatagram(payload));
    ASSERT_EQ(log.lines().size(), 1u);
    // The payload follows the error text as a quoted, escaped string.
    EXPECT_NE(log.lines()[0].find(R"( "{\"spans\":\"x\\n\"}")"), std::string::npos)
        << log.lines()[0];
  }
  {
    LogCapture log(/*debug=*/true, /*devMode=*/false);
    EXPECT_FALSE(decodeMeasurementDatagram(payload));
    ASSERT_EQ(log.lines().size(), 1u);
    // Outside development mode the quoted payload must not appear in the line.
    EXPECT_EQ(log.lines()[0].find(R"("{\"spans)"), std::string::npos) << log.lines()[0];
  }
}

// Both datagrams are dropped and nothing is logged. Only the undecodable "{" counts: a rejected
// operation name counts no error, so the UDP delta is 1.
TEST(DecodeMeasurementDatagram, NothingLoggedOutsideDebugMode) {
  LogCapture log(/*debug=*/false);
  JsonErrorCounts before;
  EXPECT_FALSE(decodeMeasurementDatagram("{"));
  EXPECT_FALSE(decodeMeasurementDatagram(R"({"op":"{","wt":1})"));
  EXPECT_EQ(before.delta().udp, 1u);
  EXPECT_TRUE(log.lines().empty());
}

// The undecodable datagram appends nothing, and the kept ones keep their arrival order.
TEST(MeasurementHandler, AppendsOnlyDecodedMeasurements) {
  LogCapture log;
  std::vector<Measurement> batch;
  measurementHandler(R"({"op":"/a","wt":1})", batch);
  measurementHandler("garbage", batch);
  measurementHandler(R"({"op":"/b","wt":2})", batch);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].Operation, "/a");
  EXPECT_EQ(batch[1].Operation, "/b");
}

// The drop leaves the spare in place. The kept datagram takes it into the batch with its key
// buffer, whose 40-character capacity holds the 26-character key. The fields the datagram does not
// set come out reset, and with no spares left the third datagram uses a new measurement.
TEST(MeasurementHandler, DecodesIntoSparesAndKeepsThemOnDrops) {
  LogCapture log;
  std::vector<Measurement> batch;
  std::vector<Measurement> spares;
  spares.push_back(usedMeasurement());
  const char* spareKey = spares.back().ApiKey.data();
  measurementHandler("garbage", batch, spares);
  ASSERT_TRUE(batch.empty());
  ASSERT_EQ(spares.size(), 1u);  // the spare stays for the next datagram
  measurementHandler(R"({"apiKey":"0123456789abcdef0123456789","op":"/a?x=1","wt":1})", batch,
                     spares);
  EXPECT_TRUE(spares.empty());
  measurementHandler(R"({"op":"/b","wt":2})", batch, spares);  // none left: a new one
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].ApiKey, "0123456789abcdef0123456789");
  EXPECT_EQ(batch[0].ApiKey.data(), spareKey);
  EXPECT_EQ(batch[0].Operation, "/a");
  EXPECT_EQ(batch[0].Service, "");
  EXPECT_EQ(batch[0].Memory, 0);
  EXPECT_TRUE(!batch[0].Error);
  EXPECT_EQ(batch[1].Operation, "/b");
  EXPECT_EQ(batch[1].WallTime, 2);
  EXPECT_TRUE(spares.empty());
}

}  // namespace
}  // namespace ombrexa
