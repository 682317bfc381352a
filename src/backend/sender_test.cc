#include "backend/sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "backend/test_http_server.h"
#include "core/config.h"
#include "core/log.h"
#include "core/self_metrics.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"

namespace ombrexa {
namespace {

using namespace std::chrono_literals;

using testhttp::base64Decode;
using testhttp::gunzip;
using testhttp::Reply;
using testhttp::Request;
using testhttp::TestServer;

Reply ok(std::string body = "answer") { return testhttp::okReply(std::move(body)); }

// ---------------------------------------------------------------------------
// Helpers: sender creation, encoding.

constexpr const char* kUserAgent = "Ombrexa Profiler Daemon (cpp) 1.5.19";

std::unique_ptr<Sender> makeSender(Sender::Options o, int logFd = 2) {
  if (o.userAgent.empty()) o.userAgent = kUserAgent;
  auto s = Sender::Create(std::move(o), Logger(logFd, "sender: "));
  if (!s.ok()) throw std::runtime_error(s.message());
  return std::move(s).value();
}

std::unique_ptr<Sender> senderFor(const std::string& base) {
  Sender::Options o;
  o.baseAddr = base;
  return makeSender(o);
}

std::string encoded(std::string_view data) {
  std::string out;
  Sender::Encode(out, data);
  return out;
}

// A loopback port that refuses connections.
int deadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------------------
// Send

TEST(SenderSend, PostsBodyWithUserAgentAndCallerHeaders) {
  TestServer server([](const Request&) { return ok("the answer"); });
  auto s = senderFor(server.base());
  auto answer = s->Send("payload", "/api/crash",
                        {{"Content-Type", "application/json"}, {"X-Profiler-Op", "op"}});
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(*answer, "the answer");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Request& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/crash");
  EXPECT_EQ(r.body, "payload");
  EXPECT_EQ(r.header("User-Agent"), kUserAgent);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-Profiler-Op"), "op");
  EXPECT_EQ(r.header("Content-Length"), "7");
  EXPECT_FALSE(r.header("Expect").has_value());
}

TEST(SenderSend, CallerHeaderReplacesUserAgentAndNoFormTypeIsAdded) {
  TestServer server([](const Request&) { return ok(); });
  auto s = senderFor(server.base());
  // Large enough that a client would ask "Expect: 100-continue" by default.
  std::string big(2 << 20, 'x');
  ASSERT_TRUE(s->Send(big, "/p", {{"User-Agent", "custom"}}).ok());
  auto r = server.requests().at(0);
  EXPECT_EQ(r.header("User-Agent"), "custom");
  EXPECT_FALSE(r.header("Content-Type").has_value());
  EXPECT_FALSE(r.header("Expect").has_value());
  EXPECT_EQ(r.body.size(), big.size());
}

TEST(SenderSend, PathIsAppendedVerbatim) {
  TestServer server([](const Request&) { return ok(); });
  auto s = senderFor(server.base() + "/prefix");
  ASSERT_TRUE(s->Send("", "/api/profile/create", {}).ok());
  EXPECT_EQ(server.requests().at(0).target, "/prefix/api/profile/create");
  EXPECT_EQ(server.requests().at(0).header("Content-Length"), "0");
}

TEST(SenderSend, ErrorAnswersGiveStatusAndRayAndLogJsonBodies) {
  struct Case {
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;
    bool debug;
    std::string wantMessage;
    bool wantLogged;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 500 Internal Server Error",
       {{"CF-RAY", "abc-FRA"}},
       false,
       "Error sending to /api/x: 500 Internal Server Error (abc-FRA)",
       false},
      {"HTTP/1.1 404 Not Found", {}, false, "Error sending to /api/x: 404 Not Found ()", false},
      {"HTTP/1.1 503 Slow Down Please",
       {{"cf-ray", "r1"}},
       false,
       "Error sending to /api/x: 503 Slow Down Please (r1)",
       false},
      {"HTTP/1.1 400 Bad Request",
       {{"Content-Type", "application/json"}},
       false,
       "Error sending to /api/x: 400 Bad Request ()",
       true},
      {"HTTP/1.1 400 Bad Request",
       {{"content-type", "application/json; charset=utf-8"}},
       false,
       "Error sending to /api/x: 400 Bad Request ()",
       false},
      {"HTTP/1.1 400 Bad Request",
       {{"Content-Type", "text/plain"}},
       true,
       "Error sending to /api/x: 400 Bad Request ()",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statusLine);
    TestServer server([&](const Request&) {
      Reply r;
      r.statusLine = c.statusLine;
      r.headers = c.headers;
      r.body = "{\"error\":\"the-body\"}";
      return r;
    });
    Sender::Options o;
    o.baseAddr = server.base();
    o.debug = c.debug;
    auto s = makeSender(o);
    LogCapture log(/*debug=*/false);
    auto answer = s->Send("x", "/api/x", {});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.message(), c.wantMessage);
    EXPECT_EQ(log.text().find("{\"error\":\"the-body\"}\n") != std::string::npos, c.wantLogged)
        << log.text();
    EXPECT_EQ(s->GetBackendErrors(), 0u);
  }
}

