/*
 * Tests for trace and report submission and for the submission pool. Each test starts an
 * in-process HTTP test server, points the daemon-wide sender at it, drives submitAggregations,
 * submitProfile, fetchConfig or a SubmissionPool, and then checks the requests the server recorded
 * and the answers left on a ConfigQueue. The fixture saves the global config and resets the global
 * counters requestsRateLimit, requestsThisMinute and talkedHomeYet before and after each test,
 * because the code under test reads and writes them. Batch requests are unpacked from multipart,
 * base64, gzip and JSON into SentBatch and summarized by describe, so a whole request sequence
 * compares in one assertion. Gate blocks the server's handler for one path, which keeps pool
 * workers busy so queue contents are predictable.
 */
#include "backend/submission.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/sender.h"
#include "backend/submission_pool.h"
#include "backend/test_http_server.h"
#include "core/config.h"
#include "core/self_metrics.h"
#include "core/submission_state.h"
#include "core/testing/log_capture.h"

namespace ombrexa {
namespace {

namespace json = boost::json;
using testhttp::Reply;
using testhttp::Request;
using testhttp::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Waits that check their result (waitForWaiting, the polling loop) turn a hang into a failed
// assertion after this long instead of a test that never ends.
constexpr auto kWait = std::chrono::seconds(10);  // bound of every wait in these tests

// boost::json::object keeps insertion order, so this list shows the member order of encoded JSON,
// which several tests check exactly.
std::vector<std::string> keysOf(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// rfind(prefix, 0) only tries position 0, so it is a prefix test: "Sent 1 requests ..." counts for
// prefix "Sent 1", but "x Sent 1" does not.
int countLines(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// The default op is "default"; a trace with any other op, even "Default", makes its application's
// hasNonDefaultOp true in trace metadata.
Profile trace(const std::string& apiKey, uint64_t id, const std::string& op = "default") {
  Profile p;
  p.ApiKey = apiKey;
  p.Operation = op;
  p.TraceId = id;
  p.Service = "web";
  return p;
}

// `traces` is how many traces the application holds (ids 1..traces); `batch` goes into the
// report's tracesBatch for that key.
struct AppSpec {
  std::string key;
  int traces;
  int64_t batch;
};

// A report whose applications hold traces with ids 1..n in order.
AggregatedMeasurementsMap makeReport(const std::vector<AppSpec>& apps,
                                     const std::string& env = "production") {
  AggregatedMeasurementsMap r;
  r.Environment = env;
  r.Server = "web-01";
  r.Time = 1700000000;
  r.LastRevision = 4;
  r.Variables["os"] = "Debian 12";
  // Apps keeps the order of `apps`, while applications and tracesBatch are maps keyed by the API
  // key.
  for (const AppSpec& a : apps) {
    r.Apps.push_back(a.key);
    AggregatedMeasurements& agg = r.applications[a.key];
    for (int i = 0; i < a.traces; ++i) {
      agg.held.traces.push_back(trace(a.key, static_cast<uint64_t>(i + 1)));
    }
    // Values below 1 are passed through unchanged; the batching cases use batch 0 to show that
    // submission then falls back to batches of 25.
    r.tracesBatch[a.key] = a.batch;
  }
  return r;
}

// What one trace batch request carried.
struct SentBatch {
  json::object metadata;
  std::vector<std::string> fieldOrder;               // names of the fields after "metadata"
  std::map<std::string, std::vector<uint64_t>> ids;  // per application: trace ids in order
  std::map<std::string, std::string> json;           // per application: decoded field
};

// Field 0 must be the plain-JSON metadata; each later field is named by an API key and holds a
// base64 string of a gzipped JSON array of traces, whose "id" values are collected in order.
// EXPECT is used instead of ASSERT because gtest's ASSERT_* macros only work in functions
// returning void.
SentBatch decodeBatch(const Request& r) {
  auto fields = testhttp::parseMultipart(r.body, r.header("Content-Type").value_or(""));
  SentBatch b;
  EXPECT_EQ(fields.at(0).first, "metadata");
  b.metadata = json::parse(fields.at(0).second).as_object();
  for (size_t i = 1; i < fields.size(); ++i) {
    const auto& [name, data] = fields[i];
    b.fieldOrder.push_back(name);
    b.json[name] = testhttp::gunzip(testhttp::base64Decode(data));
    const json::value parsed = json::parse(b.json[name]);
    for (const auto& t : parsed.as_array()) {
      b.ids[name].push_back(t.at("id").to_number<uint64_t>());
    }
  }
  return b;
}

// "report", or the batch as "A:10 B:15" in the order of its metadata "apps".
std::string describe(const Request& r) {
  // Applications are listed in the order of the metadata "apps" array; b.ids[key] default-inserts
  // an empty list, so an application listed without a field would show as "key:0".
  if (r.target == kPerformancePath) return "report";
  if (r.target == kSingleTracePath) return "single";
  if (r.target != kTraceBatchPath) return "other " + r.target;
  SentBatch b = decodeBatch(r);
  std::string out;
  for (const auto& app : b.metadata.at("apps").as_array()) {
    std::string key(app.at("apiKey").as_string());
    if (!out.empty()) out += ' ';
    out += key + ":" + std::to_string(b.ids[key].size());
  }
  return out;
}

class SubmissionTest : public ::testing::Test {
 protected:
  // oldConf_ copies the global conf so the destructor can restore it after a test changes it.
  SubmissionTest() : oldConf_(conf) {
    requestsRateLimit.store(kDefaultRequestsRateLimit);
    requestsThisMinute.store(0);
    talkedHomeYet.store(0);
  }
  ~SubmissionTest() override {
    // The sender is cleared before the server goes, undoing start() in reverse.
    setSender(nullptr);
    server_.reset();
    conf = oldConf_;
    requestsRateLimit.store(kDefaultRequestsRateLimit);
    requestsThisMinute.store(0);
    talkedHomeYet.store(0);
  }

  // Starts the backend and the daemon-wide sender towards it. Until a test
  // replaces `handler_`, the report is answered with `answer_` and everything
  // else with "ok".
  void start(bool dryRun = false) {
    // The server calls through a lambda that reads handler_ on every request, so a test may
    // replace handler_ before or after start() takes effect for later requests.
    server_ = std::make_unique<TestServer>([this](const Request& r) { return handler_(r); });
    Sender::Options o;
    o.baseAddr = server_->base();
    o.userAgent = "test-agent";
    o.dryRun = dryRun;
    // The sender's own logger writes to the /dev/null descriptor of senderLog_, so only the
    // submission code's lines reach a LogCapture.
    auto s = Sender::Create(o, Logger(senderLog_.fd(), "sender: "));
    ASSERT_TRUE(s.ok()) << s.message();
    // A failed ASSERT here leaves only start(), not the test; the test then runs without a sender.
    setSender(std::move(s).value());
  }

  // One entry per recorded request, in the order the server received them.
  std::vector<std::string> described() const {
    std::vector<std::string> out;
    for (const Request& r : server_->requests()) out.push_back(describe(r));
    return out;
  }

  // A sink for the sender's own log lines.
  struct NullFd {
    NullFd() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
    ~NullFd() { ::close(fd_); }
    int fd() const { return fd_; }
    int fd_;
  } senderLog_;

  Config oldConf_;
  // rev 9 and rateLimit 30 are the values the report test expects to find in the queued answer.
  std::string answer_ = R"({"ok":true,"rev":9,"rateLimit":30,"config":{}})";
  // Only the report path gets answer_ as its body; batches and single traces get "ok".
  std::function<Reply(const Request&)> handler_ = [this](const Request& r) {
    return testhttp::okReply(r.target == kPerformancePath ? answer_ : "ok");
  };
  std::unique_ptr<TestServer> server_;
  // Pushing waits while the queue is full (capacity 10); the batching test runs eleven cases and
  // empties it after each so no submission waits for room.
  ConfigQueue configs_{10};
};

// ---------------------------------------------------------------------------
// Trace metadata

TEST(TraceMetadata, AppsNeverNullAndMembersInOrder) {
  // With no applications, "apps" is still an empty array, and "apps" comes before "env".
  TraceMetadata m;
  m.Environment = "staging";
  std::string out;
  ASSERT_TRUE(encodeJson(m, out).ok());
  EXPECT_EQ(out, R"({"apps":[],"env":"staging"})");

  std::vector<Profile> allDefault = {trace("k", 1), trace("k", 2)};
  std::vector<Profile> oneOther = {trace("j", 1), trace("j", 2, "Default")};
  m.appendApplication("k", allDefault);
  m.appendApplication("j", oneOther);
  // An application with no traces is still listed, with hasNonDefaultOp false.
  m.appendApplication("e", {});
  out.clear();
  ASSERT_TRUE(encodeJson(m, out).ok());
  EXPECT_EQ(out, R"({"apps":[{"apiKey":"k","hasNonDefaultOp":false},)"
                 R"({"apiKey":"j","hasNonDefaultOp":true},)"
                 R"({"apiKey":"e","hasNonDefaultOp":false}],"env":"staging"})");
}

// ---------------------------------------------------------------------------
// Aggregation submission

TEST_F(SubmissionTest, ReportFieldsDecodeAndAnswerIsQueued) {
  start();
  // Both applications hold no traces, so the report is the only request.
  AggregatedMeasurementsMap report = makeReport({{"key-a", 0, 25}, {"key-b", 0, 25}});
  // The services count of 3 must come out as "requests": 3 in the key-a field.
  report.applications["key-a"].Services["web"].Count = 3;
  // The expected bytes are computed from the same report before it is sent, so the request body
  // must match them exactly.
  const std::string expectedMetadata = reportJson(report);
  const std::string expectedA = applicationJson("key-a", report.applications["key-a"]).value();
  // A non-zero count shows that submitting resets it to 0 along with setting talkedHomeYet.
  requestsThisMinute.store(7);

  submitAggregations(report, &configs_);

  EXPECT_EQ(talkedHomeYet.load(), 1u);
  EXPECT_EQ(requestsThisMinute.load(), 0u);
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/performance/multipart");
  auto fields = testhttp::parseMultipart(r.body, r.header("Content-Type").value_or(""));
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].first, "metadata");
  EXPECT_EQ(fields[0].second, expectedMetadata);  // plain JSON
  EXPECT_THAT(keysOf(json::parse(fields[0].second).as_object()),
              ElementsAre("lastRev", "apps", "server", "server_type", "time", "vars", "env", "req",
                          "debug"));
  EXPECT_EQ(fields[1].first, "key-a");
  std::string appA = testhttp::gunzip(testhttp::base64Decode(fields[1].second));
  EXPECT_EQ(appA, expectedA);
  json::object parsedA = json::parse(appA).as_object();
  EXPECT_THAT(keysOf(parsedA), ElementsAre("key-a"));
  EXPECT_THAT(keysOf(parsedA.at("key-a").as_object()), ElementsAre("services", "errors"));
  EXPECT_EQ(parsedA.at("key-a").at("services").at("web").at("requests").as_int64(), 3);
  EXPECT_EQ(fields[2].first, "key-b");

  // The submission pushed the report's decoded answer onto configs_, exactly once.
  ConfigAnswer answer;
  ASSERT_TRUE(configs_.tryPop(answer));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->Ok);
  EXPECT_EQ(answer->Revision, 9);
  EXPECT_EQ(answer->RateLimit, 30);
  EXPECT_TRUE(configs_.empty());
}

TEST_F(SubmissionTest, BatchingSendsFullBatchesBeforeAndTheRestAfterTheReport) {
  struct Case {
    const char* name;
    std::vector<AppSpec> apps;  // visited in key order
    std::vector<std::string> requests;
  };
  // Traces are packed into batches of each application's tracesBatch; full batches go before the
  // report and any rest after it. With {"A",10,25},{"B",20,25}, A's 10 and 15 of B fill one batch
  // of 25, the report follows, then B's last 5. With {"A",3,25},{"B",4,2}, the pending 3 already
  // reach B's batch size of 2, so A:3 goes alone, then B:2 and B:2, and nothing is left after the
  // report.
  const Case kCases[] = {
      {"no traces", {{"A", 0, 25}}, {"report"}},
      {"60 traces", {{"A", 60, 25}}, {"A:25", "A:25", "report", "A:10"}},
      {"exactly one batch", {{"A", 25, 25}}, {"A:25", "report"}},
      {"two applications share a batch",
       {{"A", 10, 25}, {"B", 20, 25}},
       {"A:10 B:15", "report", "B:5"}},
      {"an application without traces in between",
       {{"A", 10, 25}, {"B", 0, 25}, {"C", 15, 25}},
       {"A:10 C:15", "report"}},
      {"batch completed by a smaller batch size",
       {{"A", 5, 25}, {"B", 4, 7}},
       {"A:5 B:2", "report", "B:2"}},
      {"pending batch larger than the next batch size",
       {{"A", 3, 25}, {"B", 4, 2}},
       {"A:3", "B:2", "B:2", "report"}},
      {"pending batch larger, one trace left over",
       {{"A", 3, 25}, {"B", 1, 2}},
       {"A:3", "report", "B:1"}},
      {"pending batch exactly the next batch size",
       {{"A", 10, 25}, {"B", 12, 10}},
       {"A:10", "B:10", "report", "B:2"}},
      {"batch size 1", {{"A", 3, 1}}, {"A:1", "A:1", "A:1", "report"}},
      {"batch size below 1 from a bad report", {{"A", 30, 0}}, {"A:25", "report", "A:5"}},
  };
  // Each case gets a fresh server and sender, so the recorded requests hold only this case's
  // traffic.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start();
    AggregatedMeasurementsMap report = makeReport(c.apps, "staging");
    submitAggregations(report, &configs_);
    EXPECT_EQ(described(), c.requests);

    // Every trace is sent exactly once and in order; each application appears
    // at most once per batch; every batch carries the report's environment.
    std::map<std::string, std::vector<uint64_t>> sent;
    for (const Request& r : server_->requests()) {
      if (r.target != kTraceBatchPath) continue;
      SentBatch b = decodeBatch(r);
      EXPECT_EQ(b.metadata.at("env").as_string(), "staging");
      EXPECT_THAT(keysOf(b.metadata), ElementsAre("apps", "env"));
      std::set<std::string> seen;
      for (const auto& app : b.metadata.at("apps").as_array()) {
        EXPECT_THAT(keysOf(app.as_object()), ElementsAre("apiKey", "hasNonDefaultOp"));
        EXPECT_TRUE(seen.insert(std::string(app.at("apiKey").as_string())).second);
      }
      // Every application listed in the metadata has exactly one trace field in the same request.
      EXPECT_EQ(seen.size(), b.ids.size());
      for (auto& [key, ids] : b.ids) sent[key].insert(sent[key].end(), ids.begin(), ids.end());
    }
    for (const AppSpec& a : c.apps) {
      std::vector<uint64_t> expected;
      for (int i = 1; i <= a.traces; ++i) expected.push_back(static_cast<uint64_t>(i));
      EXPECT_EQ(sent[a.key], expected) << a.key;
    }
    ConfigAnswer answer;
    // Empties the answer queue so the next case never waits for room on it.
    while (configs_.tryPop(answer)) {
    }
    setSender(nullptr);
    server_.reset();
  }
}

