/*
 * Exercises the JSON layer for the ombrexa records in both directions: readers that bind text onto
 * records such as Measurement, Trace, Profile and ApplicationConfig, and writers that turn
 * records, maps and doubles back into text. The reader tests check several rules: member names
 * match in any case, a later duplicate wins, a type error still lets the other members bind, null
 * is handled, and bad UTF-8 is replaced with U+FFFD. The writer tests pin member order, the
 * omission of empty members, HTML-safe escaping and number formatting character for character. The
 * stream tests feed JsonStreamDecoder in chunks and then bind its document, and the socket tests
 * check that the value road and the document road agree. Times are RFC 3339 text held with
 * microsecond precision.
 */
#include "core/json_bind.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>

#include "core/record_json.h"

namespace ombrexa {
namespace {

// ---------------------------------------------------------------------------
// Reader rules, on the measurement datagram.

struct MeasurementCase {
  // Each case is labelled for SCOPED_TRACE. ok is the expected status, and want holds every
  // Measurement field expected after decoding, including fields bound before or after a failing
  // member.
  const char* name;
  std::string text;
  bool ok;
  bool parsed;  // well-formed JSON (a binding error still fills the rest)
  Measurement want;
};

// The cases show that binding goes on past a type error. In "fraction in int", wt stays 0 but mem
// still becomes 3, and in "exponent in int" op is still set. Integers accept only plain digits, so
// 12.0 and 1e2 fail. The int64 minimum and maximum are read exactly, and one past either end
// fails. Text after the value, a second value or a cut string fails to parse at all, while a
// top-level array parses but then fails to bind.
TEST(JsonReader, MeasurementRules) {
  const MeasurementCase kCases[] = {
      {"plain",
       R"({"apiKey":"k","op":"Ctl::a","ot":1,"wt":1234,"mem":2097152,"err":true,"service":"web"})",
       true,
       true,
       {"k", "Ctl::a", 1, 1234, 2097152, true, "web"}},
      {"key in capitals",
       R"({"APIKEY":"k","OP":"x","Wt":5})",
       true,
       true,
       {"k", "x", 0, 5, 0, false, ""}},
      {"later duplicate wins",
       R"({"wt":1,"wt":2,"WT":3})",
       true,
       true,
       {"", "", 0, 3, 0, false, ""}},
      {"unknown members ignored",
       R"({"wt":4,"x":{"y":[1,{"z":null}]},"apikeyy":"n"})",
       true,
       true,
       {"", "", 0, 4, 0, false, ""}},
      {"null leaves zero", R"({"apiKey":null,"wt":null,"err":null})", true, true, {}},
      {"empty object", "{}", true, true, {}},
      {"fraction in int",
       R"({"apiKey":"k","wt":12.5,"mem":3})",
       false,
       true,
       {"k", "", 0, 0, 3, false, ""}},
      {"exponent in int", R"({"wt":1e2,"op":"o"})", false, true, {"", "o", 0, 0, 0, false, ""}},
      {"12.0 in int", R"({"wt":12.0})", false, true, {}},
      {"number as bool", R"({"err":1,"wt":7})", false, true, {"", "", 0, 7, 0, false, ""}},
      {"string as int", R"({"wt":"12"})", false, true, {}},
      {"int as string", R"({"op":12})", false, true, {}},
      {"object as string", R"({"op":{}})", false, true, {}},
      {"int64 max",
       R"({"wt":9223372036854775807})",
       true,
       true,
       {"", "", 0, INT64_MAX, 0, false, ""}},
      {"int64 min",
       R"({"wt":-9223372036854775808})",
       true,
       true,
       {"", "", 0, INT64_MIN, 0, false, ""}},
      {"int64 overflow", R"({"wt":9223372036854775808})", false, true, {}},
      {"int64 underflow", R"({"wt":-9223372036854775809})", false, true, {}},
      {"negative int", R"({"wt":-5})", true, true, {"", "", 0, -5, 0, false, ""}},
      {"trailing white space", "{\"wt\":1} \n\t\r ", true, true, {"", "", 0, 1, 0, false, ""}},
      {"leading white space", " \n{\"wt\":1}", true, true, {"", "", 0, 1, 0, false, ""}},
      {"trailing text", R"({"wt":1} x)", false, false, {}},
      {"second value", R"({"wt":1}{"wt":2})", false, false, {}},
      {"cut datagram", R"({"wt":1,"op":"ab)", false, false, {}},
      {"empty", "", false, false, {}},
      {"not json", "hello", false, false, {}},
      {"top-level array", "[1]", false, true, {}},
      {"escaped strings",
       R"({"op":"a\"b\\c\u00e9\n"})",
       true,
       true,
       {"", "a\"b\\c\xC3\xA9\n", 0, 0, 0, false, ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh Measurement for each case makes every member that is left unset compare against the
    // zero value in want.
    Measurement m;
    JsonDecodeInfo info;
    Status st = decodeMeasurement(c.text, m, &info);
    EXPECT_EQ(st.ok(), c.ok) << st.message();
    EXPECT_EQ(info.parsed, c.parsed);
    // No case here is a bare null document, so isNull must stay false; the null document is tested
    // on its own below.
    EXPECT_FALSE(info.isNull);
    EXPECT_EQ(m.ApiKey, c.want.ApiKey);
    EXPECT_EQ(m.Operation, c.want.Operation);
    EXPECT_EQ(m.OperationType, c.want.OperationType);
    EXPECT_EQ(m.WallTime, c.want.WallTime);
    EXPECT_EQ(m.Memory, c.want.Memory);
    EXPECT_EQ(m.Error, c.want.Error);
    EXPECT_EQ(m.Service, c.want.Service);
  }
}

// The message text is compared exactly. A number in an int64 field names the record, the member
// key and the number as written, while a wrong kind at the top level names only the record. With
// two bad members, the first one, wt, is the one reported.
TEST(JsonReader, TypeErrorTextNamesRecordAndField) {
  Measurement m;
  Status st = decodeMeasurement(R"({"wt":12.5,"err":1})", m);
  EXPECT_EQ(st.message(),
            "json: cannot unmarshal number 12.5 into Go struct field Measurement.wt of type int64");
  st = decodeMeasurement(R"("x")", m);
  EXPECT_EQ(st.message(), "json: cannot unmarshal string into Go value of type Measurement");
}

// A document that is just null succeeds, sets isNull and leaves the record untouched, so the
// WallTime of 9 set beforehand survives.
TEST(JsonReader, NullDocumentIsFlaggedAndLeavesRecord) {
  Measurement m;
  m.WallTime = 9;
  JsonDecodeInfo info;
  EXPECT_TRUE(decodeMeasurement(" null ", m, &info).ok());
  EXPECT_TRUE(info.parsed);
  EXPECT_TRUE(info.isNull);
  EXPECT_EQ(m.WallTime, 9);
}

// Each bad byte becomes its own U+FFFD (EF BF BD), not one per bad sequence: the cut sequence E2
// 82 gives two, and the encoded surrogate ED A0 80 gives three.
TEST(JsonReader, InvalidUtf8BecomesReplacementPerBadByte) {
  struct Case {
    std::string in, want;
  } kCases[] = {
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut 3-byte sequence: two bad bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xE2\x82\xAC ok", "\xE2\x82\xAC ok"},                    // valid euro sign
  };
  for (const auto& c : kCases) {
    Measurement m;
    // The second member's key carries a raw FF byte. After replacement it no longer matches
    // apiKey, so its number value is ignored instead of failing a string field, and decoding stays
    // ok.
    std::string text = "{\"op\":\"" + c.in + "\",\"ap\xFFiKey\":1}";
    ASSERT_TRUE(decodeMeasurement(text, m).ok()) << text;
    EXPECT_EQ(m.Operation, c.want);
  }
  // Escaped surrogates outside a valid pair also become U+FFFD.
  struct Escaped {
    const char* text;
    std::string want;
  } kEscaped[] = {
      {R"({"op":"a\ud800b"})",
       "a\xEF\xBF\xBD"
       "b"},
      {R"({"op":"\udc00"})", "\xEF\xBF\xBD"},
      {R"({"op":"\ud800\u0041"})",
       "\xEF\xBF\xBD"
       "A"},
      {R"({"op":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"op":"\\ud800"})", "\\ud800"},  // an escaped backslash, not an escape
  };
  for (const auto& c : kEscaped) {
    Measurement e;
    ASSERT_TRUE(decodeMeasurement(c.text, e).ok()) << c.text;
    EXPECT_EQ(e.Operation, c.want) << c.text;
  }

  // Also inside escaped and streamed strings.
  Measurement m;
  // The \n escape puts this string on the escaped-string path, so replacement is checked there as
  // well.
  ASSERT_TRUE(decodeMeasurement("{\"op\":\"\\n\xFF\"}", m).ok());
  EXPECT_EQ(m.Operation, "\n\xEF\xBF\xBD");
}

// uint64 fields are read from the digits rather than through a double, so 9007199254740993 is kept
// exactly even though a double would round it to ...992. Any minus sign (including -0), a fraction
// such as 1.0, or a value past UINT64_MAX fails and leaves Id at 0.
TEST(JsonReader, Uint64IdsAreExact) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t want;
  } kCases[] = {
      {R"({"id":18446744073709551615})", true, UINT64_MAX},
      {R"({"id":18446744073709551614})", true, UINT64_MAX - 1},
      {R"({"id":9007199254740993})", true, 9007199254740993ULL},  // not representable as double
      {R"({"id":18446744073709551616})", false, 0},
      {R"({"id":-1})", false, 0},
      {R"({"id":-0})", false, 0},
      {R"({"id":1.0})", false, 0},
      {R"({"id":0})", true, 0},
  };
  for (const auto& c : kCases) {
    Trace t;
    Status st = decodeTrace(c.text, t);
    EXPECT_EQ(st.ok(), c.ok) << c.text << " " << st.message();
    EXPECT_EQ(t.Id, c.want) << c.text;
  }
  // And back out digit for digit.
  Profile p;
  p.TraceId = UINT64_MAX;
  p.RootTraceId = 9007199254740993ULL;
  std::string out;
  // Writing back must also keep every digit, for TraceId as id and RootTraceId as rid.
  ASSERT_TRUE(encodeJson(p, out).ok());
  EXPECT_NE(out.find(R"("id":18446744073709551615)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("rid":9007199254740993)"), std::string::npos) << out;
}