TEST(SenderSend, BackendDownFromEleventhFailureUntilASuccess) {
  std::atomic<int> failing{11};
  TestServer server([&](const Request&) {
    if (failing.fetch_sub(1) > 0) {
      Reply r;
      r.statusLine = "HTTP/1.1 502 Bad Gateway";
      return r;
    }
    return ok();
  });
  auto s = senderFor(server.base());
  for (int i = 1; i <= 11; i++) {
    EXPECT_FALSE(s->Send("x", "/p", {}).ok());
    EXPECT_EQ(s->BackendDown(), i >= 11) << "after " << i << " failures";
  }
  EXPECT_TRUE(s->Send("x", "/p", {}).ok());
  EXPECT_FALSE(s->BackendDown());
  EXPECT_EQ(s->GetBackendErrors(), 0u);
}

TEST(SenderSend, RefusedConnectionCountsBackendErrorAndFailure) {
  std::string base = "http://127.0.0.1:" + std::to_string(deadPort());
  auto s = senderFor(base);
  for (int i = 1; i <= 11; i++) {
    auto answer = s->Send("x", "/api/x", {});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.message().rfind("Post \"" + base + "/api/x\": ", 0), 0u) << answer.message();
  }
  EXPECT_EQ(s->GetBackendErrors(), 11u);
  EXPECT_TRUE(s->BackendDown());
}

// A loopback port whose connections complete in the kernel's backlog and are
// never accepted: a backend that takes the request and never answers.
class SilentBackend {
 public:
  SilentBackend() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    base_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~SilentBackend() { ::close(fd_); }
  const std::string& base() const { return base_; }

 private:
  int fd_;
  std::string base_;
};

// The stop's deadline bounds a request whatever the backend does: one in
// flight when the deadline is set, one started before a deadline that then
// passes, one started after it. Abandoned requests are logged and counted, not
// taken for backend errors. (The bound below is far under the transport's own
// time-outs of 30 s to connect and 120 s without progress.)
TEST(SenderSend, StopDeadlineAbandonsRequestsToASilentBackend) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadlineIn;  // from the start of the request
    bool setWhileInFlight;
  };
  const Case kCases[] = {
      {"set while in flight", std::chrono::milliseconds(0), true},
      {"passes while in flight", std::chrono::milliseconds(300), false},
      {"already passed", std::chrono::milliseconds(-1), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SilentBackend backend;
    auto s = senderFor(backend.base());
    LogCapture log(false);
    const uint64_t abandonedBefore = selfMetrics.stopAbandonedRequests.load();
    const auto started = std::chrono::steady_clock::now();
    if (!c.setWhileInFlight) s->abandonAfter(started + c.deadlineIn);
    std::thread stopper;
    if (c.setWhileInFlight) {
      stopper = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        s->abandonAfter(std::chrono::steady_clock::now());
      });
    }
    auto answer = s->Send("x", "/api/x", {});
    if (stopper.joinable()) stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.message(),
              "Post \"" + backend.base() + "/api/x\": abandoned at the stop deadline");
    EXPECT_EQ(selfMetrics.stopAbandonedRequests.load(), abandonedBefore + 1);
    EXPECT_TRUE(log.contains("Abandoned the request to /api/x at the stop deadline"));
    EXPECT_EQ(s->GetBackendErrors(), 0u);
  }
}

