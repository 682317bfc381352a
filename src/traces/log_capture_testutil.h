// Test helper: sends the standard log to a temporary file for the lifetime of the
// object and turns debug mode on; restores both afterwards. Single-threaded tests only.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"

namespace ombrexa {

class LogCapture {
 public:
  explicit LogCapture(bool devMode = false)
      : oldFd_(stdLog().fd()), oldDebug_(conf.Debug), oldDev_(conf.DevMode) {
    file_ = tmpfile();
    stdLog().setFd(fileno(file_));
    conf.Debug = true;
    conf.DevMode = devMode;
  }
  ~LogCapture() {
    stdLog().setFd(oldFd_);
    conf.Debug = oldDebug_;
    conf.DevMode = oldDev_;
    fclose(file_);
  }

  // Everything logged so far, each line without its date and time prefix.
  std::vector<std::string> lines() const {
    std::string all;
    char buf[4096];
    for (off_t off = 0;;) {
      const ssize_t n = pread(fileno(file_), buf, sizeof buf, off);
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
      // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
      pos = end + 1;
    }
    return out;
  }

 private:
  FILE* file_;
  int oldFd_;
  bool oldDebug_;
  bool oldDev_;
};

}  // namespace ombrexa
