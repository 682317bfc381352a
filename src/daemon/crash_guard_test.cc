/*
 * Tests the crash reporter: rfc3339Local under several TZ settings, marshalCrash's key order and
 * escaping, describeFault on several kinds of throw, and whole crash scenarios. Each scenario runs
 * in a forked child set up like a started daemon, because reportCrash always ends the process. The
 * parent then checks the child's wait status, its standard-error log, marker files written by APM
 * hooks, and the requests kept by a loopback StubBackend that serves only in the parent.
 */
#include "daemon/crash_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/sender.h"
#include "core/config.h"
#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "daemon/apm.h"

namespace ombrexa {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// Sets TZ for its lifetime, then puts back the earlier value or unsets it if there was none; tzset
// runs after each change so localtime_r in rfc3339Local uses the new zone.
class WithTimeZone {
 public:
  explicit WithTimeZone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~WithTimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// 500000 µs prints as "500000" and trims to ".5", 120 µs as "000120" and trims to ".00012"; CET is
// on summer time on this date, so tm_gmtoff is 7200 and gives "+02:00"; IST-5:30 gives 19800 s,
// that is 5 hours and 30 minutes.
TEST(Rfc3339Local, FractionTrimmedAndZoneOffset) {
  // 2024-05-01T10:03:04Z
  const Time base{seconds(1714557784)};
  struct Case {
    const char* tz;
    Time t;
    const char* text;
  };
  const Case kCases[] = {
      {"UTC0", base, "2024-05-01T10:03:04Z"},
      {"UTC0", base + microseconds(500000), "2024-05-01T10:03:04.5Z"},
      {"UTC0", base + microseconds(120), "2024-05-01T10:03:04.00012Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", base + microseconds(250000), "2024-05-01T12:03:04.25+02:00"},
      {"EST5", base + microseconds(1), "2024-05-01T05:03:04.000001-05:00"},
      {"IST-5:30", base, "2024-05-01T15:33:04+05:30"},
  };
  for (const Case& c : kCases) {
    WithTimeZone zone(c.tz);
    EXPECT_EQ(rfc3339Local(c.t), c.text) << c.tz;
  }
}

TEST(MarshalCrash, KeysInOrderAndEmptyAppsAsList) {
  WithTimeZone zone("UTC0");
  Crash crash;
  crash.Time = Time{seconds(1714557784)};
  crash.Msg = "Daemon panic in monitor (a.cc:3): <bad> & \"worse\": ";
  crash.Server = "web-1";
  crash.File = "a.cc";
  crash.Line = 3;
  Result<std::string> body = marshalCrash(crash);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body,
            "{\"time\":\"2024-05-01T10:03:04Z\",\"msg\":\"Daemon panic in monitor (a.cc:3): "
            "\\u003cbad\\u003e \\u0026 \\\"worse\\\": \",\"apps\":[],\"server\":\"web-1\","
            "\"file\":\"a.cc\",\"line\":3}");
  crash.Applications = {"k1", "k2"};
  EXPECT_NE(marshalCrash(crash)->find("\"apps\":[\"k1\",\"k2\"]"), std::string::npos);
}

// clang-format off
[[gnu::noinline]] void throwFromHere() {
  // throwLine counts back from its own __LINE__ to this throw, so no line may be added between
  // them; noinline keeps throwFromHere as a frame of its own for the stack text.
  throw std::runtime_error("boom");
}
// The line of the throw above, known to every process (forked children too).
const int throwLine = __LINE__ - 3;
// clang-format on

struct NotAnException {};

// ThreadSanitizer's runtime wraps the throw path, so throw sites are not resolved.
#if defined(__SANITIZE_THREAD__)
#define SKIP_WITHOUT_THROW_SITES() GTEST_SKIP() << "throw sites unresolved under ThreadSanitizer"
#else
#define SKIP_WITHOUT_THROW_SITES() (void)0
#endif

// installCrashGuard turns on throw recording; clearing gCrashHandler right after keeps runGuarded
// from reporting while describeFault still finds the records.
TEST(DescribeFault, TextFileLineAndStackOfTheThrow) {
  SKIP_WITHOUT_THROW_SITES();
  installCrashGuard();
  gCrashHandler.store(nullptr);  // describe only; no reporting in this process
  try {
    throwFromHere();
  } catch (...) {
    FaultInfo info = describeFault(std::current_exception());
    EXPECT_EQ(info.text, "boom");
    EXPECT_TRUE(info.file.ends_with("daemon/crash_guard_test.cc")) << info.file;
    EXPECT_EQ(info.line, throwLine);
    EXPECT_NE(info.stack.find("throwFromHere"), std::string::npos) << info.stack;
  }
  // A library helper that throws (std::vector::at): the fault is placed in our code.
  try {
    std::vector<int> v;
    (void)v.at(3);
  } catch (...) {
    FaultInfo info = describeFault(std::current_exception());
    // libstdc++'s at() throws through _M_range_check, whose what() names it; its first frames lie
    // in /usr/ headers, so the file is the first frame outside them, or the first system one if
    // none follows.
    EXPECT_NE(info.text.find("_M_range_check"), std::string::npos) << info.text;
    EXPECT_FALSE(info.stack.empty());
    EXPECT_FALSE(info.file.empty());
  }
  try {
    throw NotAnException{};
  } catch (...) {
    FaultInfo info = describeFault(std::current_exception());
    EXPECT_NE(info.text.find("NotAnException"), std::string::npos) << info.text;
  }
  // A fault thrown on another thread was not recorded here: no file or line.
  std::exception_ptr elsewhere;
  std::thread([&] {
    try {
      throw std::logic_error("far");
    } catch (...) {
      elsewhere = std::current_exception();
    }
  }).join();
  // The text comes from rethrowing the exception_ptr, which works on any thread; only file and
  // line need the throw record.
  FaultInfo info = describeFault(elsewhere);
  EXPECT_EQ(info.text, "far");
  EXPECT_EQ(info.file, "");
  EXPECT_EQ(info.line, 0);
}

// A loopback HTTP backend that answers every request with 200 and "{}" and keeps
// each request's text. Serves until stop() or `kServeLimit`.
class StubBackend {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back for url().
  StubBackend() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~StubBackend() {
    stop();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void start() {
    thread_ = std::thread([this] { serve(); });
  }
  // serve sees stop_ at its next 50 ms poll timeout; once joined, a second call only sets the
  // flag.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Read only after stop() has joined the serving thread, as runChild does before returning.
  const std::vector<std::string>& requests() const { return requests_; }

 private:
  static constexpr auto kServeLimit = seconds(20);

  // Each connection is read until headers plus Content-Length body bytes have arrived: blank line
  // at offset 100 and Content-Length: 40 give need = 100 + 4 + 40 = 144. Two seconds of silence or
  // end of stream also ends the read, keeping what arrived.
  void serve() {
    auto deadline = std::chrono::steady_clock::now() + kServeLimit;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      size_t need = std::string::npos;
      while (req.size() < need) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 2000) <= 0) break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        size_t end = req.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          size_t length = 0;
          size_t h = req.find("Content-Length: ");
          // Only a Content-Length before the blank line counts; stoul reads the digits after the
          // 16-character prefix.
          if (h != std::string::npos && h < end) length = std::stoul(req.substr(h + 16));
          need = end + 4 + length;
        }
      }
      requests_.push_back(req);
      const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)!write(c, kAnswer, sizeof kAnswer - 1);
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::string> requests_;
};

