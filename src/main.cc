// The daemon's process entry: command line, PID check, profiles, log file, crash
// guard, start of the daemon object, and the stop on SIGINT or SIGTERM.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/crash_guard.h"
#include "core/log.h"
#include "core/os_error.h"
#include "daemon/apm.h"
#include "daemon/command_line.h"
#include "daemon/crash_guard.h"
#include "daemon/notify.h"
#include "daemon/pid_file.h"
#include "daemon/profiling.h"
#include "daemon/signals.h"
#include "status/status_address.h"

namespace {

using namespace ombrexa;

// Logs `msg` and ends the process with exit status 1.
[[noreturn]] void fatal(const std::string& msg) {
  logLine(msg);
  std::fflush(stdout);
  _exit(1);
}

// Ends the process with `status` without running static destructors, which
// tasks that are still alive may be using.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and only
  // the wait below takes these signals.
  if (Status s = blockTerminationSignals(); !s.ok()) fatal(s.message());

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Result<CommandLine> parsed = parseCommandLine(args, argc > 0 ? argv[0] : "ombrexa-daemon");
  if (!parsed.ok()) {
    std::fputs(parsed.message().c_str(), stderr);
    finish(2);
  }
  CommandLine& cl = *parsed;

  if (!cl.config.PIDFile.empty()) {
    Result<bool> running = IsRunning(cl.config.PIDFile);
    if (!running.ok()) {
      fatal(stringPrintf("Failed to check whether daemon is already running: %s\n",
                         running.message().c_str()));
    }
    if (*running) fatal("An instance of Ombrexa Daemon is already running, aborting.");
  }

  if (!cl.cpuProfile.empty()) {
    if (Status s = startCpuProfile(cl.cpuProfile); !s.ok()) fatal(s.message());
  }

  if (!cl.config.LogFile.empty()) {
    int fd = ::open(cl.config.LogFile.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      fatal("error opening file: " + pathError("open", cl.config.LogFile, errno));
    }
    stdLog().setFd(fd);  // open for the life of the process
    logFiles().add(cl.config.LogFile, fd);  // reopened on SIGHUP
  }

  installCrashGuard();
  runGuarded("daemon", [&] {
    if (cl.version) {
      std::fputs(versionText(cl.config.Debug).c_str(), stdout);
      stopCpuProfile();
      finish(0);
    }

    // The opt-in status endpoint serves this host only.
    std::optional<StatusAddress> statusAddress;
    if (!cl.statusAddr.empty()) {
      Result<StatusAddress> a = parseStatusAddress(cl.statusAddr);
      if (!a.ok()) fatal("Invalid -status address: " + a.message());
      statusAddress = *a;
    }
    // systemd (Type=notify) learns when the daemon is ready and when it stops;
    // without NOTIFY_SOCKET these do nothing.
    (void)systemdNotifier().notify("STATUS=Starting: waiting for the backend's key-hash answer");

    logf("Starting up daemon (version %s)", kDaemonVersion);
    logf("Sending to %s\n", cl.config.ProfilerAddr.c_str());

    APM& daemon = NewAPM(cl.config);
    daemon.setStatusAddress(statusAddress);
    if (daemon.Run()) {
      (void)systemdNotifier().notify("READY=1\nSTATUS=Collecting");
      int sig = waitForTerminationSignal();
      logf("Caught signal %s: shutting down.", signalName(sig));
      (void)systemdNotifier().notify("STOPPING=1\nSTATUS=Stopping: sending the last report");
      daemon.Shutdown(true);
    } else {
      // Stopped while start-up waited for the backend: nothing runs and
      // nothing was collected; only the PID file goes.
      (void)systemdNotifier().notify("STOPPING=1");
      daemon.Shutdown(false);
    }

    if (!cl.memProfile.empty()) {
      if (Status s = writeHeapProfile(cl.memProfile); !s.ok()) fatal(s.message());
    }
    stopCpuProfile();
    finish(0);
  });
  return 0;
}