TEST_F(SubmissionTest, TraceFieldsAreGzippedJsonArraysOfProfiles) {
  start();
  AggregatedMeasurementsMap report = makeReport({{"A", 0, 2}});
  auto& traces = report.applications["A"].held.traces;
  // The "checkout" trace makes the batch metadata report a non-default op for A.
  traces = {trace("A", 1, "default"), trace("A", 2, "checkout")};
  submitAggregations(report, &configs_);
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(requests[0].target, kTraceBatchPath);
  EXPECT_EQ(
      requests[0].header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0),
      0u);
  SentBatch b = decodeBatch(requests[0]);
  EXPECT_EQ(b.json["A"], tracesJson(traces).value());
  json::array arr = json::parse(b.json["A"]).as_array();
  // Pins the member order of each encoded trace object.
  EXPECT_THAT(keysOf(arr[0].as_object()), ElementsAre("apiKey", "op", "data", "server", "env", "wt",
                                                      "mem", "err", "service", "spans", "id"));
  EXPECT_TRUE(b.metadata.at("apps").at(0).at("hasNonDefaultOp").as_bool());
}

// With 30 traces and batch 25, the first full batch fails: no report, no answer queued and one
// error line.
TEST_F(SubmissionTest, FailedBatchEndsTheSubmissionBeforeTheReport) {
  start();
  handler_ = [](const Request& r) {
    return r.target == kTraceBatchPath ? testhttp::errorReply() : testhttp::okReply("{}");
  };
  LogCapture log(false);
  submitAggregations(makeReport({{"A", 30, 25}}), &configs_);
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, kTraceBatchPath);
  EXPECT_TRUE(configs_.empty());
  EXPECT_THAT(log.lines(),
              ElementsAre("Failed to submit multipart traces: Error sending to "
                          "/api/profile/create/multipart: 500 Internal Server Error ()"));
}

