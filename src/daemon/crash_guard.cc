#include "daemon/crash_guard.h"

// Symbolise recorded stacks in-process with GCC's libbacktrace (file, line and
// inlined frames from the binary's debug information; no helper processes).
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <cxxabi.h>

#include <atomic>
#include <boost/stacktrace/frame.hpp>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <typeinfo>

#include "backend/sender.h"
#include "core/config.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "daemon/apm.h"
#include "daemon/throw_recorder.h"

namespace ombrexa {
namespace {

// The thrown object an exception_ptr refers to (libstdc++ keeps exactly that
// pointer as its only member), to match it with its recorded throw.
void* thrownObject(const std::exception_ptr& p) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&p), sizeof object);
  return object;
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::recursive_mutex& panicMutex() {
  static std::recursive_mutex m;
  return m;
}

// Sites already reported; guarded by panicMutex().
std::set<std::string>& panics() {
  static std::set<std::string> sites;
  return sites;
}

}  // namespace

FaultInfo describeFault(std::exception_ptr fault) {
  FaultInfo info;
  if (!fault) return info;
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    info.text = e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    info.text = "unknown exception of type " + (type ? demangle(type->name()) : std::string("?"));
  }
  const ThrowRecord* r = findThrowRecord(thrownObject(fault));
  if (r == nullptr) return info;
  // Frame 0 is the recorder inside __cxa_throw; the rest are return addresses,
  // so step back one byte to land on the call's line.
  bool haveProjectFrame = false;
  for (int i = 1, n = 0; i < r->depth; ++i, ++n) {
    boost::stacktrace::frame f(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(
        reinterpret_cast<uintptr_t>(r->frames[i]) - 1));
    std::string name = f.name();
    // AddressSanitizer's backtrace() adds a frame of its own, so the recorder
    // itself may come after frame 0: it is never the throwing frame.
    if (n == 0 && name == "__cxa_throw") {
      --n;
      continue;
    }
    std::string file = f.source_file();
    size_t line = f.source_line();
    info.stack += stringPrintf("%2d# %s", n, name.empty() ? "??" : name.c_str());
    if (!file.empty()) {
      info.stack += stringPrintf(" at %s:%zu", file.c_str(), line);
      // The throwing frame: the first with a source file outside the system
      // headers (those are the library's inlined helpers, not the fault).
      bool system = file.rfind("/usr/", 0) == 0;
      if (!haveProjectFrame && (info.file.empty() || !system)) {
        info.file = file;
        info.line = static_cast<int>(line);
        haveProjectFrame = !system;
      }
    }
    info.stack += '\n';
  }
  return info;
}

std::string rfc3339Local(Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  int64_t micros = (t - secs).count();
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm;
  localtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros > 0) {
    std::string frac = stringPrintf("%06lld", static_cast<long long>(micros));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  out += stringPrintf("%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  return out;
}

Result<std::string> marshalCrash(const Crash& crash) {
  std::string body;
  JsonWriter w(body);
  w.beginObject();
  w.key("time");
  w.string(rfc3339Local(crash.Time));
  w.key("msg");
  w.string(crash.Msg);
  w.key("apps");
  w.beginArray();
  for (const std::string& key : crash.Applications) w.string(key);
  w.endArray();
  w.key("server");
  w.string(crash.Server);
  w.key("file");
  w.string(crash.File);
  w.key("line");
  w.int64(crash.Line);
  w.endObject();
  if (!w.ok()) return w.status();
  return body;
}

void installCrashGuard() {
  enableThrowRecording();
  gCrashHandler.store(&reportCrash);
}

void reportCrash(const char* site) {
  std::exception_ptr fault = std::current_exception();
  // Held until the process ends: a second fault elsewhere waits here and never
  // reports; a fault of the last report's own guard on this thread re-enters.
  panicMutex().lock();
  if (panics().insert(site).second) {
    FaultInfo info = describeFault(fault);
    APM* daemon = apm();
    if (daemon != nullptr) daemon->Shutdown(std::string_view(site) != "submitAggregations");

    std::string msg = stringPrintf("Daemon panic in %s (%s:%d): %s: %s", site, info.file.c_str(),
                                   info.line, info.text.c_str(), info.stack.c_str());
    logLine(msg);

    Crash crash;
    crash.Time = UTCNow();
    crash.Msg = msg;
    if (daemon != nullptr) crash.Applications = *daemon->apiKeys();
    crash.Server = conf.Hostname;
    crash.File = info.file;
    crash.Line = info.line;
    Result<std::string> body = marshalCrash(crash);
    if (!body.ok()) {
      debugLogMsg("Could not marshal JSON %s", body.message().c_str());
    } else if (Sender* s = sender(); s == nullptr) {
      debugLogMsg("Could not submit crash %s", "no sender: the daemon had not started yet");
    } else {
      // The stop's deadline has passed or is near: the crash report gets a
      // short window of its own, so a hung backend cannot hold the end either.
      s->abandonAfter(std::chrono::steady_clock::now() + kCrashReportWindow);
      Result<std::string> answer =
          s->Send(*body, "/api/crash", HeaderMap{{"Content-Type", "application/json"}});
      if (!answer.ok()) debugLogMsg("Could not submit crash %s", answer.message().c_str());
    }
  }
  // Inside the guard's catch block the exception is still being handled, so the
  // default terminate handler prints it before aborting.
  std::terminate();
}

}  // namespace ombrexa
