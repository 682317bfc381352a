/*
 * Drives the stream-socket protocol end to end through handleSocketBytes and handleSocketStream.
 * Each test feeds one connection's bytes, then drains the fixture's two bounded queues to see
 * which profiles and errors came out. LogCapture records the log lines written during a test.
 * JsonErrorCounts snapshots the daemon-wide counters so that delta() shows only what one message
 * added. The cases cover trace conversion, error extraction from root-span annotations, dispatch
 * by envelope type, and decode failures including the size cap and a failed read.
 */
#include "ingest/socket_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/test_util.h"

namespace ombrexa {
namespace {

class SocketHandlerTest : public ::testing::Test {
 protected:
  // Capacity 100 is far above what any test queues, so a push never waits for room and a test
  // cannot hang on a full queue.
  BoundedQueue<Profile> profiles_{100};
  BoundedQueue<Error> errors_{100};
  SocketQueues queues() { return SocketQueues{profiles_, errors_}; }

  // popSome with 100 takes everything the queue can hold. Draining after each send keeps one
  // case's records out of the next case in a table loop.
  std::vector<Profile> takeProfiles() {
    std::vector<Profile> out;
    profiles_.popSome(out, 100);
    return out;
  }
  std::vector<Error> takeErrors() {
    std::vector<Error> out;
    errors_.popSome(out, 100);
    return out;
  }