// spans is an object where an array is expected, so Spans stays absent and the status fails, yet
// id, apiKey, tx and profdata are still bound. Inside profdata, ct is a string but wt still
// becomes 3, and the error from spans, met first, is the one reported.
TEST(JsonReader, TypeErrorStillBindsEverythingElse) {
  Trace t;
  Status st = decodeTrace(
      R"({"id":5,"spans":{"n":"x"},"apiKey":"k","profdata":{"a==>b":{"ct":"1","wt":3}},"tx":"t"})",
      t);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(t.Id, 5u);
  EXPECT_EQ(t.ApiKey, "k");
  EXPECT_EQ(t.Transaction, "t");
  EXPECT_FALSE(t.Spans.has_value());
  ASSERT_TRUE(t.ProfilingData.has_value());
  EXPECT_EQ(t.ProfilingData->at("a==>b").Wt, 3);
  // The first error is reported.
  EXPECT_NE(st.message().find("Trace.spans"), std::string::npos) << st.message();
}

// null makes an optional list or map absent, while [] and {} make it present but empty. Here e is
// null, so Stops is absent, while a and stack are present and empty.
TEST(JsonReader, NullMakesListsAndMapsAbsent) {
  Trace t;
  ASSERT_TRUE(
      decodeTrace(R"({"spans":[{"n":"php","b":[1],"e":null,"a":{},"stack":[]}],"profdata":{}})", t)
          .ok());
  ASSERT_TRUE(t.Spans && t.Spans->size() == 1);
  const Span& s = t.Spans->front();
  EXPECT_EQ(s.Name, "php");
  EXPECT_EQ(s.Starts, std::vector<int64_t>{1});
  EXPECT_FALSE(s.Stops.has_value());
  ASSERT_TRUE(s.Annotations.has_value());
  EXPECT_TRUE(s.Annotations->empty());
  ASSERT_TRUE(s.Stack.has_value());
  EXPECT_TRUE(s.Stack->empty());
  ASSERT_TRUE(t.ProfilingData.has_value());

  ApplicationConfig c;  // Operations and Features present by default
  // An explicit null clears even members that the default constructor made present.
  ASSERT_TRUE(decodeJson(R"({"ops":null,"features":null})", c).ok());
  EXPECT_FALSE(c.Operations.has_value());
  EXPECT_FALSE(c.Features.has_value());
}

