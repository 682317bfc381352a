// The task-boundary guard. Every task body of the daemon (listeners, per-datagram
// and per-connection handlers, the monitor loop, submissions, the entry) runs
// inside runGuarded(site, body). An exception that escapes the body is a fault:
// the crash handler that start-up registers (the crash reporter) is called inside
// the catch block; it stops the daemon in order, reports the fault and ends the
// process. Without a handler the fault propagates unchanged. Safe from any thread.
#pragma once

#include <atomic>
#include <utility>

namespace ombrexa {

// Called inside the catch block of a guard with the site name; never returns.
using CrashHandler = void (*)(const char* site);
inline std::atomic<CrashHandler> gCrashHandler{nullptr};

// Runs `body` under the guard of `site` ("daemon", "udpListener",
// "socketListener", "socketHandler", "measurementHandler", "monitor",
// "submitAggregations", "submitProfile", "statusServer").
template <typename Body>
void runGuarded(const char* site, Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    if (CrashHandler handler = gCrashHandler.load()) handler(site);
    throw;
  }
}

}  // namespace ombrexa