// The start-up fetch gives up when its caller says so (SIGTERM pending).
TEST(SenderFetch, GiveUpAbandonsAFetchFromASilentBackend) {
  SilentBackend backend;
  TempLogFile senderLog;
  Sender::Options o;
  o.baseAddr = backend.base();
  auto s = makeSender(o, senderLog.fd());
  const auto started = std::chrono::steady_clock::now();
  auto algorithm = s->fetchKeyHashAlgorithm([&] {
    return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(200);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  ASSERT_FALSE(algorithm.ok());
  EXPECT_NE(senderLog.text().find("Could not fetch configurations: "), std::string::npos);
}

TEST(SenderSend, InvalidHeaderValueIsRefusedWithoutRequestOrCounting) {
  TestServer server([](const Request&) { return ok(); });
  auto s = senderFor(server.base());
  auto answer = s->Send("x", "/p", {{"X-Profiler-Op", "op\r\nX-Injected: 1"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.message(), "net/http: invalid header field value for \"X-Profiler-Op\"");
  EXPECT_FALSE(s->Send("x", "/p", {{"Bad Name", "v"}}).ok());
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(s->GetBackendErrors(), 0u);
  EXPECT_FALSE(s->BackendDown());
}

TEST(SenderSend, OversizedAnswerIsCutOff) {
  TestServer server([](const Request&) { return ok(std::string((16 << 20) + 1, 'a')); });
  auto s = senderFor(server.base());
  auto answer = s->Send("x", "/p", {});
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.message().find("answer body larger than"), std::string::npos);
  EXPECT_EQ(s->GetBackendErrors(), 0u);  // an answer did arrive
}

TEST(SenderSend, LogOutgoingWritesBodyToStandardLog) {
  TestServer server([](const Request&) { return ok(); });
  Sender::Options o;
  o.baseAddr = server.base();
  o.logOutgoing = true;
  auto s = makeSender(o);
  LogCapture log(/*debug=*/false);
  ASSERT_TRUE(s->Send("outgoing-body", "/p", {}).ok());
  EXPECT_NE(log.text().find(" outgoing-body\n"), std::string::npos);
  EXPECT_EQ(server.requests().at(0).body, "outgoing-body");
}

TEST(SenderSend, DryRunSendsNothingButFetchStillGoesOut) {
  TestServer server([](const Request&) { return ok("{\"key_hash_algorithm\":\"sha256\"}"); });
  TempLogFile senderLog;
  Sender::Options o;
  o.baseAddr = server.base();
  o.dryRun = true;
  o.debug = true;
  auto s = makeSender(o, senderLog.fd());
  std::string body(1500, 'b');
  auto answer = s->Send(body, "/api/profile/create", {});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.message(), "Running in dry mode");
  EXPECT_FALSE(s->Send("", "/p", {}).ok());
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(s->GetBackendErrors(), 0u);
  EXPECT_FALSE(s->BackendDown());
  std::string logged = senderLog.text();
  EXPECT_EQ(logged.rfind("sender: ", 0), 0u);
  EXPECT_NE(logged.find(" " + std::string(1000, 'b') + "\n"), std::string::npos);
  EXPECT_EQ(logged.find(std::string(1001, 'b')), std::string::npos);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);  // empty body: no line

  auto algorithm = s->fetchKeyHashAlgorithm();
  ASSERT_TRUE(algorithm.ok()) << algorithm.message();
  EXPECT_EQ(*algorithm, "sha256");
  EXPECT_EQ(server.connections(), 1);
}

TEST(SenderSend, ConnectionsAreReusedAndConcurrentSendsSucceed) {
  TestServer server([](const Request& r) { return ok("echo:" + r.body); });
  auto s = senderFor(server.base());
  for (int i = 0; i < 3; i++) ASSERT_TRUE(s->Send("x", "/p", {}).ok());
  EXPECT_EQ(server.connections(), 1);

  constexpr int kThreads = 8, kPerThread = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        std::string body = std::to_string(t) + "-" + std::to_string(i);
        auto a = s->Send(body, "/p", {});
        if (a.ok() && *a == "echo:" + body) good++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kPerThread);
  EXPECT_LE(server.connections(), 1 + kThreads);
}