// Member names match in any case at every depth, but the keys of a decoded map are kept as
// written, so Sql stays Sql.
TEST(JsonReader, NestedKeysAreCaseInsensitiveAndMapKeysExact) {
  Trace t;
  ASSERT_TRUE(decodeTrace(R"({"SPANS":[{"N":"sql","A":{"Sql":"x"}}],"ID":3})", t).ok());
  ASSERT_TRUE(t.Spans && t.Spans->size() == 1);
  EXPECT_EQ((*t.Spans)[0].Name, "sql");
  EXPECT_EQ((*t.Spans)[0].Annotations->count("Sql"), 1u);
  EXPECT_EQ(t.Id, 3u);
}

// Records created as map elements start from zero values, not from constructor defaults. k1 gets
// RealtimeEnabled false, and its op gets Flags 0 where a default-constructed OperationConfig has
// 2.
TEST(JsonReader, ConfigMapElementsStartFromZero) {
  std::map<std::string, ApplicationConfig> apps;
  JsonDocument doc;
  ASSERT_TRUE(
      doc.parse(R"({"k1":{"errors":true,"ops":{"op":{"i":5,"lc":"2023-04-05T06:07:08.5+02:00"}}},
                            "k2":{"realtime":true,"IGNORED_EXCEPTIONS":{"E":1}}})")
          .ok());
  ASSERT_TRUE(doc.bind(apps).ok());
  const ApplicationConfig& a = apps.at("k1");
  EXPECT_TRUE(a.ErrorsEnabled);
  EXPECT_FALSE(a.RealtimeEnabled);  // zero, not the default true
  EXPECT_EQ(a.NumKeepTraces, 0);
  EXPECT_EQ(a.TracesBatch, 0);
  EXPECT_FALSE(a.Features.has_value());
  ASSERT_TRUE(a.Operations.has_value());
  const OperationConfig& op = a.Operations->at("op");
  EXPECT_EQ(op.Interval, 5);
  EXPECT_EQ(op.Flags, 0);
  EXPECT_EQ(op.WantnessFactor, 0.0);
  // lc is 06:07:08.5 at +02:00, which is 04:07:08.5 UTC; 1680674828 for 06:07:08Z minus 7200
  // seconds gives 1680667628.
  EXPECT_EQ(unixSeconds(op.LastCollected), 1680667628);
  // The half second survives as 500000 microseconds past the whole second.
  EXPECT_EQ((op.LastCollected - std::chrono::floor<std::chrono::seconds>(op.LastCollected)).count(),
            500000);
  const ApplicationConfig& b = apps.at("k2");
  EXPECT_TRUE(b.RealtimeEnabled);
  EXPECT_FALSE(b.Operations.has_value());
  // The all-capitals key IGNORED_EXCEPTIONS still reaches IgnoredExceptions because member names
  // match in any case.
  ASSERT_TRUE(b.IgnoredExceptions.has_value());
  EXPECT_EQ(b.IgnoredExceptions->count("E"), 1u);
}

