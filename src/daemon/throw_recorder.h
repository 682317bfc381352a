// Records the stack of every C++ throw on the throwing thread, so the crash
// guard can tell where a fault arose. The records are per thread; recording is
// switched on once at start-up and costs one backtrace() per throw.
#pragma once

namespace ombrexa {

// Frames kept per throw: deep enough to reach the task body from any library
// helper that throws.
inline constexpr int kMaxThrowFrames = 64;

struct ThrowRecord {
  void* object;  // the thrown object, as __cxa_throw received it
  int depth;     // valid entries of `frames`; frames[0] lies inside __cxa_throw
  void* frames[kMaxThrowFrames];
};

void enableThrowRecording();

// The record of the throw of `object` on the calling thread, or nullptr.
const ThrowRecord* findThrowRecord(const void* object);

}  // namespace ombrexa