// Ten traces are fewer than one batch, so the report goes first; when it fails, the held 10 are
// never sent.
TEST_F(SubmissionTest, FailedReportDropsTheLastBatchAndQueuesNothing) {
  start();
  handler_ = [](const Request& r) {
    return r.target == kPerformancePath ? testhttp::errorReply() : testhttp::okReply("ok");
  };
  LogCapture log(false);
  submitAggregations(makeReport({{"A", 10, 25}}), &configs_);
  EXPECT_THAT(described(), ElementsAre("report"));
  EXPECT_TRUE(configs_.empty());
  EXPECT_THAT(log.lines(), ElementsAre("Could not send performance data: Error sending to "
                                       "/api/performance/multipart: 500 Internal Server Error ()"));
}

// In dry mode every send fails: with 10 traces the report is the first send, with 30 the first
// full batch is, and each logs one line. talkedHomeYet is still 1 because marking the start comes
// before sending.
TEST_F(SubmissionTest, DryRunNeverSendsAndEndsAtTheFirstFullBatch) {
  start(/*dryRun=*/true);
  {
    LogCapture log(false);
    submitAggregations(makeReport({{"A", 10, 25}}), &configs_);
    EXPECT_THAT(log.lines(), ElementsAre("Could not send performance data: Running in dry mode"));
  }
  {
    LogCapture log(false);
    submitAggregations(makeReport({{"A", 30, 25}}), &configs_);
    EXPECT_THAT(log.lines(), ElementsAre("Failed to submit multipart traces: Running in dry mode"));
  }
  EXPECT_THAT(server_->requests(), IsEmpty());
  EXPECT_TRUE(configs_.empty());
  EXPECT_EQ(talkedHomeYet.load(), 1u);
}

