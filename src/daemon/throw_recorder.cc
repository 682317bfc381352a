// No standard C++ headers here: libstdc++ declares __cxa_throw with its own
// parameter types in them, and this file defines it.
#include "daemon/throw_recorder.h"

#include <dlfcn.h>
#include <execinfo.h>

namespace ombrexa {
namespace {

// Recent throws remembered per thread: a fault is usually the latest throw, but
// cleanup code may throw and catch its own exceptions while the fault unwinds.
constexpr int kThrowRecords = 4;

// Plain arrays: recording runs inside __cxa_throw and must neither allocate
// (the fault may be std::bad_alloc) nor throw.
thread_local ThrowRecord tRecords[kThrowRecords];
thread_local int tNextRecord = 0;
thread_local bool tRecording = false;
bool recordingOn = false;  // accessed with __atomic builtins

}  // namespace

void enableThrowRecording() { __atomic_store_n(&recordingOn, true, __ATOMIC_RELEASE); }

const ThrowRecord* findThrowRecord(const void* object) {
  if (object == nullptr) return nullptr;
  for (const ThrowRecord& r : tRecords) {
    if (r.object == object) return &r;
  }
  return nullptr;
}

}  // namespace ombrexa

// Every C++ throw goes through __cxa_throw. This definition in the executable
// takes precedence over libstdc++'s (also for throws inside libstdc++, which
// reach it through the dynamic linker): it records the stack and hands over to
// the real one.
extern "C" {
[[noreturn]] void __cxa_throw(void* thrownException, void* type, void (*destructor)(void*)) {
  using RealThrow = void (*)(void*, void*, void (*)(void*));
  static RealThrow realThrow = reinterpret_cast<RealThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (__atomic_load_n(&ombrexa::recordingOn, __ATOMIC_ACQUIRE) && !ombrexa::tRecording) {
    ombrexa::tRecording = true;
    ombrexa::ThrowRecord& r = ombrexa::tRecords[ombrexa::tNextRecord];
    ombrexa::tNextRecord = (ombrexa::tNextRecord + 1) % ombrexa::kThrowRecords;
    r.object = thrownException;
    r.depth = ::backtrace(r.frames, ombrexa::kMaxThrowFrames);
    ombrexa::tRecording = false;
  }
  realThrow(thrownException, type, destructor);
  __builtin_unreachable();
}
}
