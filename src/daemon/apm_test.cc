/*
 * Tests the daemon object's start-up, stop and shared state. ApmInit runs APM::Init with the sleep
 * and fetch seams replaced, so the key-hash retry loop records each wait it asks for and the fetch
 * fails a chosen number of times before answering. The standard log goes to a temp file, so the
 * tests can check the logged lines and their order. The Shutdown and state tests build the object
 * through NewAPM, which replaces the daemon-wide object on every call, so apm() points at the one
 * built last.
 */
#include "daemon/apm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/log.h"
#include "core/testing/temp_dir.h"

namespace ombrexa {
namespace {

// Attempt n waits 2^(n-1) seconds up to the cap: attempts 1 to 7 give 1 to 64, attempts 8 and 9
// stay at 64, and a very large count such as 1000 must still give the cap.
TEST(KeyHashRetryWait, DoublesUpToSixtyFourSeconds) {
  const int64_t kWaits[] = {1, 2, 4, 8, 16, 32, 64, 64, 64};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(keyHashRetryWait(i + 1).count(), kWaits[i]) << i;
  EXPECT_EQ(keyHashRetryWait(1000).count(), 64);
}

// Runs Init against injected fetches with the standard log in a temp file.
class ApmInit : public testing::Test {
 protected:
  // The log file is opened in append mode, so log() reads back everything Init wrote. The socket
  // and PID file paths point into the temp directory, so Init's clean-up and PID writing touch
  // only test files.
  void SetUp() override {
    logPath_ = dir_.path("daemon.log");
    logFd_ = ::open(logPath_.c_str(), O_RDWR | O_CREAT | O_APPEND, 0644);
    stdLog().setFd(logFd_);
    config_.ProfilerAddr = "http://127.0.0.1:9";
    config_.ProfilerDaemonVersion = "1.5.19";
    config_.BindAddr = dir_.path("d.sock");
    config_.PIDFile = dir_.path("d.pid");
    config_.Hostname = "web-1";
  }
  // The standard log goes back to descriptor 2 before the file is closed, so nothing after this
  // test writes to a closed descriptor.
  void TearDown() override {
    stdLog().setFd(2);
    ::close(logFd_);
  }

  // Init with a fetch that fails `failures` times, then answers `algorithm`.
  Status init(int failures, const std::string& algorithm = "sha256") {
    // Each call builds a fresh daemon object, so one test can call init several times with a
    // changed config_.
    APM& a = NewAPM(config_);
    // Records every wait and requests a stop (returns false) on the stopAtWait_-th wait. With
    // stopAtWait_ at 0 the size is never 0 after a push, so no stop is requested.
    a.setSleepForTest([this](std::chrono::seconds s) {
      waits_.push_back(s.count());
      return waits_.size() != stopAtWait_;
    });
    // With failures 8, fetches 1 to 8 fail and the ninth returns the algorithm, so Init asks for
    // exactly eight waits.
    a.setFetchKeyHashForTest([this, failures, algorithm]() -> Result<std::string> {
      if (fetches_++ < failures) return Status::Error("connection refused");
      return algorithm;
    });
    return a.Init(kUserAgentName);
  }
  std::string log() const { return readFileForTest(logPath_); }

  TempDir dir_;
  std::string logPath_;
  int logFd_ = -1;
  Config config_;
  std::vector<int64_t> waits_;
  size_t stopAtWait_ = 0;  // the wait during which a stop is requested; 0 = none
  // Counts every fetch in the test, across all init calls it makes.
  int fetches_ = 0;
};

// Eight failed fetches before success: the retry waits and the log lines of every Init step are
// checked together.
TEST_F(ApmInit, PreparesEverythingInOrder) {
  // A file left at the socket path has to be removed by Init's stale-socket step.
  dir_.write("d.sock", "");  // left by an earlier run
  config_.Environment = "my env!";
  // Zeroed first, so the check below shows that Init itself stored a start time.
  debugInfo.StartupTime.store(0);
  ASSERT_TRUE(init(8).ok());

  EXPECT_FALSE(std::filesystem::exists(config_.BindAddr));
  EXPECT_EQ(readFileForTest(config_.PIDFile), std::to_string(getpid()));
  // The blank and the '!' are dropped from the configured name, as validateEnvironment does.
  EXPECT_EQ(conf.Environment, "myenv");
  EXPECT_EQ(conf.KeyHashAlgorithm, "sha256");
  EXPECT_EQ(conf.Hostname, "web-1");
  EXPECT_GT(debugInfo.StartupTime.load(), 1600000000);
  // Seven doubling waits 1 to 64, then the eighth failure waits the 64-second cap again.
  EXPECT_EQ(waits_, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 64, 64}));

  std::string text = log();
  // Only some of the lines are listed. Other lines, such as the 4 to 32 second retries, may appear
  // between them.
  const char* kLines[] = {
      "WARN: The environment 'my env!' is not valid. We are reporting this server with the "
      "modified environment name 'myenv'.\n",
      "Sending for Environment 'myenv'\n",
      "Fetching key hash algorithm failed, retrying after 1 seconds.\n",
      "Fetching key hash algorithm failed, retrying after 2 seconds.\n",
      "Fetching key hash algorithm failed, retrying after 64 seconds.\n",
      "Collecting for web-1\n",
  };
  // Each search starts where the previous line was found, so the listed lines must appear in this
  // order.
  size_t pos = 0;
  for (const char* line : kLines) {
    size_t at = text.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line << "\nin:\n" << text;
    pos = at;
  }
}

