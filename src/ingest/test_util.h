// Test helpers of the ingest tests: counter deltas and bounded polling, plus the
// shared capture of the standard log. Header-only, included only by *_test.cc
// files; for the test's main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "core/diagnostics.h"
#include "core/testing/log_capture.h"

namespace ombrexa {

// The JSON error counters at one moment, to compare deltas.
struct JsonErrorCounts {
  uint32_t json = debugInfo.JsonErrors.load();
  uint32_t socket = debugInfo.JsonSocketErrors.load();
  uint32_t udp = debugInfo.JsonUdpErrors.load();
  uint32_t userProfiles = debugInfo.UserProfiles.load();

  JsonErrorCounts delta() const {
    JsonErrorCounts now;
    return {now.json - json, now.socket - socket, now.udp - udp, now.userProfiles - userProfiles};
  }
};

// Polls `done` every few milliseconds for at most `limit`; true once it holds.
template <typename Pred>
bool waitFor(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ombrexa
