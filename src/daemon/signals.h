// Termination signals of the daemon. blockTerminationSignals must run on the
// entry thread before any other thread starts, so every thread inherits the
// mask and only waitForTerminationSignal (entry thread) ever takes SIGINT or
// SIGTERM; signals after the first stay pending and change nothing.
#pragma once

#include <chrono>

#include "core/status.h"

namespace ombrexa {

// Blocks SIGINT and SIGTERM in the calling thread.
Status blockTerminationSignals();

// Waits for SIGINT or SIGTERM and returns its number.
int waitForTerminationSignal();

// Waits at most `timeout` for SIGINT or SIGTERM; returns its number, or 0 when
// none came.
int waitForTerminationSignalFor(std::chrono::nanoseconds timeout);

// The signal's name as Go prints it: "interrupt", "terminated", ...
const char* signalName(int sig);

}  // namespace ombrexa