// Without a queue the report and the traces after it are still sent; only the answer is not
// pushed.
TEST_F(SubmissionTest, FinalReportWithoutQueueSkipsTheAnswer) {
  start();
  submitAggregations(makeReport({{"A", 3, 25}}), nullptr);
  EXPECT_THAT(described(), ElementsAre("report", "A:3"));
}

// ---------------------------------------------------------------------------
// Configuration pick-up

TEST(FetchConfig, AnswersThatDecodeToNothingQueueAnAbsentAnswer) {
  // "null", with or without surrounding whitespace, decodes to nothing without an error; empty,
  // garbage and cut-off input is logged. Every case pushes an absent answer.
  struct Case {
    const char* data;
    bool logged;  // a decoding error is written to the debug log
  };
  const Case kCases[] = {
      {"null", false}, {"", true}, {"not json", true}, {"{\"ok\":", true}, {"  null \n", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.data);
    LogCapture log(true);
    ConfigQueue q(10);
    fetchConfig(c.data, &q);
    // Starting from a present value, has_value() being false proves the pop replaced it with an
    // absent answer.
    ConfigAnswer answer = ConfigResponse{};
    ASSERT_TRUE(q.tryPop(answer));
    EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(
        countLines(log.lines(), "Cannot unmarshal '" + std::string(c.data) + "', causing error: '"),
        c.logged ? 1 : 0);
  }
}