// Crash scenarios run in a forked child whose standard error (and so the
// standard log) goes to a file. The child must end abnormally.
class CrashGuardChild : public testing::Test {
 protected:
  void SetUp() override {
    logPath_ = dir_.path("child.log");
    pidPath_ = dir_.path("d.pid");
  }

  // Runs `scenario` in a child prepared like a started daemon; returns its wait status.
  int runChild(const std::function<void()>& scenario, bool dryRun = false) {
    // Descriptor 2 goes to the log file, so the daemon's log and the terminate handler's message
    // land there. Each last-report call appends one "x" to "report", so its content counts the
    // calls. _exit(0) is reached only if the scenario returns, which the tests reject by asserting
    // a signal.
    pid_t child = fork();
    if (child == 0) {
      int fd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      Config c;
      c.PIDFile = pidPath_;
      c.Hostname = "web-1";
      c.Debug = true;
      c.DryRun = dryRun;
      APM& a = NewAPM(c);
      a.setApiKeys({"k1", "k2"});
      a.setListenerCloser([this] { dir_.write("closed", "x"); });
      a.setLastReport([this] { dir_.write("report", readFileForTest(dir_.path("report")) + "x"); });
      auto s = NewSender(backend_.url(), "test", "", "", dryRun, false, false, false, Logger());
      if (s.ok()) setSender(std::move(*s));
      dir_.write("d.pid", std::to_string(getpid()));
      installCrashGuard();
      scenario();
      _exit(0);
    }
    // Serving starts only in the parent; the child inherited the listening socket, so its
    // connections queue there until this thread accepts them.
    backend_.start();
    int status = 0;
    waitpid(child, &status, 0);
    backend_.stop();
    return status;
  }

  std::string log() const { return readFileForTest(logPath_); }
  // Counts overlapping occurrences too, since each search resumes one character past the last
  // match.
  size_t count(const std::string& text, const std::string& what) const {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  TempDir dir_;
  std::string logPath_;
  std::string pidPath_;
  StubBackend backend_;
};

// The site is not "submitAggregations", so the test expects the full stop: listener closed, last
// report made once, PID file gone, then one POST whose message matches the log line.
TEST_F(CrashGuardChild, FaultInATaskStopsReportsAndAborts) {
  SKIP_WITHOUT_THROW_SITES();
  int status = runChild(
      [] { std::thread([] { runGuarded("socketHandler", [] { throwFromHere(); }); }).join(); });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);

