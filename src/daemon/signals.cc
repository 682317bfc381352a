/*
 * Routes SIGINT, SIGTERM and SIGHUP to synchronous waits instead of handlers.
 * blockTerminationSignals blocks the set that waitedSignals builds. The wait functions take
 * signals from that same set, so the set must be identical in both places. SIGHUP is handled
 * inside the waits by reopening the log files, and only a termination signal ends a wait.
 */
#include "daemon/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

#include "core/log.h"
#include "core/os_error.h"

namespace ombrexa {
namespace {

// The signals the entry thread takes: termination, and SIGHUP for the logs.
sigset_t waitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

Status blockTerminationSignals() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // Ignoring SIGPIPE makes writes to a closed pipe or socket fail with EPIPE instead of ending the
  // process.
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    return Status::Error("sigaction(SIGPIPE): " + osErrorText(errno));
  }
  sigset_t set = waitedSignals();
  // pthread_sigmask returns its error number instead of setting errno.
  int err = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (err != 0) return Status::Error("pthread_sigmask: " + osErrorText(err));
  return Status::Ok();
}

void handleHangup() {
  LogFiles& files = logFiles();
  if (files.empty()) return;  // standard error: nothing to reopen
  Status st = files.reopen();
  if (st.ok()) {
    logLine("Reopened the log file on SIGHUP");
  } else {
    logf("Could not reopen the log file on SIGHUP: %s", st.message().c_str());
  }
}

bool terminationSignalPending() {
  sigset_t pending;
  // If the pending set cannot be read, the answer is false.
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

int waitForTerminationSignal() {
  sigset_t set = waitedSignals();
  for (;;) {
    int sig = 0;
    // A failed sigwait simply waits again.
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      handleHangup();
      continue;
    }
    return sig;
  }
}

int waitForTerminationSignalFor(std::chrono::nanoseconds timeout) {
  sigset_t set = waitedSignals();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The remaining time is recomputed on each pass, so a SIGHUP handled midway does not extend
    // the overall deadline.
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return 0;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    // Splits the remainder for timespec: 1.5 s becomes {1, 500000000}.
    timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((left - secs).count())};
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGHUP) {
      handleHangup();
      continue;
    }
    if (sig > 0) return sig;
    // On EAGAIN (the time ran out) or EINTR the loop goes round again, and the deadline check
    // above returns 0. Any other error returns 0 at once.
    if (errno != EINTR && errno != EAGAIN) return 0;
  }
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      // Signals not listed are all named "signal".
      return "signal";
  }
}

}  // namespace ombrexa