// A wrongly typed "rev" leaves Revision at 0 and logs one line, while the other members still
// decode and a present answer is queued.
TEST(FetchConfig, PartlyWrongAnswerQueuesWhatDecoded) {
  LogCapture log(true);
  ConfigQueue q(10);
  const std::string data =
      R"({"ok":true,"rev":"seven","rateLimit":5,"config":{"k":{"traces_batch":7}},)"
      R"("submit_interval":120})";
  fetchConfig(data, &q);
  ConfigAnswer answer;
  ASSERT_TRUE(q.tryPop(answer));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->Ok);
  EXPECT_EQ(answer->Revision, 0);
  EXPECT_EQ(answer->RateLimit, 5);
  EXPECT_EQ(answer->SubmitInterval, 120);
  ASSERT_TRUE(answer->Config.has_value());
  EXPECT_EQ(answer->Config->at("k").TracesBatch, 7);
  EXPECT_EQ(countLines(log.lines(), "Cannot unmarshal '" + data + "', causing error: '"), 1);
}

// Without a queue nothing is logged, even for input that logs when a queue is given.
TEST(FetchConfig, NoQueueDoesNothing) {
  LogCapture log(true);
  fetchConfig("not json", nullptr);
  EXPECT_THAT(log.lines(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Single traces

TEST_F(SubmissionTest, SingleTraceCarriesTheFourHeadersAndEncodedBody) {
  // The body is base64 of the gzipped encodeJson of the profile, and the key and op travel as
  // headers.
  start();
  Profile p = trace("hashed-key", 42, "checkout");
  std::string expected;
  ASSERT_TRUE(encodeJson(p, expected).ok());
  LogCapture log(true);
  submitProfile(p);
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& r = requests[0];
  EXPECT_EQ(r.target, "/api/profile/create");
  EXPECT_EQ(r.header("Content-Type"), "application/json+gzip");
  EXPECT_EQ(r.header("Content-Transfer-Encoding"), "base64");
  EXPECT_EQ(r.header("X-Profiler-Key"), "hashed-key");
  EXPECT_EQ(r.header("X-Profiler-Op"), "checkout");
  EXPECT_EQ(testhttp::gunzip(testhttp::base64Decode(r.body)), expected);
  // The debug line reports the count after this send against the default limit of 60.
  EXPECT_EQ(countLines(log.lines(), "Sent 1 requests this minute with a rate limit of 60"), 1);
}

// The 61st trace within the limit of 60 is dropped without a request; markAggregationStarted
// resets the count so one more goes through; a limit of 0 lets none through even right after a
// reset.
TEST_F(SubmissionTest, RateLimitDropsTracesUntilTheNextAggregationSubmission) {
  start();
  for (int i = 0; i < 61; ++i) submitProfile(trace("k", static_cast<uint64_t>(i + 1)));
  EXPECT_EQ(server_->requests().size(), 60u);
  EXPECT_EQ(requestsThisMinute.load(), 60u);

  markAggregationStarted();
  EXPECT_EQ(requestsThisMinute.load(), 0u);
  submitProfile(trace("k", 100));
  EXPECT_EQ(server_->requests().size(), 61u);

  requestsRateLimit.store(0);
  markAggregationStarted();
  submitProfile(trace("k", 101));
  EXPECT_EQ(server_->requests().size(), 61u);
}

// The limit is raised to 100 so it is not what stops sending; after 11 failed requests, each
// logged, the remaining two traces are dropped without a request or a log line.
TEST_F(SubmissionTest, BackendDownDropsTracesSilentlyAfterElevenFailures) {
  start();
  handler_ = [](const Request&) { return testhttp::errorReply(); };
  requestsRateLimit.store(100);
  LogCapture log(false);
  for (int i = 0; i < 13; ++i) submitProfile(trace("k", static_cast<uint64_t>(i + 1)));
  EXPECT_EQ(server_->requests().size(), 11u);
  EXPECT_EQ(countLines(log.lines(),
                       "Failed to send profile data: Error sending to /api/profile/create: 500"),
            11);
  EXPECT_EQ(log.lines().size(), 11u);
}

// Without a sender the trace is not counted against the rate limit and nothing is logged.
TEST_F(SubmissionTest, NoSenderSendsNothing) {
  LogCapture log(false);
  submitProfile(trace("k", 1));
  EXPECT_EQ(requestsThisMinute.load(), 0u);
  EXPECT_THAT(log.lines(), IsEmpty());
}

// ---------------------------------------------------------------------------
// The pool

// Holds requests to one path until opened; every wait is bounded.
class Gate {
 public:
  // Counts the waiter and notifies so waitForWaiting can see it; the wait is bounded by kWait so a
  // handler never blocks for good if open() is never called.
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, kWait, [this] { return open_; });
  }
  // Frees every current waiter and any later one at once, since open_ stays true.
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if fewer than `n` requests reached wait() within kWait.
  bool waitForWaiting(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// The gate holds the report request, so the checks below run while the submission is still in
// flight on a worker.
TEST_F(SubmissionTest, PostedAggregationCountsAsStartedAtOnce) {
  Gate gate;
  handler_ = [&](const Request& r) {
    if (r.target == kPerformancePath) gate.wait();
    return testhttp::okReply(r.target == kPerformancePath ? answer_ : "ok");
  };
  start();
  SubmissionPool pool(&configs_);
  requestsThisMinute.store(5);
  pool.postAggregations(makeReport({{"A", 30, 25}}));
  // Back on the loop's thread with the backend still holding the report.
  EXPECT_EQ(talkedHomeYet.load(), 1u);
  EXPECT_EQ(requestsThisMinute.load(), 0u);
  // The report reached the server, which means the first full batch (A:25) was already sent.
  EXPECT_TRUE(gate.waitForWaiting(1));
  // The answer is queued only after the report's reply, which the gate is still holding back.
  EXPECT_TRUE(configs_.empty());
  gate.open();
  pool.drain();
  EXPECT_THAT(described(), ElementsAre("A:25", "report", "A:5"));
  ConfigAnswer answer;
  ASSERT_TRUE(configs_.tryPop(answer));
  EXPECT_TRUE(answer.has_value());
}

// Two workers are each held on one trace, so every later post waits. Of 1007 posts, the 7 oldest
// are dropped by the count bound, each with one debug line.
TEST_F(SubmissionTest, PoolBoundsWaitingSingleTracesAndKeepsAggregations) {
  Gate gate;
  handler_ = [&](const Request& r) {
    if (r.target == kSingleTracePath) gate.wait();
    return testhttp::okReply(r.target == kPerformancePath ? answer_ : "ok");
  };
  start();
  SubmissionPool pool(&configs_, 2);
  pool.postProfile(trace("k", 1));
  pool.postProfile(trace("k", 2));
  ASSERT_TRUE(gate.waitForWaiting(2));  // both workers hold a trace
  LogCapture log(true);
  const size_t extra = 7;
  for (size_t i = 0; i < kMaxPendingProfiles + extra; ++i) pool.postProfile(trace("k", 10 + i));
  EXPECT_EQ(pool.droppedProfiles(), extra);
  EXPECT_EQ(countLines(log.lines(),
                       "Dropping the oldest waiting trace: 1000 single traces are waiting to be "
                       "sent"),
            static_cast<int>(extra));
  // An aggregation is never dropped, and it goes before the waiting traces.
  pool.postAggregations(makeReport({{"A", 0, 25}}));
  // Opening the gate lets the aggregation run ahead of the 1000 waiting traces; it resets the
  // per-minute count, so only 60 of the waiting traces get past the rate limit.
  gate.open();
  pool.drain();
  auto requests = server_->requests();
  size_t singles = 0, reports = 0;
  for (const Request& r : requests) {
    singles += r.target == kSingleTracePath ? 1 : 0;
    reports += r.target == kPerformancePath ? 1 : 0;
  }
  EXPECT_EQ(reports, 1u);
  // The two held traces, then the rate limit of the period the report started.
  EXPECT_EQ(singles, 2u + 60u);
}

// Waiting single traces are bounded by bytes too: past the bound the oldest go,
// the newest always stays (even alone above the bound), and what is sent later
// is the newest ones.
TEST_F(SubmissionTest, PoolBoundsWaitingSingleTracesByBytesDroppingTheOldest) {
  // The handler records each single trace's id after the gate opens, under `mu` because several
  // requests can run at once.
  Gate gate;
  std::mutex mu;
  std::vector<uint64_t> sentIds;
  handler_ = [&](const Request& r) {
    if (r.target == kSingleTracePath) {
      gate.wait();
      json::value p = json::parse(testhttp::gunzip(testhttp::base64Decode(r.body)));
      std::lock_guard<std::mutex> lock(mu);
      sentIds.push_back(p.at("id").to_number<uint64_t>());
    }
    return testhttp::okReply("ok");
  };
  start();
  auto big = [](uint64_t id, size_t spans) {
    Profile p = trace("k", id);
    p.Spans.emplace();
    for (size_t i = 0; i < spans; ++i) {
      Span s;
      s.Name = std::string(200, 'n');
      s.Starts = std::vector<int64_t>(10, 1);
      s.Annotations = StringMap{{"sql", std::string(300, 'q')}};
      p.Spans->push_back(std::move(s));
    }
    return p;
  };
  // Every big trace with 100 spans has the same size whatever its id, so oneTrace sizes them all.
  const size_t oneTrace = profileMemoryBytes(big(0, 100));
  // Each span holds at least its 500 bytes of text: the estimate sees the heap.
  EXPECT_GT(oneTrace, 100u * 500u);
  // Waiting traces fit three at a time: trace 1 is on the worker, so posting 2..9 leaves 7, 8 and
  // 9 waiting and drops 2..6 one per post.
  const size_t bound = 3 * oneTrace + oneTrace / 2;  // room for three traces
  SubmissionPool pool(&configs_, 1, bound);
  pool.postProfile(big(1, 100));
  ASSERT_TRUE(gate.waitForWaiting(1));  // the worker holds trace 1
  LogCapture log(true);
  const uint64_t droppedBefore = selfMetrics.droppedSingleTracesBytes.load();
  for (uint64_t id = 2; id <= 9; ++id) pool.postProfile(big(id, 100));
  EXPECT_EQ(pool.droppedProfiles(), 5u);
  // All five drops came from the byte bound, since the count bound of 1000 is far off.
  EXPECT_EQ(selfMetrics.droppedSingleTracesBytes.load() - droppedBefore, 5u);
  EXPECT_LE(pool.pendingProfileBytes(), bound);
  EXPECT_EQ(pool.pendingProfileBytes(), 3 * oneTrace);
  EXPECT_EQ(countLines(log.lines(), "Dropping 1 oldest waiting traces"), 5);
  // One trace larger than the whole bound replaces them all and waits alone.
  pool.postProfile(big(10, 500));
  EXPECT_EQ(pool.droppedProfiles(), 8u);
  EXPECT_EQ(pool.pendingProfileBytes(), profileMemoryBytes(big(10, 500)));
  gate.open();
  pool.drain();
  EXPECT_EQ(pool.pendingProfileBytes(), 0u);
  std::lock_guard<std::mutex> lock(mu);
  // Only the held trace 1 and the newest trace 10 are ever sent.
  EXPECT_THAT(sentIds, ElementsAre(1u, 10u));
}

// The monitor loop has ended when the pool stops: a worker waiting for room on a
// full configuration queue must not hold the stop up for ever.
TEST_F(SubmissionTest, StopFreesAWorkerWaitingOnAFullConfigurationQueue) {
  // The capacity-1 queue is already full, so the worker blocks after sending the report when it
  // tries to push the answer.
  start();
  ConfigQueue full(1);
  full.push(std::nullopt);
  SubmissionPool pool(&full, 1);
  pool.postAggregations(makeReport({{"A", 0, 25}}));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Polls in 5 ms steps until the report reaches the server, so stop() runs while the worker is
  // blocked on the push.
  while (server_->requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server_->requests().size(), 1u);
  pool.stop();
  // A report still waiting at the stop is sent without queueing its answer.
  pool.postAggregations(makeReport({{"A", 0, 25}}));
  EXPECT_EQ(server_->requests().size(), 2u);
}

// drain() returns only after trace 1's request is done, so exactly one request is recorded before
// the pool stops.
TEST_F(SubmissionTest, StoppedPoolSendsAggregationsInlineAndDropsTraces) {
  start();
  SubmissionPool pool(&configs_);
  pool.postProfile(trace("k", 1));
  pool.drain();
  EXPECT_EQ(server_->requests().size(), 1u);
  pool.stop();
  pool.stop();  // idempotent
  // Runs inline: the report, then A's 2 traces, fewer than a batch of 25, after it.
  pool.postAggregations(makeReport({{"A", 2, 25}}));
  EXPECT_THAT(described(), ElementsAre("single", "report", "A:2"));
  // Dropped at once: the count rises to 1 and no request is made.
  pool.postProfile(trace("k", 2));
  EXPECT_EQ(pool.droppedProfiles(), 1u);
  EXPECT_EQ(server_->requests().size(), 3u);
}

// The single worker is held on trace 1 while five traces and a report wait behind it.
TEST_F(SubmissionTest, StopRunsWaitingAggregationsAndDropsWaitingTraces) {
  Gate gate;
  handler_ = [&](const Request& r) {
    if (r.target == kSingleTracePath) gate.wait();
    return testhttp::okReply(r.target == kPerformancePath ? answer_ : "ok");
  };
  start();
  SubmissionPool pool(&configs_, 1);
  pool.postProfile(trace("k", 1));
  ASSERT_TRUE(gate.waitForWaiting(1));
  for (int i = 0; i < 5; ++i) pool.postProfile(trace("k", 2 + i));
  pool.postAggregations(makeReport({{"A", 0, 25}}));
  // The single worker is held: stop() runs the report itself, then waits for
  // the held trace.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.open();
  });
  pool.stop();
  opener.join();
  // The five waiting traces were dropped by stop(); only trace 1 and the report reached the
  // server.
  EXPECT_EQ(pool.droppedProfiles(), 5u);
  size_t reports = 0;
  for (const Request& r : server_->requests()) reports += r.target == kPerformancePath ? 1 : 0;
  EXPECT_EQ(reports, 1u);
  EXPECT_EQ(server_->requests().size(), 2u);
}

}  // namespace
}  // namespace ombrexa
