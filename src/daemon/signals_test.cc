/*
 * Exercises the signal waits in the test's own thread. Each test saves and restores that thread's
 * signal mask and sends signals with pthread_kill, so they stay pending for this thread. The
 * hangup test points the log at a temporary file, renames it away as rotation would, and checks
 * that SIGHUP makes later lines go to a new file at the original path.
 */
#include "daemon/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "core/log.h"
#include "core/testing/temp_dir.h"

namespace ombrexa {
namespace {

TEST(Signals, BlockedSignalWaitsForTheTaker) {
  sigset_t old;
  pthread_sigmask(SIG_SETMASK, nullptr, &old);
  ASSERT_TRUE(blockTerminationSignals().ok());
  // Nothing is pending yet, so the short wait must time out and return 0.
  EXPECT_EQ(waitForTerminationSignalFor(std::chrono::milliseconds(20)), 0);
  // Thread-directed, so no other thread of the test binary can take it.
  pthread_kill(pthread_self(), SIGTERM);
  pthread_kill(pthread_self(), SIGINT);
  // Both signals are pending by now, so each wait takes one of them. The order they are taken in
  // is not fixed, hence the check for either order.
  int first = waitForTerminationSignalFor(std::chrono::seconds(5));
  int second = waitForTerminationSignal();
  EXPECT_TRUE((first == SIGINT && second == SIGTERM) || (first == SIGTERM && second == SIGINT));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// SIGHUP reopens the log file and the wait goes on; SIGPIPE is ignored.
TEST(Signals, HangupReopensTheLogAndKeepsWaiting) {
  sigset_t old;
  pthread_sigmask(SIG_SETMASK, nullptr, &old);
  struct sigaction oldPipe = {};
  ::sigaction(SIGPIPE, nullptr, &oldPipe);
  ASSERT_TRUE(blockTerminationSignals().ok());
  struct sigaction pipeNow = {};
  ::sigaction(SIGPIPE, nullptr, &pipeNow);
  // blockTerminationSignals must have set SIGPIPE to be ignored for the process.
  EXPECT_EQ(pipeNow.sa_handler, SIG_IGN);

  TempDir dir;
  const std::string path = dir.path("d.log");
  Result<int> fd = openLogFile(path);
  ASSERT_TRUE(fd.ok());
  const int oldStd = stdLog().fd();
  stdLog().setFd(*fd);
  // Registers the file so that handleHangup has something to reopen.
  logFiles().add(path, *fd);
  logLine("first");
  // Renaming the file the way rotation does leaves the open descriptor pointing at d.log.1.
  ASSERT_EQ(::rename(path.c_str(), dir.path("d.log.1").c_str()), 0);

  pthread_kill(pthread_self(), SIGHUP);
  // The SIGHUP is handled inside the wait, which still ends with 0 because no termination signal
  // came.
  EXPECT_EQ(waitForTerminationSignalFor(std::chrono::milliseconds(200)), 0);
  pthread_kill(pthread_self(), SIGHUP);
  pthread_kill(pthread_self(), SIGTERM);
  // Both signals are still pending, so termination is reported without anything being taken.
  EXPECT_TRUE(terminationSignalPending());
  // The wait deals with the pending SIGHUP and goes on to return SIGTERM.
  EXPECT_EQ(waitForTerminationSignal(), SIGTERM);
  EXPECT_FALSE(terminationSignalPending());
  logLine("second");

  stdLog().setFd(oldStd);
  logFiles().clear();
  ::close(*fd);
  const std::string fresh = readFileForTest(path);
  EXPECT_NE(fresh.find("Reopened the log file on SIGHUP\n"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("second"), std::string::npos) << fresh;
  // "second" must appear only in the reopened file, not in the rotated one.
  EXPECT_EQ(readFileForTest(dir.path("d.log.1")).find("second"), std::string::npos);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
}

// Without a log file (standard error) SIGHUP changes nothing.
TEST(Signals, HangupWithoutLogFileIsIgnored) {
  sigset_t old;
  pthread_sigmask(SIG_SETMASK, nullptr, &old);
  ASSERT_TRUE(blockTerminationSignals().ok());
  // With no log files registered, handleHangup returns at once.
  ASSERT_TRUE(logFiles().empty());
  pthread_kill(pthread_self(), SIGHUP);
  // The SIGHUP is taken and ignored, and the wait still times out with 0.
  EXPECT_EQ(waitForTerminationSignalFor(std::chrono::milliseconds(50)), 0);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(Signals, NamesAsGoPrintsThem) {
  EXPECT_STREQ(signalName(SIGINT), "interrupt");
  EXPECT_STREQ(signalName(SIGTERM), "terminated");
}

}  // namespace
}  // namespace ombrexa