// ---------------------------------------------------------------------------
// Proxy

TEST(SenderProxy, PlainHttpThroughProxyCarriesBasicCredentials) {
  TestServer proxy([](const Request&) { return ok("via proxy"); });
  TempLogFile senderLog;
  Sender::Options o;
  o.baseAddr = "http://backend.invalid:8080";
  o.proxy = "http://us%65r:pa:ss@127.0.0.1:" + std::to_string(proxy.port());
  auto s = makeSender(o, senderLog.fd());
  auto answer = s->Send("x", "/api/crash", {});
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(*answer, "via proxy");
  auto r = proxy.requests().at(0);
  EXPECT_EQ(r.target, "http://backend.invalid:8080/api/crash");
  // base64("user:pa:ss")
  EXPECT_EQ(r.header("Proxy-Authorization"), "Basic dXNlcjpwYTpzcw==");
  std::string logged = senderLog.text();
  EXPECT_NE(logged.find(
                "Using HTTP Proxy: http://us%65r@127.0.0.1:" + std::to_string(proxy.port()) + "\n"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("pa:ss"), std::string::npos);
}

TEST(SenderProxy, NoUserInformationMeansNoProxyAuthorization) {
  TestServer proxy([](const Request&) { return ok(); });
  Sender::Options o;
  o.baseAddr = "http://backend.invalid";
  o.proxy = proxy.base();
  auto s = makeSender(o);
  ASSERT_TRUE(s->Send("x", "/p", {}).ok());
  EXPECT_FALSE(proxy.requests().at(0).header("Proxy-Authorization").has_value());
}

TEST(SenderProxy, HttpsTunnelRequestCarriesBasicCredentials) {
  TestServer proxy([](const Request&) {
    Reply r;
    r.statusLine = "HTTP/1.1 403 Forbidden";
    r.close = true;
    return r;
  });
  Sender::Options o;
  o.baseAddr = "https://backend.invalid";
  o.proxy = "http://user:pass@127.0.0.1:" + std::to_string(proxy.port());
  auto s = makeSender(o);
  auto answer = s->Send("x", "/p", {});
  EXPECT_FALSE(answer.ok());
  auto r = proxy.requests().at(0);
  EXPECT_EQ(r.method, "CONNECT");
  EXPECT_EQ(r.target, "backend.invalid:443");
  EXPECT_EQ(r.header("Proxy-Authorization"), "Basic dXNlcjpwYXNz");
  // A refused tunnel is no answer from the backend.
  EXPECT_EQ(s->GetBackendErrors(), 1u);
}

// Sets environment variables for one test and restores them after.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    const char* old = getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(SenderProxy, EnvironmentProxySettingsAreIgnored) {
  const std::string direct = "{\"key_hash_algorithm\":\"direct\"}";
  TestServer backend([&](const Request&) { return ok(direct); });
  TestServer proxy([](const Request&) { return ok("via proxy"); });
  ScopedEnv env;
  std::string dead = "http://127.0.0.1:" + std::to_string(deadPort());
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.set(name, dead);
  }
  env.set("no_proxy", "*");
  env.set("NO_PROXY", "*");

  auto plain = senderFor(backend.base());
  auto answer = plain->Send("x", "/p", {});
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(*answer, direct);
  auto fetched = plain->fetchKeyHashAlgorithm();
  ASSERT_TRUE(fetched.ok()) << fetched.message();
  EXPECT_EQ(*fetched, "direct");

  // With a proxy given, no_proxy from the environment does not bypass it.
  Sender::Options o;
  o.baseAddr = backend.base();
  o.proxy = proxy.base();
  auto proxied = makeSender(o);
  answer = proxied->Send("x", "/p", {});
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(*answer, "via proxy");
}

