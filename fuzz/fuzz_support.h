// Shared set-up of the fuzz targets. Debug and development logging are turned
// on so that the log lines quoting client data are formatted too; the lines go
// to /dev/null. Single-threaded: libFuzzer and the replay driver call the
// targets from one thread, before and after which nothing else runs.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/app_config.h"
#include "core/config.h"
#include "core/log.h"

namespace ombrexa::fuzz {

inline void setUpOnce() {
  static const bool done = [] {
    conf.Debug = true;
    conf.DevMode = true;
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) stdLog().setFd(fd);
    return true;
  }();
  (void)done;
}

// Settings under which trace preparation rewrites the most: SQL and HTTP
// spans summarised, one service keeping path and query and one keeping the
// path, and span and stack cuts low enough for fuzz inputs to reach them.
inline ApplicationConfig detailedConfig() {
  ApplicationConfig c;
  c.NoSpanSqlHttp = false;
  c.NumMaxSpans = 50;
  c.MaxNumStacktraces = 3;
  c.Services.emplace();
  (*c.Services)["api.example.com"] = kServiceKeepPath | kServiceKeepQuery;
  (*c.Services)["example.org:8080"] = kServiceKeepPath;
  return c;
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace ombrexa::fuzz
