// The standard log and the sender's log. Each call writes one whole line with a
// single write(2), so lines from different threads never interleave. Safe from
// any thread. Client text is passed as an argument, never as the format.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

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
