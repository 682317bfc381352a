// Signals of the daemon. blockTerminationSignals must run on the entry thread
// before any other thread starts, so every thread inherits the mask and only the
// waits below (entry thread) ever take SIGINT, SIGTERM or SIGHUP; termination
// signals after the first stay pending and change nothing. SIGPIPE is ignored
// for the whole process: a write to a pipe or socket whose reader is gone fails
// with EPIPE (a lost log line, a failed request) instead of ending the daemon.
#pragma once

#include <chrono>

#include "core/status.h"

namespace ombrexa {

// Ignores SIGPIPE and blocks SIGINT, SIGTERM and SIGHUP in the calling thread.
Status blockTerminationSignals();

// Waits for SIGINT or SIGTERM and returns its number. A SIGHUP taken meanwhile
// reopens the log files (logFiles(), rename-and-HUP rotation) and the wait goes
// on; with no log file (logging to standard error) it changes nothing.
int waitForTerminationSignal();

// Waits at most `timeout` for SIGINT or SIGTERM; returns its number, or 0 when
// none came. SIGHUP is handled as above without extending the wait.
int waitForTerminationSignalFor(std::chrono::nanoseconds timeout);

// True when SIGINT or SIGTERM is pending (blocked and not yet taken): lets a
// long operation on the entry thread (the start-up fetch) give up early.
bool terminationSignalPending();

// What SIGHUP does: reopens logFiles() and logs the outcome to the new file.
void handleHangup();

// The signal's name as Go prints it: "interrupt", "terminated", ...
const char* signalName(int sig);

}  // namespace ombrexa
