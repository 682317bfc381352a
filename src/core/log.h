// The standard log and the sender's log. Each call writes one whole line with a
// single write(2), so lines from different threads never interleave. Safe from
// any thread. Client text is passed as an argument, never as the format. A line
// that cannot be written (a pipe whose reader is gone, a full disk) is dropped
// and counted in selfMetrics.logWriteFailures; logging never fails its caller.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace ombrexa {

class Logger {
 public:
  // Lines go to `fd`, each starting with `prefix` and then "YYYY/MM/DD HH:MM:SS ".
  explicit Logger(int fd = 2, std::string prefix = "") : fd_(fd), prefix_(std::move(prefix)) {}

  void setFd(int fd) { fd_ = fd; }
  int fd() const { return fd_; }

  // Writes `msg` as one line; a newline is added when it lacks one.
  void print(std::string_view msg) const;
  void printf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void vprintf(const char* fmt, va_list args) const;

 private:
  int fd_;
  std::string prefix_;
};

// The standard log: standard error until the entry opens the log file.
Logger& stdLog();

// Opens a log file as every log of the daemon does: read and write, append,
// created with mode 0644 when missing (the umask applies), close-on-exec.
Result<int> openLogFile(const std::string& path);

// The log files that SIGHUP reopens, for rename-and-HUP rotation (logrotate's
// default): each entry is a path and the descriptor its Loggers write to.
// Reopening opens the path anew and puts the new file in place of the old one
// under the same descriptor number (dup3), so every Logger and every copy of
// one (the sender keeps its own) writes to the new file from its next line on,
// without any change to the Loggers themselves; a line being written at that
// moment lands whole in one file or the other. Safe from any thread; in the
// daemon the entry thread adds (at start-up) and reopens (on SIGHUP).
class LogFiles {
 public:
  void add(std::string path, int fd);
  // Reopens every file; one that cannot be opened keeps its old file and its
  // error is returned (the first one). Nothing registered: nothing happens.
  Status reopen();
  bool empty() const;
  void clear();

 private:
  struct Entry {
    std::string path;
    int fd;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
};

// The daemon-wide set: the entry adds the standard log's file, start-up the
// sender's second descriptor on the same file.
LogFiles& logFiles();

// Shorthands for stdLog().printf / print.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logLine(std::string_view msg);

// Writes the line only when conf.Debug is set; no formatting happens otherwise.
void debugLogMsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Go-style %q: a double-quoted string with backslash escapes for quotes,
// backslashes and non-printable characters; invalid UTF-8 bytes as \xNN.
std::string quoteString(std::string_view s);

// printf into a std::string.
std::string stringPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "true" / "false", for the %t verb.
inline const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace ombrexa