  // Uses the default size cap and an anonymous ConnectionPeer, as a TCP client would have.
  void send(const std::string& stream) { handleSocketBytes(stream, queues()); }
  // The payload is spliced in as raw JSON text, so it must already be a valid JSON value for the
  // envelope to parse.
  void sendTrace(const std::string& payload) {
    send(R"({"type":"trace","payload":)" + payload + "}");
  }
};

// A trace whose root span carries `annotations` (a JSON object text).
std::string traceWith(const std::string& annotations, const std::string& extra = "") {
  // The id is the largest uint64, to show it survives without truncation. The root span's end list
  // [1500,9] lets tests see that only its first element is used. `extra` is appended just before
  // the closing brace, so it must begin with a comma.
  return R"({"id":18446744073709551615,"apiKey":"key","tx":"/shop?page=2",)"
         R"("spans":[{"n":"php","b":[0],"e":[1500,9],"a":)" +
         annotations +
         R"(,"i":1},{"n":"sql","e":[7]}],)"
         R"("pid":4,"sid":5,"rid":6,"keep":true,"service":"svc")" +
         extra + "}";
}

// Maps pid, sid and rid to ParentTraceId, ParentSpanId and RootTraceId. "mem" is parsed into
// Memory, and only "php" and "xhpv" become Variables; "other" is dropped from them.
TEST_F(SocketHandlerTest, TraceBecomesProfile) {
  LogCapture log;
  sendTrace(traceWith(R"({"mem":"2048","xhpv":"1.2","php":"8.3","other":"x"})"));
  EXPECT_TRUE(takeErrors().empty());
  std::vector<Profile> got = takeProfiles();
  ASSERT_EQ(got.size(), 1u);
  const Profile& p = got[0];
  EXPECT_EQ(p.ApiKey, "key");
  EXPECT_EQ(p.Operation, "/shop");
  EXPECT_EQ(p.TraceId, 18446744073709551615ull);
  EXPECT_EQ(p.ParentTraceId, 4u);
  EXPECT_EQ(p.ParentSpanId, 5u);
  EXPECT_EQ(p.RootTraceId, 6u);
  EXPECT_TRUE(p.AlwaysKeep);
  EXPECT_EQ(p.Service, "svc");
  EXPECT_FALSE(p.Error);
  EXPECT_EQ(p.Memory, 2048);
  ASSERT_TRUE(p.Variables);
  EXPECT_EQ(*p.Variables, (StringMap{{"php", "8.3"}, {"xhpv", "1.2"}}));
  // No call graph was sent: "main()" with the root span's first end time.
  ASSERT_TRUE(p.Data);
  ASSERT_EQ(p.Data->size(), 1u);
  // With no "profdata" sent, the call graph is one "main()" entry: Ct 1, Wt 1500 taken from e[0]
  // rather than 9, and Mem 0.
  const CallInfo& main = p.Data->at("main()");
  EXPECT_EQ(main.Ct, 1);
  EXPECT_EQ(main.Wt, 1500);
  EXPECT_EQ(main.Mem, 0);
  ASSERT_TRUE(p.Spans);
  EXPECT_EQ(p.Spans->size(), 2u);
  // Annotations of the root span stay as sent.
  EXPECT_EQ(p.Spans->front().Annotations->size(), 4u);
  EXPECT_TRUE(p.CorrelationId.empty());
  EXPECT_EQ(p.WallTime, 0);  // set later by the monitor loop
  // The counts in the log line follow from above: 2 spans, 1 call-graph entry, 2 variables.
  EXPECT_TRUE(log.contains(
      "received log profile (spans 2, calls 1, vars 2, tid 18446744073709551615, rid 6, pid 4, "
      "sid 5, op /shop)."));
}

TEST_F(SocketHandlerTest, TraceConversionRules) {
  struct Case {
    const char* name;
    std::string annotations;
    std::string extra;
    int64_t memory;
    std::string correlationId;
    uint32_t userProfiles;
    size_t dataEntries;
    bool variablesEmpty;
  } cases[] = {
      {"om.ref wins over user", R"({"om.ref":"ref-1","user":"bob"})", "", 0, "ref-1", 1, 1, true},
      {"user alone", R"({"user":"bob"})", "", 0, "user-bob", 1, 1, true},
      {"no reference", R"({})", "", 0, "", 0, 1, true},
      {"absent annotations", "null", "", 0, "", 0, 1, true},
      {"mem with unit", R"({"mem":"2M"})", "", 0, "", 0, 1, true},
      {"mem with blank", R"({"mem":"2048 "})", "", 0, "", 0, 1, true},
      {"mem signed", R"({"mem":"-3"})", "", -3, "", 0, 1, true},
      {"call graph kept as sent", R"({})",
       R"j(,"profdata":{"a==>b":{"ct":2,"wt":3,"mu":4},"main()":{"ct":1,"wt":9,"mu":0}})j", 0, "",
       0, 2, true},
      {"empty call graph replaced", R"({})", R"(,"profdata":{})", 0, "", 0, 1, true},
  };
  // In every case a reference from "om.ref" or "user" counts one userProfiles. "2M" and "2048 "
  // leave Memory at 0 while "-3" parses signed. An empty "profdata" is replaced by "main()", while
  // a non-empty one keeps its 2 entries.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonErrorCounts before;
    sendTrace(traceWith(c.annotations, c.extra));
    std::vector<Profile> got = takeProfiles();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Memory, c.memory);
    EXPECT_EQ(got[0].CorrelationId, c.correlationId);
    EXPECT_EQ(before.delta().userProfiles, c.userProfiles);
    ASSERT_TRUE(got[0].Data);
    EXPECT_EQ(got[0].Data->size(), c.dataEntries);
    ASSERT_TRUE(got[0].Variables);
    EXPECT_EQ(got[0].Variables->empty(), c.variablesEmpty);
    EXPECT_TRUE(takeErrors().empty());
  }
}

// The root span has "b" but no "e": a profile is still queued, but Data stays unset.
TEST_F(SocketHandlerTest, RootSpanWithoutEndTimeGetsNoCallGraph) {
  sendTrace(R"({"tx":"/x","spans":[{"n":"php","b":[0]}]})");
  std::vector<Profile> got = takeProfiles();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].Data);
}