TEST(JsonReader, BadTimeStopsBinding) {
  OperationConfig op;
  // A bad time text fails and stops binding at that member: i before it becomes 3, but f after it
  // keeps its default. A number for lc also fails, while null leaves LastCollected at kZeroTime
  // and the later w still binds.
  Status st = decodeJson(R"({"i":3,"lc":"yesterday","f":7})", op);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(op.Interval, 3);
  EXPECT_EQ(op.Flags, 2);  // not reached, as in Go
  op = OperationConfig();
  EXPECT_FALSE(decodeJson(R"({"lc":5})", op).ok());
  EXPECT_TRUE(decodeJson(R"({"lc":null,"w":0.25})", op).ok());
  EXPECT_EQ(op.LastCollected, kZeroTime);
  EXPECT_EQ(op.WantnessFactor, 0.25);
}

// Brackets nested five levels past kMaxJsonDepth must be rejected.
TEST(JsonReader, DeepNestingIsBounded) {
  std::string deep(kMaxJsonDepth + 5, '[');
  deep += std::string(kMaxJsonDepth + 5, ']');
  Measurement m;
  EXPECT_FALSE(decodeMeasurement(deep, m).ok());
}

// ---------------------------------------------------------------------------
// Socket envelope and payloads.

TEST(JsonReader, SocketMessageKeepsPayloadRaw) {
  // The envelope keeps payload as a boost::json value, which decodeTracePayload decodes later;
  // UINT64_MAX still comes out exact from the kept value. A payload that fails to decode does not
  // fail the envelope, and a null payload decodes to an empty Trace with an ok status.
  SocketMessage msg;
  ASSERT_TRUE(
      decodeSocketMessage(
          R"({"type":"trace","payload":{"id":18446744073709551615,"tx":"t","spans":[{"i":7}]}})",
          msg)
          .ok());
  EXPECT_EQ(msg.Type, "trace");
  ASSERT_TRUE(msg.Payload.is_object());
  Trace t;
  ASSERT_TRUE(decodeTracePayload(msg.Payload, t).ok());
  EXPECT_EQ(t.Id, UINT64_MAX);
  EXPECT_EQ(t.Transaction, "t");
  EXPECT_EQ((*t.Spans)[0].Id, 7u);

  Trace bad;
  ASSERT_TRUE(decodeSocketMessage(R"({"type":"trace","payload":{"id":-3}})", msg).ok());
  EXPECT_FALSE(decodeTracePayload(msg.Payload, bad).ok());

  // Duplicate keys inside the kept payload: the later one still wins.
  ASSERT_TRUE(
      decodeSocketMessage(R"({"type":"trace","payload":{"tx":"a","id":1,"tx":"b"}})", msg).ok());
  Trace dup;
  ASSERT_TRUE(decodeTracePayload(msg.Payload, dup).ok());
  EXPECT_EQ(dup.Transaction, "b");

  SocketMessage nullPayload;
  ASSERT_TRUE(decodeSocketMessage(R"({"type":"x","payload":null})", nullPayload).ok());
  EXPECT_TRUE(nullPayload.Payload.is_null());
  Trace empty;
  EXPECT_TRUE(decodeTracePayload(nullPayload.Payload, empty).ok());
}

