// Test helpers of the ingest tests: a capture of the standard log (debug and
// dev mode switched as asked, restored afterwards) and counter deltas. For the
// test's main thread; listener threads may log into the capture meanwhile.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/diagnostics.h"
#include "core/log.h"

namespace ombrexa {

class LogCapture {
 public:
  explicit LogCapture(bool debug = true, bool devMode = false)
      : oldFd_(stdLog().fd()), oldDebug_(conf.Debug), oldDev_(conf.DevMode) {
    file_ = tmpfile();
    stdLog().setFd(fileno(file_));
    conf.Debug = debug;
    conf.DevMode = devMode;
  }
  ~LogCapture() {
    stdLog().setFd(oldFd_);
    conf.Debug = oldDebug_;
    conf.DevMode = oldDev_;
    fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line logged so far, without its "YYYY/MM/DD HH:MM:SS " prefix.
  std::vector<std::string> lines() const {
    std::string all;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = pread(fileno(file_), buf, sizeof buf, off);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
      off += n;
    }
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(pos, end - pos);
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
      pos = end + 1;
    }
    return out;
  }

  // Whether some line contains `text`.
  bool contains(const std::string& text) const {
    for (const std::string& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  FILE* file_;
  int oldFd_;
  bool oldDebug_;
  bool oldDev_;
};

// The JSON error counters at one moment, to compare deltas.
struct JsonErrorCounts {
  uint32_t json = debugInfo.JsonErrors.load();
  uint32_t socket = debugInfo.JsonSocketErrors.load();
  uint32_t udp = debugInfo.JsonUdpErrors.load();
  uint32_t userProfiles = debugInfo.UserProfiles.load();

  JsonErrorCounts delta() const {
    JsonErrorCounts now;
    return {now.json - json, now.socket - socket, now.udp - udp, now.userProfiles - userProfiles};
  }
};

// Polls `done` every few milliseconds for at most `limit`; true once it holds.
template <typename Pred>
bool waitFor(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ombrexa