TEST(SenderProxy, InvalidProxyUrlFailsCreation) {
  for (std::string text : {"http://[::1", "ftp://proxy.example", "http://proxy:99999",
                           "http://prox y:80", "http://"}) {
    Sender::Options o;
    o.baseAddr = "https://backend.invalid";
    o.proxy = text;
    auto s = Sender::Create(o, Logger(2, "sender: "));
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_EQ(s.message(), "Invalid proxy url given: " + text);
  }
  // A bare host and port is taken as an HTTP proxy.
  Sender::Options o;
  o.proxy = "proxy.example:3128";
  EXPECT_TRUE(Sender::Create(o, Logger(2, "sender: ")).ok());
}

// ---------------------------------------------------------------------------
// fetchKeyHashAlgorithm

TEST(SenderFetch, DecodesKeyHashAlgorithm) {
  struct Case {
    std::string body;
    bool ok;
    std::string want;  // the value, or a part of the error text
  };
  const std::vector<Case> cases = {
      {R"({"ok":true,"key_hash_algorithm":"sha256","rev":3,"config":{}})", true, "sha256"},
      {R"({"KEY_HASH_ALGORITHM":"none"})", true, "none"},
      {R"({"rateLimit":5})", true, ""},
      {R"({"key_hash_algorithm":null})", true, ""},
      {"null", true, ""},
      {R"({"key_hash_algorithm":5})", false, "key_hash_algorithm of type string"},
      {R"({"ok":"yes"})", false, "ConfigResponse.ok of type bool"},
      {R"({"rev":1.5})", false, "of type int64"},
      {R"({"config":{"k":{"errors":"yes"}}})", false, "of type bool"},
      {R"([1,2])", false, "cannot unmarshal array"},
      {R"({"key_hash_algorithm":"sha256"} x)", false, ""},
      {"not json", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TestServer server([&](const Request&) { return ok(c.body); });
    auto s = senderFor(server.base());
    LogCapture log(/*debug=*/true);
    auto algorithm = s->fetchKeyHashAlgorithm();
    ASSERT_EQ(algorithm.ok(), c.ok) << algorithm.message();
    if (c.ok) {
      EXPECT_EQ(*algorithm, c.want);
    } else {
      EXPECT_NE(algorithm.message().find(c.want), std::string::npos) << algorithm.message();
      EXPECT_NE(log.text().find("Cannot unmarshal '" + c.body + "', causing error: '" +
                                algorithm.message() + "'"),
                std::string::npos)
          << log.text();
    }
  }
}

TEST(SenderFetch, GetsConfigWithoutUserAgentAndLeavesCountersAlone) {
  TestServer server([](const Request&) {
    Reply r;
    r.statusLine = "HTTP/1.1 503 Service Unavailable";
    r.headers = {{"CF-RAY", "ray-1"}, {"Content-Type", "application/json"}};
    r.body = "{\"down\":true}";
    return r;
  });
  TempLogFile senderLog;
  Sender::Options o;
  o.baseAddr = server.base();
  auto s = makeSender(o, senderLog.fd());
  auto algorithm = s->fetchKeyHashAlgorithm();
  ASSERT_FALSE(algorithm.ok());
  EXPECT_EQ(algorithm.message(), "Error fetching configurations: 503 Service Unavailable (ray-1)");
  EXPECT_NE(senderLog.text().find("{\"down\":true}\n"), std::string::npos);
  auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/config");
  EXPECT_FALSE(r.header("User-Agent").has_value());
  EXPECT_FALSE(s->BackendDown());
  for (int i = 0; i < 11; i++) s->fetchKeyHashAlgorithm();
  EXPECT_FALSE(s->BackendDown());
}

TEST(SenderFetch, NoAnswerIsLoggedAndReturned) {
  TempLogFile senderLog;
  Sender::Options o;
  o.baseAddr = "http://127.0.0.1:" + std::to_string(deadPort());
  auto s = makeSender(o, senderLog.fd());
  auto algorithm = s->fetchKeyHashAlgorithm();
  ASSERT_FALSE(algorithm.ok());
  EXPECT_NE(senderLog.text().find("Could not fetch configurations: " + algorithm.message()),
            std::string::npos);
  EXPECT_EQ(s->GetBackendErrors(), 0u);
}

// ---------------------------------------------------------------------------
// Multipart and Encode

TEST(SenderMultipart, FramesPartsLikeAFormWriter) {
  auto body = GenerateMultipartBodyWithBoundary("{\"meta\":1}", {{"a\"b\\c", "raw"}, {"z", ""}},
                                                false, "BND");
  EXPECT_EQ(body.contentType, "multipart/form-data; boundary=BND");
  EXPECT_EQ(body.body,
            "--BND\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{\"meta\":1}"
            "\r\n--BND\r\nContent-Disposition: form-data; name=\"a\\\"b\\\\c\"\r\n\r\nraw"
            "\r\n--BND\r\nContent-Disposition: form-data; name=\"z\"\r\n\r\n"
            "\r\n--BND--\r\n");

  auto onlyMeta = GenerateMultipartBodyWithBoundary("m", {}, true, "B");
  EXPECT_EQ(onlyMeta.body,
            "--B\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\nm\r\n--B--\r\n");
}

TEST(SenderMultipart, RandomBoundaryAndEncodedPartsParseBack) {
  auto s = senderFor("http://127.0.0.1:1");
  std::map<std::string, std::string> parts = {{"trace-1", "{\"a\":1}"}, {"trace-2", "second"}};
  auto body = s->GenerateMultipartBody("meta", parts, true);
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(body.contentType.rfind(prefix, 0), 0u);
  std::string boundary = body.contentType.substr(prefix.size());
  ASSERT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(s->GenerateMultipartBody("meta", parts, true).contentType, body.contentType);

  // Split on the delimiter and read every part back.
  std::string delim = "--" + boundary;
  ASSERT_EQ(body.body.substr(body.body.size() - delim.size() - 4), delim + "--\r\n");
  std::map<std::string, std::string> got;
  size_t pos = delim.size() + 2;
  for (;;) {
    size_t next = body.body.find("\r\n" + delim, pos);
    ASSERT_NE(next, std::string::npos);
    std::string part = body.body.substr(pos, next - pos);
    size_t sep = part.find("\r\n\r\n");
    std::string head = part.substr(0, sep);
    std::string name = head.substr(head.find("name=\"") + 6);
    name.pop_back();
    EXPECT_EQ(head.find("Content-Type"), std::string::npos);
    got[name] = part.substr(sep + 4);
    pos = next + 2 + delim.size();
    if (body.body.compare(pos, 2, "--") == 0) break;
    pos += 2;
  }
  EXPECT_EQ(got["metadata"], "meta");
  for (const auto& [name, data] : parts) EXPECT_EQ(gunzip(base64Decode(got[name])), data);
}

TEST(SenderEncode, EmptyInputGivesACompleteGzipMember) {
  std::string text = encoded("");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.size() % 4, 0u);
  std::string gz = base64Decode(text);
  ASSERT_GE(gz.size(), 18u);
  // Magic, deflate, no flags, zero modification time.
  EXPECT_EQ(gz.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(gunzip(gz), "");
}

TEST(SenderEncode, RoundTripsAndAppends) {
  std::string data;
  for (int i = 0; i < 200000; i++) data += static_cast<char>((i * 7919) % 251);
  for (const std::string& input : {std::string("a"), std::string("hello world"), data}) {
    std::string out = "prefix:";
    Sender::Encode(out, input);
    ASSERT_EQ(out.rfind("prefix:", 0), 0u);
    std::string text = out.substr(7);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(gunzip(base64Decode(text)), input);
  }
}

// ---------------------------------------------------------------------------
// TLS and the certificate pool

struct TestCert {
  std::string certPem;
  std::string keyPem;
};

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// A self-signed P-256 certificate for 127.0.0.1, made at test time.
TestCert makeSelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  BIO* certBio = BIO_new(BIO_s_mem());
  BIO* keyBio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(certBio, x);
  PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
  TestCert out{bioText(certBio), bioText(keyBio)};
  BIO_free(certBio);
  BIO_free(keyBio);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

class SenderTls : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = makeSelfSigned();
    certFile_ = dir_.write("server.pem", cert_.certPem);
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* c = BIO_new_mem_buf(cert_.certPem.data(), static_cast<int>(cert_.certPem.size()));
    BIO* k = BIO_new_mem_buf(cert_.keyPem.data(), static_cast<int>(cert_.keyPem.size()));
    X509* x = PEM_read_bio_X509(c, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(x);
    EVP_PKEY_free(key);
    BIO_free(c);
    BIO_free(k);
    server_ = std::make_unique<TestServer>([](const Request&) { return ok("secure"); }, ctx_);
  }
  void TearDown() override {
    server_.reset();
    SSL_CTX_free(ctx_);
  }

  Result<std::string> sendWith(const std::string& certFile, bool insecure, Sender** out = nullptr) {
    Sender::Options o;
    o.baseAddr = server_->base("https");
    o.serverCertFile = certFile;
    o.insecure = insecure;
    senders_.push_back(makeSender(o));
    if (out) *out = senders_.back().get();
    return senders_.back()->Send("x", "/p", {});
  }

  TempDir dir_;
  TestCert cert_;
  std::string certFile_;
  SSL_CTX* ctx_ = nullptr;
  std::unique_ptr<TestServer> server_;
  std::vector<std::unique_ptr<Sender>> senders_;
};