// The envelope bound from the document, its payload decoded from the document's
// tokens, gives what the SocketMessage road (payload as a boost::json value) gives.
TEST(JsonReader, SocketEnvelopeDecodesLikeSocketMessage) {
  struct Case {
    const char* label;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"trace",
       R"({"type":"trace","payload":{"id":18446744073709551615,"apiKey":"k","tx":"t",)"
       R"("spans":[{"n":"sql","b":[1,2],"e":[3,4],"a":{"sql":"SELECT 1","x":"é"},"i":7,)"
       R"("stack":[{"function":"f","class":"C"}]}],"pid":2,"keep":true}})"},
      {"keys in any case, payload first", R"({"PAYLOAD":{"TX":"t","Spans":null},"Type":"trace"})"},
      {"later payload wins", R"({"type":"trace","payload":{"tx":"a"},"payload":{"tx":"b"}})"},
      {"duplicate keys inside the payload", R"({"type":"trace","payload":{"tx":"a","tx":"b"}})"},
      {"wrong kind inside the payload", R"({"type":"trace","payload":{"id":-3,"tx":"t"}})"},
      {"payload of the wrong kind", R"({"type":"trace","payload":[1,2]})"},
      {"null payload", R"({"type":"trace","payload":null})"},
      {"missing payload", R"({"type":"trace"})"},
      {"type of the wrong kind", R"({"type":5,"payload":{"tx":"t"}})"},
      {"envelope of the wrong kind", R"(["trace"])"},
  };
  // For each case the envelope's error text and Type must match. When the envelope binds, the
  // payload status text and the re-encoded Trace must also match byte for byte.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The socket handler's road.
    SocketMessage msg;
    Status viaValueEnvelope = decodeSocketMessage(c.message, msg);
    Trace viaValue;
    // When the payload is null or missing, the value road skips decoding and keeps this status, so
    // the document road must report the same text for those cases.
    Status viaValueStatus = Status::Error("unexpected end of JSON input");
    if (!msg.Payload.is_null()) viaValueStatus = decodeTracePayload(msg.Payload, viaValue);
    // The document road.
    JsonStreamDecoder decoder;
    decoder.write(c.message);
    // finish marks the end of input, so a top-level value with no trailing bytes is complete; done
    // must then hold for every case, even a wrong-kind envelope.
    decoder.finish();
    ASSERT_TRUE(decoder.done());
    SocketEnvelope env;
    Status direct = bindSocketEnvelope(decoder.document(), env);
    EXPECT_EQ(direct.message(), viaValueEnvelope.message());
    EXPECT_EQ(env.Type, msg.Type);
    if (!direct.ok()) continue;
    Trace viaTokens;
    // This overload reads the payload from the decoder's document together with env, without
    // building a separate boost::json value.
    Status directStatus = decodeTracePayload(decoder.document(), env, viaTokens);
    EXPECT_EQ(directStatus.message(), viaValueStatus.message());
    std::string want, got;
    ASSERT_TRUE(encodeJson(viaValue, want).ok());
    ASSERT_TRUE(encodeJson(viaTokens, got).ok());
    EXPECT_EQ(got, want);
  }
}

TEST(JsonReader, ErrorPayloadTypeIsAnyValue) {
  Error e;
  ASSERT_TRUE(
      decodeErrorPayload(
          boost::json::parse(
              R"({"apiKey":"k","error":{"type":8,"line":3,"trace":[{"function":"f","arguments":["a"]}]}})"),
          e)
          .ok());
  EXPECT_TRUE(e.Error.Type.is_number());
  EXPECT_EQ(e.Error.Line, 3);
  EXPECT_TRUE(e.Type.empty());
  ASSERT_TRUE(e.Error.Trace && e.Error.Trace->size() == 1);
  EXPECT_EQ((*e.Error.Trace)[0].Arguments, std::vector<std::string>{"a"});
  std::string out;
  ASSERT_TRUE(encodeJson(e.Error, out).ok());
  EXPECT_EQ(
      out,
      R"({"source":"","file":"","line":3,"type":8,"trace":[{"function":"f","arguments":["a"],"file":"","line":0,"code":""}],"message":"","annotations":null})");
}

TEST(JsonReader, ProfileKeepAndWantnessHaveNoJsonForm) {
  Profile p;
  // keep, Wantness and AlwaysKeep match no JSON member, so none of them sets AlwaysKeep or
  // Wantness, even though op and ot around them bind.
  ASSERT_TRUE(
      decodeJson(R"({"keep":true,"Wantness":3.5,"AlwaysKeep":true,"op":"x","ot":4})", p).ok());
  EXPECT_FALSE(p.AlwaysKeep);
  EXPECT_EQ(p.Wantness, 0.0);
  EXPECT_EQ(p.Operation, "x");
  EXPECT_EQ(p.OperationType, 4);
}

// ---------------------------------------------------------------------------
// Writer