  std::string text = log();
  EXPECT_EQ(count(text, "Daemon panic in socketHandler ("), 1u) << text;
  EXPECT_NE(text.find("crash_guard_test.cc:" + std::to_string(throwLine) + "): boom: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("terminate called after throwing"), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::exists(dir_.path("closed")));
  EXPECT_EQ(readFileForTest(dir_.path("report")), "x");  // last report, once
  EXPECT_FALSE(std::filesystem::exists(pidPath_));

  ASSERT_EQ(backend_.requests().size(), 1u);
  const std::string& req = backend_.requests()[0];
  EXPECT_EQ(req.rfind("POST /api/crash HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos) << req;
  boost::json::object body = boost::json::parse(req.substr(req.find("\r\n\r\n") + 4)).as_object();
  std::string msg(body.at("msg").as_string());
  EXPECT_EQ(msg.rfind("Daemon panic in socketHandler (", 0), 0u);
  EXPECT_NE(text.find(msg), std::string::npos);  // the log line, without the date
  EXPECT_EQ(boost::json::serialize(body.at("apps")), "[\"k1\",\"k2\"]");
  EXPECT_EQ(body.at("server").as_string(), "web-1");
  EXPECT_TRUE(std::string(body.at("file").as_string()).ends_with("crash_guard_test.cc"));
  EXPECT_EQ(body.at("line").as_int64(), throwLine);
  std::vector<std::string> keys;
  for (auto& kv : body) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "msg", "apps", "server", "file", "line"}));
}

// This site makes reportCrash pass false to Shutdown; with it the test expects no last report,
// while the PID file is removed and the crash still posted.
TEST_F(CrashGuardChild, SubmissionFaultSendsNoLastReport) {
  int status = runChild([] { runGuarded("submitAggregations", [] { throwFromHere(); }); });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(std::filesystem::exists(dir_.path("report")));
  EXPECT_FALSE(std::filesystem::exists(pidPath_));
  EXPECT_EQ(count(log(), "Daemon panic in submitAggregations ("), 1u);
  EXPECT_EQ(backend_.requests().size(), 1u);
}

// The monitor fault takes the crash lock and calls Shutdown, whose last report faults in turn.
// That inner guard re-enters the recursive lock on the same thread, reports its new site and
// terminates, so the monitor's line, logged only after Shutdown, never appears.
TEST_F(CrashGuardChild, FaultOfTheLastReportInsideACaptureEndsWithoutTheFirstReport) {
  int status = runChild([] {
    apm()->setLastReport([] { runGuarded("submitAggregations", [] { throwFromHere(); }); });
    runGuarded("monitor", [] { throw std::out_of_range("index"); });
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  std::string text = log();
  EXPECT_EQ(count(text, "Daemon panic in submitAggregations ("), 1u) << text;
  EXPECT_EQ(count(text, "Daemon panic in monitor"), 0u) << text;
  ASSERT_EQ(backend_.requests().size(), 1u);
  EXPECT_NE(backend_.requests()[0].find("submitAggregations"), std::string::npos);
}

// The inner fault repeats a site already in the reported set, so its reportCrash goes straight to
// std::terminate before the outer one has logged or sent anything.
TEST_F(CrashGuardChild, SameSiteFaultingAgainInsideItsCaptureIsReportedOnce) {
  int status = runChild([] {
    apm()->setLastReport(
        [] { runGuarded("socketHandler", [] { throw std::runtime_error("2"); }); });
    runGuarded("socketHandler", [] { throw std::runtime_error("1"); });
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(count(log(), "Daemon panic in socketHandler"), 0u);  // ended inside the capture
  EXPECT_EQ(backend_.requests().size(), 0u);
}

// The test expects the dry-run sender to fail Send with "Running in dry mode", which reportCrash
// logs, and to reach no backend.
TEST_F(CrashGuardChild, DryRunLogsThatTheCrashWasNotSubmitted) {
  int status = runChild([] { runGuarded("daemon", [] { throwFromHere(); }); }, /*dryRun=*/true);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::string text = log();
  EXPECT_EQ(count(text, "Daemon panic in daemon ("), 1u) << text;
  EXPECT_NE(text.find("Could not submit crash Running in dry mode"), std::string::npos) << text;
  EXPECT_EQ(backend_.requests().size(), 0u);
}

// With conf reset and the sender cleared, reportCrash takes its no-sender branch and logs that the
// crash could not be submitted; the parent starts no backend.
TEST_F(CrashGuardChild, FaultBeforeTheDaemonObjectExists) {
  pid_t child = fork();
  if (child == 0) {
    int fd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    conf = Config{};
    conf.Debug = true;
    setSender(nullptr);
    installCrashGuard();
    runGuarded("daemon", [] { throw std::runtime_error("early"); });
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::string text = log();
  EXPECT_NE(text.find("Daemon panic in daemon ("), std::string::npos) << text;
  EXPECT_NE(text.find("Could not submit crash"), std::string::npos) << text;
}

}  // namespace
}  // namespace ombrexa
