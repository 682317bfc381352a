// Test helper: sends the standard log to a temporary file while it lives and sets
// debug mode as asked; restores both afterwards. Single-threaded tests only.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"

namespace ombrexa {

class AggregateLogCapture {
 public:
  explicit AggregateLogCapture(bool debug = true) : oldFd_(stdLog().fd()), oldDebug_(conf.Debug) {
    file_ = tmpfile();
    stdLog().setFd(fileno(file_));
    conf.Debug = debug;
  }
  ~AggregateLogCapture() {
    stdLog().setFd(oldFd_);
    conf.Debug = oldDebug_;
    fclose(file_);
  }
  AggregateLogCapture(const AggregateLogCapture&) = delete;
  AggregateLogCapture& operator=(const AggregateLogCapture&) = delete;

  // Every line logged so far without its "YYYY/MM/DD HH:MM:SS " prefix.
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

 private:
  FILE* file_;
  int oldFd_;
  bool oldDebug_;
};

}  // namespace ombrexa