// An empty "err_msg" still yields an Error. The err_* keys move into Error fields, with err_trace
// as stringTrace while the structured Trace stays absent. The other annotations become
// Error.Annotations. The profile is queued as well, flagged Error, with Memory 10.
TEST_F(SocketHandlerTest, FailedRequestYieldsErrorAndProfile) {
  LogCapture log;
  sendTrace(traceWith(
      R"({"err_msg":"","err_trace":"#0 main","err_source":"a.php:3","err_exception":"Oops",)"
      R"("err_fingerprint":"fp","mem":"10","xhpv":"1","title":"t"})"));
  std::vector<Error> errors = takeErrors();
  ASSERT_EQ(errors.size(), 1u);
  const Error& e = errors[0];
  EXPECT_EQ(e.ApiKey, "key");
  EXPECT_EQ(e.Operation, "/shop");
  EXPECT_EQ(e.Service, "svc");
  EXPECT_EQ(e.Error.Message, "");
  EXPECT_EQ(e.Error.stringTrace, "#0 main");
  EXPECT_EQ(e.Error.Source, "a.php:3");
  ASSERT_TRUE(e.Error.Type.is_string());
  EXPECT_EQ(e.Error.Type.as_string(), "Oops");
  EXPECT_EQ(e.Error.Fingerprint, "fp");
  EXPECT_EQ(e.Error.File, "");
  EXPECT_EQ(e.Error.Line, 0);
  EXPECT_FALSE(e.Error.Trace);
  ASSERT_TRUE(e.Error.Annotations);
  EXPECT_EQ(*e.Error.Annotations, (StringMap{{"mem", "10"}, {"title", "t"}, {"xhpv", "1"}}));
  EXPECT_TRUE(e.Type.empty());  // set by error intake

  std::vector<Profile> profiles = takeProfiles();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_TRUE(profiles[0].Error);
  EXPECT_EQ(profiles[0].Memory, 10);
}

// Without "err_exception", Type is JSON null. The annotations map is present but empty because
// only err_msg was sent.
TEST_F(SocketHandlerTest, ErrorWithoutExceptionHasNullType) {
  sendTrace(traceWith(R"({"err_msg":"boom"})"));
  std::vector<Error> errors = takeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].Error.Type.is_null());
  ASSERT_TRUE(errors[0].Error.Annotations);
  EXPECT_TRUE(errors[0].Error.Annotations->empty());
  EXPECT_EQ(takeProfiles().size(), 1u);
}

// Only "Error" and "EngineException" with an "Allowed memory size of …" message drop the profile.
// The same message under RuntimeException, or in lower case, keeps it. The Error is queued in
// every case.
TEST_F(SocketHandlerTest, MemoryExhaustionQueuesOnlyTheError) {
  struct Case {
    const char* exception;
    const char* message;
    bool profileQueued;
  } cases[] = {
      {"Error", "Allowed memory size of 134217728 bytes exhausted", false},
      {"EngineException", "Allowed memory size of 1 bytes", false},
      {"RuntimeException", "Allowed memory size of 1 bytes", true},
      {"Error", "Some other failure", true},
      {"Error", "allowed memory size of 1 bytes", true},  // case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exception) + ": " + c.message);
    sendTrace(traceWith(std::string(R"({"err_msg":")") + c.message + R"(","err_exception":")" +
                        c.exception + R"("})"));
    EXPECT_EQ(takeErrors().size(), 1u);
    EXPECT_EQ(takeProfiles().size(), c.profileQueued ? 1u : 0u);
  }
}

// A missing "spans" key and an empty array behave alike: nothing is queued, only the log line.
TEST_F(SocketHandlerTest, TraceWithoutSpansIsSkipped) {
  for (const char* payload : {R"({"tx":"/x"})", R"({"tx":"/x","spans":[]})"}) {
    LogCapture log;
    sendTrace(payload);
    EXPECT_TRUE(takeProfiles().empty());
    EXPECT_TRUE(takeErrors().empty());
    EXPECT_TRUE(log.contains("Trace has no spans and is skipped."));
  }
}

