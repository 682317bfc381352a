/*
 * Writes timestamped log lines to a file descriptor and manages log files that can be reopened in
 * place. Each Logger method formats into one string and hands it to writeAll, which calls write(2)
 * until the whole line is out. LogFiles keeps path and descriptor pairs under a mutex. reopen()
 * opens each path again and moves the new file onto the old descriptor number, so code holding
 * that number needs no change. stdLog() and logFiles() return process-wide instances created on
 * first use.
 */
#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/config.h"
#include "core/os_error.h"
#include "core/self_metrics.h"

namespace ombrexa {
namespace {

// Loops because write(2) may accept only part of the buffer; on EINTR it retries the same bytes.
void writeAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EPIPE (SIGPIPE is ignored), ENOSPC, EAGAIN on a non-blocking stderr:
      // the rest of the line is lost, the daemon goes on.
      selfMetrics.logWriteFailures.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string datePrefix() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  // The format yields 20 characters: year/month/day hour:minute:second and a trailing space. This
  // matches the 20 bytes reserved in print().
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

}  // namespace

void Logger::print(std::string_view msg) const {
  std::string line;
  line.reserve(prefix_.size() + 20 + msg.size() + 1);
  line += prefix_;
  line += datePrefix();
  line += msg;
  // A message that already ends in a newline is not given a second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  writeAll(fd_, line);
}

void Logger::vprintf(const char* fmt, va_list args) const {
  char buf[1024];
  va_list copy;
  // vsnprintf consumes a va_list, so the first attempt uses a copy and keeps args for a possible
  // second pass.
  va_copy(copy, args);
  int n = vsnprintf(buf, sizeof buf, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  // n is the full length without the NUL. A 1500-byte message gives n = 1500 and overflows the
  // 1024-byte buffer, so it is formatted again into 1501 bytes and then trimmed to 1500.
  if (static_cast<size_t>(n) < sizeof buf) {
    print(std::string_view(buf, static_cast<size_t>(n)));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), fmt, args);
  big.resize(static_cast<size_t>(n));
  print(big);
}

void Logger::printf(const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
}

Logger& stdLog() {
  // Descriptor 2 is stderr. A function-local static is initialized once, even when the first calls
  // happen concurrently.
  static Logger logger(2, "");
  return logger;
}

Result<int> openLogFile(const std::string& path) {
  // O_APPEND puts every write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of exec'd children. 0644 applies only when the file is created and is reduced by the
  // umask.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Status::Error(pathError("open", path, errno));
  return fd;
}

void LogFiles::add(std::string path, int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(Entry{std::move(path), fd});
}

Status LogFiles::reopen() {
  std::lock_guard<std::mutex> lock(mutex_);
  Status first = Status::Ok();
  for (const Entry& e : entries_) {
    // A failed open leaves e.fd on the old file. The loop still tries the remaining entries and
    // returns only the first error.
    Result<int> fresh = openLogFile(e.path);
    Status st = fresh.status();
    if (fresh.ok()) {
      // Atomic for writers on e.fd: each write(2) goes to the old or the new file.
      if (::dup3(*fresh, e.fd, O_CLOEXEC) < 0) st = Status::Error(osErrorText(errno));
      ::close(*fresh);
    }
    if (!st.ok() && first.ok()) first = st;
  }
  return first;
}

bool LogFiles::empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.empty();
}

void LogFiles::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

LogFiles& logFiles() {
  static LogFiles files;
  return files;
}

void logf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  stdLog().vprintf(fmt, args);
  va_end(args);
}

void logLine(std::string_view msg) { stdLog().print(msg); }

void debugLogMsg(const char* fmt, ...) {
  // Checked before va_start, so nothing is formatted when debugging is off.
  if (!conf.Debug) return;
  va_list args;
  va_start(args, fmt);
  stdLog().vprintf(fmt, args);
  va_end(args);
}

std::string stringPrintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  // A null buffer with size 0 only measures the output. If n <= 0 (an error or empty output), an
  // empty string is returned.
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(out.data(), out.size(), fmt, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

// Quotes text for log output using C escapes. Other control bytes, DEL and each invalid byte
// become \xNN, so 0x1B gives \x1b and a stray 0xFF gives \xff. Valid multi-byte UTF-8 is copied as
// is.
std::string quoteString(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: copy a valid sequence, escape each invalid byte.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    bool valid = len > 0 && c <= 0xF4 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (valid && len == 3) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) valid = false;
    }
    if (valid && len == 4) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) valid = false;
    }
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
    }
  }
  out += '"';
  return out;
}

}  // namespace ombrexa
