#include "daemon/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

namespace ombrexa {
namespace {

TEST(Signals, BlockedSignalWaitsForTheTaker) {
  sigset_t old;
  pthread_sigmask(SIG_SETMASK, nullptr, &old);
  ASSERT_TRUE(blockTerminationSignals().ok());
  EXPECT_EQ(waitForTerminationSignalFor(std::chrono::milliseconds(20)), 0);
  // Thread-directed, so no other thread of the test binary can take it.
  pthread_kill(pthread_self(), SIGTERM);
  pthread_kill(pthread_self(), SIGINT);
  int first = waitForTerminationSignalFor(std::chrono::seconds(5));
  int second = waitForTerminationSignal();
  EXPECT_TRUE((first == SIGINT && second == SIGTERM) || (first == SIGTERM && second == SIGINT));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(Signals, NamesAsGoPrintsThem) {
  EXPECT_STREQ(signalName(SIGINT), "interrupt");
  EXPECT_STREQ(signalName(SIGTERM), "terminated");
}

}  // namespace
}  // namespace ombrexa