TEST_F(SenderTls, UnknownCertificateIsNoAnswer) {
  Sender* s = nullptr;
  auto answer = sendWith("", false, &s);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(s->GetBackendErrors(), 1u);
}

TEST_F(SenderTls, ServerCertFileIsTrusted) {
  auto answer = sendWith(certFile_, false);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(*answer, "secure");
}

TEST_F(SenderTls, UnusableBlocksAroundTheCertificateAreSkipped) {
  std::string messy =
      "garbage\n-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
      "-----END CERTIFICATE-----\n" +
      cert_.keyPem + cert_.certPem + "trailing";
  auto answer = sendWith(dir_.write("messy.pem", messy), false);
  ASSERT_TRUE(answer.ok()) << answer.message();
}

TEST_F(SenderTls, FileWithoutCertificatesIsAcceptedButDoesNotTrust) {
  auto answer = sendWith(dir_.write("empty.pem", "no certificates here\n"), false);
  EXPECT_FALSE(answer.ok());
}

TEST_F(SenderTls, InsecureSkipsVerification) {
  auto answer = sendWith("", true);
  ASSERT_TRUE(answer.ok()) << answer.message();
}

TEST(SenderCreate, UnreadableCertFileFailsWithTheFileError) {
  TempDir dir;
  for (const auto& [path, want] :
       {std::pair{dir.path("missing.pem"), ": no such file or directory"},
        std::pair{dir.dir(), ": is a directory"}}) {
    Sender::Options o;
    o.baseAddr = "https://backend.invalid";
    o.serverCertFile = path;
    auto s = Sender::Create(o, Logger(2, "sender: "));
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find(path + want), std::string::npos) << s.message();
  }
}

TEST(SenderGlobal, SetOnceAndReadAnywhere) {
  EXPECT_EQ(sender(), nullptr);
  auto s = senderFor("http://127.0.0.1:1");
  Sender* raw = s.get();
  setSender(std::move(s));
  EXPECT_EQ(sender(), raw);
  std::thread([&] { EXPECT_EQ(sender(), raw); }).join();
  setSender(nullptr);
  EXPECT_EQ(sender(), nullptr);
}

}  // namespace
}  // namespace ombrexa