// The query string is cut from operations on all three envelope types, while a quote inside the
// name is kept. The profile message is sent before the trace, so profiles[0] is the profile and
// profiles[1] the trace.
TEST_F(SocketHandlerTest, OperationNamesAreCleaned) {
  LogCapture log;
  send(
      R"({"type":"error","payload":{"apiKey":"k","op":"/e?x=1","error":{"message":"m","type":8}}})");
  send(R"({"type":"profile","payload":{"apiKey":"k","op":"/p?x=1","keep":true,"ot":4,"cid":"c"}})");
  sendTrace(R"({"tx":"/a\"b","spans":[{"e":[1]}]})");  // a quote is fine here

  std::vector<Error> errors = takeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Operation, "/e");
  EXPECT_EQ(errors[0].Error.Message, "m");
  EXPECT_TRUE(errors[0].Error.Type.is_number());
  EXPECT_TRUE(log.contains("Received error for operation '/e'"));

  std::vector<Profile> profiles = takeProfiles();
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].Operation, "/p");
  EXPECT_EQ(profiles[0].OperationType, 4);
  EXPECT_EQ(profiles[0].CorrelationId, "c");
  // The profile payload's "keep" and missing variables stay as sent, unlike a trace's.
  EXPECT_FALSE(profiles[0].AlwaysKeep);  // "keep" has no JSON form on a profile
  EXPECT_FALSE(profiles[0].Variables);   // a profile is queued as received
  EXPECT_TRUE(log.contains("Received profile for operation '/p'"));
  EXPECT_EQ(profiles[1].Operation, "/a\"b");
}

