/*
 * Holds the PID-file steps of start-up. IsRunning stats the file, reads it, parses the content
 * with parseProcessId and probes the ID with processExists. handlePID removes any old file and
 * calls writePID to record this process. parseProcessId accepts only the exact notations that its
 * prefix selects and reports errors in one fixed text format.
 */
#include "daemon/pid_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "core/log.h"
#include "core/os_error.h"

namespace ombrexa {
namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is at least every base used, so any other character fails the "d >= base" check whatever
  // the notation.
  return 99;
}

Status numberError(const std::string& text, const char* what) {
  return Status::Error("strconv.ParseInt: parsing " + quoteString(text) + ": " + what);
}

std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "d.pid" gives ".", "/d.pid" gives "/", and "/run/d.pid" gives "/run".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<int64_t> parseProcessId(const std::string& text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // Empty text, a bare sign and "0x" all end up here.
  if (s.empty()) return numberError(text, "invalid syntax");
  // Magnitude limit: 2^63 for a negative value, 2^63 - 1 otherwise.
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  uint64_t value = 0;
  bool overflow = false;
  for (char c : s) {
    int d = digitValue(c);
    if (d >= base) return numberError(text, "invalid syntax");
    if (!overflow) {
      // Tests value * base + d > limit without overflowing. Decimal, positive: the limit is
      // 9223372036854775807. A value of 922337203685477580 followed by digit 7 passes (the bound
      // is 922337203685477580), but followed by 8 it overflows (the bound is 922337203685477579).
      if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
        // The scan goes on after an overflow, so a bad character later still reports invalid
        // syntax rather than out of range.
        overflow = true;
      } else {
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      }
    }
  }
  if (overflow) return numberError(text, "value out of range");
  // For a magnitude of 2^63 the unsigned negation converts to INT64_MIN.
  if (negative) return static_cast<int64_t>(0 - value);
  return static_cast<int64_t>(value);
}

Result<bool> processExists(int64_t pid) {
  // The range check comes before the pid_t cast, so a large int64 cannot wrap into a valid or
  // special ID.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // EPERM means the process exists but this one may not signal it.
  if (errno == EPERM) return true;
  if (errno == ESRCH) return false;
  return Status::Error(
      stringPrintf("kill %lld: %s", static_cast<long long>(pid), osErrorText(errno).c_str()));
}

Result<bool> IsRunning(const std::string& pidFile) {
  struct stat st;
  // stat comes first so that an absent file can be told apart from one that exists but cannot be
  // read.
  if (::stat(pidFile.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Status::Error(pathError("stat", pidFile, errno));
  }
  Result<std::string> content = readWholeFile(pidFile);
  if (!content.ok()) return content.status();
  // The content is parsed untrimmed, so a trailing newline makes it an error rather than a number.
  Result<int64_t> pid = parseProcessId(*content);
  if (!pid.ok()) return pid.status();
  return processExists(*pid);
}

Status handlePID(const std::string& pidFile) {
  if (pidFile.empty()) return Status::Ok();
  struct stat st;
  // lstat, so a symbolic link at the path is itself removed and is not followed.
  if (::lstat(pidFile.c_str(), &st) == 0) {
    std::remove(pidFile.c_str());  // a failure shows up when the file is written
  } else if (errno != ENOENT) {
    return Status::Error(pathError("stat", pidFile, errno));
  }
  return writePID(pidFile);
}

Status writePID(const std::string& pidFile) {
  std::string dir = dirName(pidFile);
  struct stat st;
  // Stats the directory first so a missing directory fails with its own path in the message.
  if (::stat(dir.c_str(), &st) != 0) return Status::Error(pathError("stat", dir, errno));
  int fd = ::open(pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Status::Error(pathError("open", pidFile, errno));
  std::string text = std::to_string(static_cast<long long>(::getpid()));
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // Loops over partial writes and retries on EINTR until every byte is written.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return Status::Error(pathError("write", pidFile, err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // A close failure is reported because a write error can surface only at close.
  if (::close(fd) != 0) return Status::Error(pathError("close", pidFile, errno));
  return Status::Ok();
}

}  // namespace ombrexa