TEST(JsonWriterRecords, ProfileMemberOrderAndOmitRules) {
  // The first encoding shows the omit rules. uid and vars are left out, vars even though it is
  // present but empty. data and spans are written as null, and wt, mem, err, service and id appear
  // even at zero.
  Profile p;
  p.ApiKey = "h";
  p.Operation = "op";
  p.Server = "srv";
  p.Environment = "prod";
  p.Variables.emplace();  // present but empty: omitted
  std::string out;
  ASSERT_TRUE(encodeJson(p, out).ok());
  EXPECT_EQ(
      out,
      R"({"apiKey":"h","op":"op","data":null,"server":"srv","env":"prod","wt":0,"mem":0,"err":false,"service":"","spans":null,"id":0})");

  p.UUID = "u";
  p.Data.emplace();
  (*p.Data)["b"] = CallInfo{1, 2, 3};
  (*p.Data)["a"] = CallInfo{4, 5, 6};
  p.WallTime = 12;
  p.Memory = 1024;
  p.Error = true;
  p.Service = "web";
  Span root;
  root.Name = "php";
  root.Starts = std::vector<int64_t>{0};
  root.Stops = std::vector<int64_t>{12000};
  root.Id = 1;
  Span sql;
  sql.Name = "sql";
  sql.Annotations = StringMap{{"sql", "SELECT <x> & y"}};
  sql.Stack = std::vector<Stack>{{"f", "C"}};
  p.Spans = std::vector<Span>{root, sql};
  p.Variables = StringMap{{"php", "8.2"}, {"xhpv", "1"}};
  p.OperationType = 2;
  p.CorrelationId = "dev-1";
  p.TraceId = 9;
  p.ParentTraceId = 8;
  p.ParentSpanId = 7;
  p.RootTraceId = 6;
  // AlwaysKeep and Wantness are set only to show that they do not reach the text.
  p.AlwaysKeep = true;
  p.Wantness = 2;
  out.clear();
  ASSERT_TRUE(encodeJson(p, out).ok());
  // data keys come out with a before b, although b was inserted first. A span writes b, e and a as
  // null when absent but leaves stack out.
  EXPECT_EQ(
      out,
      R"({"uid":"u","apiKey":"h","op":"op","data":{"a":{"ct":4,"wt":5,"mu":6},"b":{"ct":1,"wt":2,"mu":3}},)"
      R"("server":"srv","env":"prod","wt":12,"mem":1024,"err":true,"service":"web",)"
      R"("spans":[{"n":"php","b":[0],"e":[12000],"a":null,"i":1},)"
      R"({"n":"sql","b":null,"e":null,"a":{"sql":"SELECT \u003cx\u003e \u0026 y"},"i":0,"stack":[{"function":"f","class":"C"}]}],)"
      R"("vars":{"php":"8.2","xhpv":"1"},"ot":2,"cid":"dev-1","id":9,"pid":8,"sid":7,"rid":6})");

  // Round trip: reading the text back and writing it again gives the same text.
  Profile back;
  // Reading the text back and writing it again must reproduce it, so the reader must accept
  // everything the writer emits.
  ASSERT_TRUE(decodeJson(out, back).ok());
  std::string again;
  ASSERT_TRUE(encodeJson(back, again).ok());
  EXPECT_EQ(again, out);
}

// ErrorData.type is written through the double formatter. So 8.0 becomes 8, 1e21 becomes 1e+21,
// integers past 2^53 lose their low digits (UINT64_MAX becomes 18446744073709552000), and object
// keys come out sorted.
TEST(JsonWriterRecords, ErrorDataTypeWrittenAsReceived) {
  struct Case {
    const char* type;
    const char* written;
  } kCases[] = {
      {"8", "8"},
      {"8.0", "8"},
      {"0.5", "0.5"},
      {"\"Foo\\\\Bar\"", "\"Foo\\\\Bar\""},
      {"1e21", "1e+21"},
      {"true", "true"},
      {"null", "null"},
      {"{\"b\":1,\"a\":[2]}", "{\"a\":[2],\"b\":1}"},
      {"-0", "-0"},
      {"123456789012345678901", "123456789012345680000"},
      {"18446744073709551615", "18446744073709552000"},
  };
  for (const auto& c : kCases) {
    ErrorData d;
    std::string text = std::string(R"({"type":)") + c.type + R"(,"fingerprint":"fp"})";
    ASSERT_TRUE(decodeJson(text, d).ok()) << text;
    std::string out;
    ASSERT_TRUE(encodeJson(d, out).ok());
    EXPECT_EQ(out, std::string(R"({"source":"","file":"","line":0,"type":)") + c.written +
                       R"(,"trace":null,"message":"","annotations":null,"fingerprint":"fp"})");
  }
}

TEST(JsonWriterRecords, TraceOmitsEmptyOptionalMembers) {
  Trace t;
  t.Id = 1;
  std::string out;
  ASSERT_TRUE(encodeJson(t, out).ok());
  // An empty Trace writes id, apiKey and tx as zero or empty, writes profdata and spans as null,
  // and nothing else.
  EXPECT_EQ(out, R"({"id":1,"apiKey":"","tx":"","profdata":null,"spans":null})");
}

