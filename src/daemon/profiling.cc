#include "daemon/profiling.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/os_error.h"

namespace ombrexa {
namespace {

bool cpuProfileRunning = false;

}  // namespace

Status startCpuProfile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Status::Error(pathError("open", path, errno));
  ::close(fd);
  if (ProfilerStart(path.c_str()) == 0) {
    return Status::Error("could not start cpu profiler: cpu profiling already in use");
  }
  cpuProfileRunning = true;
  return Status::Ok();
}

void stopCpuProfile() {
  if (!cpuProfileRunning) return;
  ProfilerStop();  // flushes and closes the profile file
  cpuProfileRunning = false;
}

Status writeHeapProfile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "we");
  if (f == nullptr) {
    return Status::Error("could not create memory profile: " + pathError("open", path, errno));
  }
  // The allocator's equivalent of a collection: give freed memory back first,
  // so the snapshot shows what is really held.
  malloc_trim(0);
  errno = 0;
  int rc = malloc_info(0, f);
  int writeErr = rc != 0 ? (errno != 0 ? errno : EIO) : 0;
  if (std::fflush(f) != 0 && writeErr == 0) writeErr = errno;
  if (std::fclose(f) != 0 && writeErr == 0) writeErr = errno;
  if (writeErr != 0) {
    return Status::Error("could not write memory profile: " + pathError("write", path, writeErr));
  }
  return Status::Ok();
}

}  // namespace ombrexa