// The sleep seam returns false on its third call, during the 4-second wait. Init then returns an
// error, stopRequested() becomes true, and no further wait is asked for.
TEST_F(ApmInit, StopRequestedWhileWaitingForTheBackend) {
  stopAtWait_ = 3;
  EXPECT_FALSE(init(100).ok());
  EXPECT_TRUE(apm()->stopRequested());
  EXPECT_EQ(waits_, (std::vector<int64_t>{1, 2, 4}));
  // "Collecting for" comes after the key-hash retries in the order checked above, so its absence
  // shows Init stopped before that step.
  EXPECT_EQ(log().find("Collecting for"), std::string::npos);
}

TEST_F(ApmInit, HostNameAndEnvironmentRules) {
  config_.Hostname = " web 1 ";
  // The fetch answers an empty algorithm at once, and Init stores it unchanged.
  ASSERT_TRUE(init(0, "").ok());
  EXPECT_EQ(conf.Hostname, " web 1 ");  // blanks kept
  EXPECT_EQ(conf.Environment, "");      // empty stays empty, no line
  EXPECT_EQ(conf.KeyHashAlgorithm, "");
  EXPECT_EQ(log().find("Sending for Environment"), std::string::npos);

  // A host name of only blanks and a tab is replaced by the machine's own name. "***" has no
  // allowed character left, so it becomes "production" with a warning.
  config_.Hostname = " \t ";
  config_.Environment = "***";
  ASSERT_TRUE(init(0).ok());
  // The buffer is zero-filled and one byte shorter is passed, so the name stays terminated even if
  // it is truncated.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(conf.Hostname, host);
  EXPECT_EQ(conf.Environment, "production");
  EXPECT_NE(log().find("We are reporting this server with the modified environment name "
                       "'production'."),
            std::string::npos);
}

// Each case breaks one start-up step, then checks that Init returns an error and logs that step's
// message. config_ is restored afterwards, so the next case breaks only its own step.
TEST_F(ApmInit, FailuresAreLoggedAndReturned) {
  struct Case {
    std::function<void(Config&, TempDir&)> setup;
    std::string logged;
  };
  const Case kCases[] = {
      {[](Config& c, TempDir&) { c.Environment = "1prod"; },
       "Failed to validate environment: Environment is invalid, please provide an environment "
       "name that starts with a letter, and may possibly contain letters, digits, -, . or _\n"},
      {[](Config& c, TempDir& d) { c.PIDFile = d.path("missing/d.pid"); },
       "Could not handle PID file: stat "},
      {[](Config& c, TempDir& d) { c.LogFile = d.path("missing/d.log"); },
       "error opening file: open "},
      {[](Config& c, TempDir& d) {
         // A non-empty directory at the socket path cannot be removed, so the socket clean-up step
         // fails.
         std::filesystem::create_directory(d.path("busy.sock"));
         d.write("busy.sock/f", "");
         c.BindAddr = d.path("busy.sock");
       },
       "Could not clean up socket: remove "},
  };
  for (const Case& c : kCases) {
    Config saved = config_;
    c.setup(config_, dir_);
    EXPECT_FALSE(init(0).ok());
    EXPECT_NE(log().find(c.logged), std::string::npos) << c.logged << "\nin:\n" << log();
    config_ = saved;
  }
}

// The first Shutdown closes the listener and removes the PID file without a report. The second,
// with submitData true, runs the last report but does not close the listener again.
TEST(ApmShutdown, ClosesListenerOnceSubmitsOnRequestRemovesPidFile) {
  TempDir dir;
  Config c;
  c.PIDFile = dir.write("d.pid", "1");
  APM& a = NewAPM(c);
  int closes = 0, reports = 0;
  a.setListenerCloser([&] { ++closes; });
  a.setLastReport([&] { ++reports; });

  a.Shutdown(false);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(reports, 0);
  EXPECT_FALSE(std::filesystem::exists(c.PIDFile));

  // The PID file is written again, so its removal by the second Shutdown is checked as well.
  dir.write("d.pid", "1");
  a.Shutdown(true);
  EXPECT_EQ(closes, 1);  // already closed
  EXPECT_EQ(reports, 1);
  EXPECT_FALSE(std::filesystem::exists(c.PIDFile));

  // Without hooks (a fault before Run) nothing fails.
  NewAPM(Config{}).Shutdown(true);
}

TEST(ApmState, ApiKeysAndFlags) {
  Config c;
  c.DisableServerMetrics = true;
  APM& a = NewAPM(c);
  EXPECT_EQ(apm(), &a);
  EXPECT_FALSE(a.serverMetricsEnabled());
  // apiKeys() is never null: before any setApiKeys it holds an empty list.
  ASSERT_NE(a.apiKeys(), nullptr);
  EXPECT_TRUE(a.apiKeys()->empty());
  // Keeps the shared list taken before the exchange, to show that setApiKeys installs a new list
  // rather than changing the old one.
  auto before = a.apiKeys();
  a.setApiKeys({"k1", "k2"});
  EXPECT_EQ(*a.apiKeys(), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_TRUE(before->empty());  // readers keep the list they took
  EXPECT_FALSE(a.platformOs().empty());
  // serverMetricsEnabled is the inverse of DisableServerMetrics, so a default Config gives true.
  EXPECT_TRUE(NewAPM(Config{}).serverMetricsEnabled());
}

}  // namespace
}  // namespace ombrexa