// Shortest round-trip digits are used, so 0.1 stays 0.1 and 1/3 gets 16 digits. Magnitudes from
// 1e-6 up to below 1e21 are written in plain decimal and others in exponent form, with a + sign
// for positive exponents and no zero padding.
TEST(JsonWriter, FloatFormatLikeGo) {
  struct Case {
    double v;
    const char* want;
  } kCases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {8, "8"},
      {0.5, "0.5"},
      {-1.25, "-1.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-1.2345e-7, "-1.2345e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {1234.5678, "1234.5678"},
  };
  for (const auto& c : kCases) {
    std::string out;
    ASSERT_TRUE(appendJsonDouble(out, c.v));
    EXPECT_EQ(out, c.want) << c.v;
  }
  std::string out;
  // NaN and infinity return false and append nothing, so out is still empty after both calls.
  EXPECT_FALSE(appendJsonDouble(out, std::nan("")));
  EXPECT_FALSE(appendJsonDouble(out, std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(out.empty());
}

TEST(JsonWriter, NanFailsTheBody) {
  OperationConfig op;
  op.WantnessFactor = std::nan("");
  std::string out;
  Status st = encodeJson(op, out);
  // The status names the bad value, NaN or -Inf. A JsonWriter keeps the failure in status() rather
  // than returning it from float64.
  EXPECT_EQ(st.message(), "json: unsupported value: NaN");
  JsonWriter w(out);
  w.float64(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(w.status().message(), "json: unsupported value: -Inf");
}

TEST(JsonWriter, StringEscapingLikeGo) {
  struct Case {
    std::string in, want;
  } kCases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\b\f\x01\x1f\0", 5), R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xFF\xFE"
       "b",
       R"("a\ufffd\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : kCases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// JsonWriter adds the commas and colons itself from the begin, key and end calls. raw copies its
// text as given, and value writes a boost::json value with its object keys sorted, so z comes
// last.
TEST(JsonWriter, StreamingBodies) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("a");
  w.beginArray();
  w.int64(-1);
  w.uint64(UINT64_MAX);
  w.float64(2.5);
  w.boolean(false);
  w.null();
  w.raw(R"({"x":1})");
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.endArray();
  w.key("<k>");
  w.string("v");
  w.key("o");
  w.value(boost::json::parse(R"({"z":1,"a":"s","m":[1.5,null]})"));
  w.endObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(
      out,
      R"({"a":[-1,18446744073709551615,2.5,false,null,{"x":1},{},[]],"\u003ck\u003e":"v","o":{"a":"s","m":[1.5,null],"z":1}})");
}

TEST(JsonWriter, UnorderedMapsAreWrittenInKeyOrder) {
  // Keys are ordered by bytes, so B (0x42) comes before a (0x61).
  std::unordered_map<std::string, int64_t> m{{"b", 2}, {"a", 1}, {"c", 3}, {"B", 0}};
  std::string out;
  ASSERT_TRUE(encodeJson(m, out).ok());
  EXPECT_EQ(out, R"({"B":0,"a":1,"b":2,"c":3})");
}

// ---------------------------------------------------------------------------
// Streaming decoder

std::string streamAll(JsonStreamDecoder& dec, std::string_view text, size_t chunk) {
  // Feeds text in pieces of at most chunk bytes until the decoder is done or failed, and returns
  // the unconsumed tail. write returns how many bytes it took; a short count means the value ended
  // inside the piece, so the loop stops and the remaining bytes belong to the caller.
  size_t used = 0;
  while (used < text.size() && !dec.done() && !dec.failed()) {
    std::string_view piece = text.substr(used, chunk);
    size_t n = dec.write(piece);
    used += n;
    if (n < piece.size()) break;
  }
  return std::string(text.substr(used));
}

TEST(JsonStream, ReadsOneValueInAnyChunking) {
  const std::string msg =
      R"(  {"type":"trace","payload":{"id":18446744073709551615,"tx":"a\u00e9\"b","spans":[{"n":"php","b":[1],"e":[2]}]}})";
  // Every chunking, from one byte to the whole text at once, must stop right after the closing
  // brace: bytesConsumed counts the leading spaces but none of the trailing garbage.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, msg.size() + 10}) {
    SCOPED_TRACE(chunk);
    JsonStreamDecoder dec;
    std::string rest = streamAll(dec, msg + "GARBAGE after", chunk);
    ASSERT_TRUE(dec.done()) << dec.status().message();
    EXPECT_EQ(rest, "GARBAGE after");
    EXPECT_EQ(dec.bytesConsumed(), msg.size());
    SocketMessage m;
    ASSERT_TRUE(dec.document().bind(m).ok());
    Trace t;
    ASSERT_TRUE(decodeTracePayload(m.Payload, t).ok());
    EXPECT_EQ(t.Id, UINT64_MAX);
    EXPECT_EQ(t.Transaction, "a\xC3\xA9\"b");
    EXPECT_EQ((*t.Spans)[0].Stops, std::vector<int64_t>{2});
  }
}

TEST(JsonStream, EndOfStreamCases) {
  struct Case {
    const char* text;
    bool done;
    const char* error;
  } kCases[] = {
      {"", false, "EOF"}, {"  \n", false, "EOF"}, {R"({"type":"tr)", false, "unexpected EOF"},
      {"123", true, ""},  {"null", true, ""},     {"{]", false, nullptr},  // syntax error, any text
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    JsonStreamDecoder dec;
    streamAll(dec, c.text, 3);
    dec.finish();
    EXPECT_EQ(dec.done(), c.done);
    if (!c.done) {
      ASSERT_TRUE(dec.failed());
      if (c.error) {
        EXPECT_EQ(dec.status().message(), c.error);
      }
    }
  }
  JsonStreamDecoder dec;
  streamAll(dec, "null", 10);
  dec.finish();
  ASSERT_TRUE(dec.done());
  EXPECT_TRUE(dec.document().isNull());
}

