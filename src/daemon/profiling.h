// Diagnostics of the daemon itself for the `cpuprofile` and `memprofile`
// options: a gperftools CPU profile and a glibc heap snapshot (malloc_info XML).
// Entry thread only.
#pragma once

#include <string>

#include "core/status.h"

namespace ombrexa {

// Creates (truncates) `path` and starts the CPU profiler on it. Fails with the
// file error text alone, or "could not start cpu profiler: " + reason.
Status startCpuProfile(const std::string& path);

// Stops the profiler and writes the profile out; nothing when none runs.
void stopCpuProfile();

// Trims the heap and writes a snapshot of it to `path`. Fails with
// "could not create memory profile: " + reason or
// "could not write memory profile: " + reason.
Status writeHeapProfile(const std::string& path);

}  // namespace ombrexa
