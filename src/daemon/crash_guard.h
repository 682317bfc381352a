// The crash reporter behind the task guards of core/crash_guard.h (runGuarded):
// the first fault at each site stops the daemon in order, is logged and sent to
// the backend as a crash report, then the process ends abnormally. Any thread may
// fault; captures are serialised by a re-entrant process-wide lock, so a guard
// that faults inside another capture on the same thread does not wait for ever.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "core/crash_guard.h"
#include "core/status.h"
#include "core/time.h"

namespace ombrexa {

// The crash report goes after the stop (whose requests had their own window):
// it may take this long, so the end of a faulting daemon stays bounded too.
inline constexpr std::chrono::seconds kCrashReportWindow{3};

// Installs reportCrash as the crash handler of runGuarded and turns on the
// recording of the stack at every throw (file, line and stack text of a
// fault). Call once on the entry thread before any task starts.
void installCrashGuard();

// The crash handler; call it inside the catch block of a guard (it reads
// std::current_exception()). Under the re-entrant lock: the first fault of `site` shuts
// the daemon down (apm()->Shutdown(site != "submitAggregations")), logs
// "Daemon panic in %s (%s:%d): %s: %s" and posts a Crash to "/api/crash"; then,
// new site or not, the process ends through std::terminate (abort), which also
// prints the fault to standard error.
[[noreturn]] void reportCrash(const char* site);

// The crash report.
struct Crash {
  ombrexa::Time Time;                     // "time": local RFC 3339
  std::string Msg;                        // "msg"
  std::vector<std::string> Applications;  // "apps"
  std::string Server;                     // "server"
  std::string File;                       // "file"
  int64_t Line = 0;                       // "line"
};

// {"time":..,"msg":..,"apps":[..],"server":..,"file":..,"line":..}
Result<std::string> marshalCrash(const Crash& crash);

// RFC 3339 in the host's local zone with fractional seconds, trailing zeros
// dropped: "2024-05-01T12:03:04.5+02:00", "2024-05-01T10:03:04Z" in UTC.
std::string rfc3339Local(Time t);

// What is known about a fault: its text (what() or the type name), the source
// file and line of the throwing frame, and the stack at the throw as text
// (recorded on the throwing thread once installCrashGuard ran). File "", line
// 0 and no stack when the throw was not recorded or has no debug information.
struct FaultInfo {
  std::string text;
  std::string file;
  int line = 0;
  std::string stack;
};
FaultInfo describeFault(std::exception_ptr fault);

}  // namespace ombrexa