TEST(JsonStream, InvalidUtf8AndLimit) {
  JsonStreamDecoder dec;
  // A bad byte inside a streamed string also becomes U+FFFD.
  streamAll(dec, "{\"type\":\"a\xFF\"}", 2);
  ASSERT_TRUE(dec.done());
  SocketMessage m;
  ASSERT_TRUE(dec.document().bind(m).ok());
  EXPECT_EQ(m.Type, "a\xEF\xBF\xBD");

  // A decoder built with a limit of 16 fails once the 27-byte message passes that limit.
  JsonStreamDecoder limited(16);
  streamAll(limited, R"({"type":"0123456789abcdef"})", 5);
  EXPECT_FALSE(limited.done());
  EXPECT_EQ(limited.status().message(), "json: message too large");
}

// ---------------------------------------------------------------------------
// Time text

TEST(Rfc3339, ParseAndFormat) {
  // Offsets are applied to reach UTC, so 04:37:08 at -01:30 is 06:07:08Z, and digits past
  // microseconds are dropped, so .123456789 gives 123456. A 29 February in a non-leap year, a
  // missing T or zone, an empty fraction, hour 24 or trailing text all fail.
  struct Case {
    const char* text;
    bool ok;
    int64_t unixMicros;
  } kCases[] = {
      {"1970-01-01T00:00:00Z", true, 0},
      {"2023-04-05T06:07:08Z", true, 1680674828000000},
      {"2023-04-05T06:07:08.123456789Z", true, 1680674828123456},
      {"2023-04-05T08:07:08+02:00", true, 1680674828000000},
      {"2023-04-05T04:37:08-01:30", true, 1680674828000000},
      {"0001-01-01T00:00:00Z", true, -62135596800000000},
      {"2023-02-29T00:00:00Z", false, 0},
      {"2023-04-05 06:07:08Z", false, 0},
      {"2023-04-05T06:07:08", false, 0},
      {"2023-04-05T06:07:08.Z", false, 0},
      {"2023-04-05T24:00:00Z", false, 0},
      {"2023-04-05T06:07:08Zjunk", false, 0},
      {"", false, 0},
  };
  for (const auto& c : kCases) {
    Result<Time> t = parseRfc3339(c.text);
    EXPECT_EQ(t.ok(), c.ok) << c.text;
    if (t.ok()) {
      EXPECT_EQ(t->time_since_epoch().count(), c.unixMicros) << c.text;
    }
  }
  // Formatting writes UTC with trailing fraction zeros trimmed, so 120000 microseconds shows as
  // .12, and kZeroTime formats as year 0001.
  EXPECT_EQ(formatRfc3339Utc(Time(std::chrono::microseconds(1680674828120000))),
            "2023-04-05T06:07:08.12Z");
  EXPECT_EQ(formatRfc3339Utc(kZeroTime), "0001-01-01T00:00:00Z");
  OperationConfig op;
  op.LastCollected = Time(std::chrono::seconds(1680674828));
  std::string out;
  ASSERT_TRUE(encodeJson(op, out).ok());
  // A default OperationConfig writes i 1, t 10000, w 1, ign false and f 2, and a time on a whole
  // second is written without a fraction.
  EXPECT_EQ(out, R"({"i":1,"t":10000,"w":1,"ign":false,"lc":"2023-04-05T06:07:08Z","f":2})");
}

}  // namespace
}  // namespace ombrexa

namespace ombrexa {
namespace {

// Doubles are rounded correctly from all their digits. 1e-400 underflows to 0 without error, but
// 1e400 of either sign fails and leaves WantnessFactor at its default of 1. signbit is compared
// because EXPECT_EQ treats -0 and 0 as equal, and -0 must stay negative.
TEST(JsonReader, DoublesAreCorrectlyRounded) {
  struct Case {
    const char* text;
    bool ok;
    double want;
  } kCases[] = {
      {R"({"w":123456789012345678901})", true, 123456789012345678901.0},
      {R"({"w":0.1})", true, 0.1},
      {R"({"w":2.2250738585072011e-308})", true, 2.2250738585072011e-308},
      {R"({"w":9007199254740993.0})", true, 9007199254740992.0},
      {R"({"w":1e-400})", true, 0.0},
      {R"({"w":1e400})", false, 1.0},
      {R"({"w":-1e400})", false, 1.0},
      {R"({"w":-0})", true, -0.0},
      {R"({"w":7})", true, 7.0},
  };
  for (const auto& c : kCases) {
    OperationConfig op;
    Status st = decodeJson(c.text, op);
    EXPECT_EQ(st.ok(), c.ok) << c.text << st.message();
    EXPECT_EQ(op.WantnessFactor, c.want) << c.text;
    EXPECT_EQ(std::signbit(op.WantnessFactor), std::signbit(c.want)) << c.text;
  }
  // An unknown member out of range is no error.
  OperationConfig op;
  EXPECT_TRUE(decodeJson(R"({"x":1e400,"i":4})", op).ok());
  EXPECT_EQ(op.Interval, 4);
}

}  // namespace
}  // namespace ombrexa
