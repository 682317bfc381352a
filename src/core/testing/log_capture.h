// Test support, header-only and included only by *_test.cc files: a throw-away
// log file, and a capture that routes the standard log into one while it lives.
// A LogCapture is for one test at a time (it swaps the global log and conf
// flags); threads the test starts may log into it meanwhile.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"

namespace ombrexa {

// An anonymous temporary file to hand to a Logger; read back at any time.
class TempLogFile {
 public:
  TempLogFile() : file_(::tmpfile()) {}
  ~TempLogFile() { ::fclose(file_); }
  TempLogFile(const TempLogFile&) = delete;
  TempLogFile& operator=(const TempLogFile&) = delete;

  int fd() const { return ::fileno(file_); }

  // Everything written so far.
  std::string text() const {
    std::string all;
    char buf[4096];
    for (off_t off = 0;;) {
      const ssize_t n = ::pread(fd(), buf, sizeof buf, off);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return all;
  }

  // Every line written so far without its "YYYY/MM/DD HH:MM:SS " prefix.
  std::vector<std::string> lines() const {
    constexpr size_t kPrefixBytes = 20;
    const std::string all = text();
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(pos, end - pos);
      out.push_back(line.size() >= kPrefixBytes ? line.substr(kPrefixBytes) : line);
      pos = end + 1;
    }
    return out;
  }

  // Whether some line contains `part`.
  bool contains(const std::string& part) const {
    for (const std::string& l : lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  FILE* file_;
};

// Sends the standard log to a TempLogFile while it lives, with conf.Debug and
// conf.DevMode set as asked; restores all three afterwards.
class LogCapture : public TempLogFile {
 public:
  explicit LogCapture(bool debug = true, bool devMode = false)
      : oldFd_(stdLog().fd()), oldDebug_(conf.Debug), oldDev_(conf.DevMode) {
    stdLog().setFd(fd());
    conf.Debug = debug;
    conf.DevMode = devMode;
  }
  ~LogCapture() {
    stdLog().setFd(oldFd_);
    conf.Debug = oldDebug_;
    conf.DevMode = oldDev_;
  }

 private:
  int oldFd_;
  bool oldDebug_;
  bool oldDev_;
};

}  // namespace ombrexa
