/*
 * Checks that the watchdog runs its expire callback once when the limit passes, and never when it
 * is destroyed before the limit.
 */
#include "daemon/stop_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ombrexa {
namespace {

TEST(StopWatchdog, FiresOnlyWhenTheStopOutlivesItsLimit) {
  std::atomic<int> fired{0};
  {
    StopWatchdog quick(std::chrono::seconds(30), [&] { fired.fetch_add(1); });
  }  // the stop ended in time: disarmed, joined, never fired
  EXPECT_EQ(fired.load(), 0);
  {
    StopWatchdog slow(std::chrono::milliseconds(20), [&] { fired.fetch_add(1); });
    // The 10-second cap only bounds the polling, so a watchdog that never fires fails the test
    // instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fired.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace ombrexa