// None of these cases counts a JSON error or queues anything; log.lines() must match exactly. An
// empty or missing type warns even when debug is off. An unknown type logs only in debug mode. The
// type value is compared case-sensitively, yet the "TYPE" key is still read.
TEST_F(SocketHandlerTest, EnvelopeTypes) {
  const std::string kWarning =
      "WARNING: Incompatible Ombrexa PHP Client and Daemon, update the Profiler PHP Client to the "
      "latest version.";
  struct Case {
    const char* name;
    std::string stream;
    bool debug;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty type warns in every mode", R"({"type":"","payload":{}})", false, {kWarning}},
      {"missing type warns", R"({"payload":{}})", true, {kWarning}},
      {"unknown type in debug mode",
       R"({"type":"bogus","payload":{}})",
       true,
       {"Unknown type 'bogus'"}},
      {"unknown type otherwise silent", R"({"type":"bogus"})", false, {}},
      {"type compared exactly", R"({"type":"Trace","payload":{}})", true, {"Unknown type 'Trace'"}},
      {"null message dropped silently", "null", true, {}},
      {"type key in capitals", R"({"TYPE":"nope"})", true, {"Unknown type 'nope'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(c.debug);
    JsonErrorCounts before;
    send(c.stream);
    EXPECT_EQ(before.delta().json, 0u);
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_TRUE(takeProfiles().empty());
    EXPECT_TRUE(takeErrors().empty());
  }
}

// Each failure counts exactly one JSON error and one socket error, never a UDP one, and writes one
// line. Envelope-level failures use the "JSON decode error: " prefix; payload failures put the
// type before the colon. An empty or blank stream reports EOF, and an id of -1 fails the trace
// payload.
TEST_F(SocketHandlerTest, DecodeErrorsAreCounted) {
  struct Case {
    const char* name;
    std::string stream;
    std::string line;  // prefix of the one debug line
  } cases[] = {
      {"closed without bytes", "", "JSON decode error: EOF"},
      {"only white space", "  \n", "JSON decode error: EOF"},
      {"closed inside the value", R"({"type":"trace","payl)", "JSON decode error: "},
      {"malformed", "{]", "JSON decode error: "},
      {"type of wrong kind", R"({"type":5})", "JSON decode error: "},
      {"not an object", "[1,2]", "JSON decode error: "},
      {"error payload of wrong kind", R"({"type":"error","payload":{"op":1}})",
       "JSON decode error error: "},
      {"error payload missing", R"({"type":"error"})", "JSON decode error error: "},
      {"trace payload of wrong kind", R"({"type":"trace","payload":{"spans":{}}})",
       "JSON decode error trace: "},
      {"negative trace id", R"({"type":"trace","payload":{"id":-1}})", "JSON decode error trace: "},
      {"trace payload a list", R"({"type":"trace","payload":[1]})", "JSON decode error trace: "},
      {"profile payload of wrong kind", R"({"type":"profile","payload":{"wt":"x"}})",
       "JSON decode error profile: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    JsonErrorCounts before;
    send(c.stream);
    JsonErrorCounts d = before.delta();
    EXPECT_EQ(d.json, 1u);
    EXPECT_EQ(d.socket, 1u);
    EXPECT_EQ(d.udp, 0u);
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    EXPECT_TRUE(takeProfiles().empty());
    EXPECT_TRUE(takeErrors().empty());
  }
}

// Only with devMode on does the decode-error line quote the failing payload as a JSON string;
// otherwise its contents are kept out of the log.
TEST_F(SocketHandlerTest, TraceDecodeErrorShowsPayloadOnlyInDevMode) {
  const std::string stream = R"({"type":"trace","payload":{"spans":"secret"}})";
  {
    LogCapture log(/*debug=*/true, /*devMode=*/true);
    send(stream);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(R"( "{\"spans\":\"secret\"}")"), std::string::npos)
        << log.lines()[0];
  }
  {
    LogCapture log(/*debug=*/true, /*devMode=*/false);
    send(stream);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].find("secret"), std::string::npos) << log.lines()[0];
  }
}

// Only the first complete value is handled: a second message or trailing garbage on the same
// connection never reaches the queues.
TEST_F(SocketHandlerTest, OnlyTheFirstMessageIsHandled) {
  send(R"({"type":"profile","payload":{"op":"/one"}} {"type":"profile","payload":{"op":"/two"}})");
  std::vector<Profile> got = takeProfiles();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Operation, "/one");
  // Garbage after the first value does not matter either.
  send(R"({"type":"profile","payload":{"op":"/three"}}garbage)");
  got = takeProfiles();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Operation, "/three");
}

// The 1000-byte cap rejects a message of about 2040 bytes as a socket decode error. A cap equal to
// the message's exact size accepts it, so the limit is inclusive.
TEST_F(SocketHandlerTest, MessageOverTheSizeCapIsADecodeError) {
  std::string big = R"({"type":"profile","payload":{"op":")" + std::string(2000, 'a') + R"("}})";
  JsonErrorCounts before;
  handleSocketBytes(big, queues(), /*maxBytes=*/1000);
  EXPECT_EQ(before.delta().socket, 1u);
  EXPECT_TRUE(takeProfiles().empty());
  handleSocketBytes(big, queues(), /*maxBytes=*/big.size());
  EXPECT_EQ(takeProfiles().size(), 1u);
}

// The decoder holds only a partial value, but the read status decides the outcome. Its text
// replaces any decode text, giving "JSON decode error: i/o timeout". delta() is called twice on
// the same snapshot with the same result.
TEST_F(SocketHandlerTest, ReadFailureIsADecodeError) {
  LogCapture log;
  JsonStreamDecoder decoder;
  decoder.write(R"({"type":"profile")");
  JsonErrorCounts before;
  handleSocketStream(decoder, Status::Error("i/o timeout"), queues());
  EXPECT_EQ(before.delta().json, 1u);
  EXPECT_EQ(before.delta().socket, 1u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"JSON decode error: i/o timeout"});
}

}  // namespace
}  // namespace ombrexa
