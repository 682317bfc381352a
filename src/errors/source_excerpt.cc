#include "errors/source_excerpt.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <string_view>

#include "core/self_metrics.h"

namespace ombrexa {
namespace {

// A quoted string on one line. Latin-1 so that every byte is one character:
// quotes never occur inside multi-byte UTF-8 sequences, so this masks exactly
// what a UTF-8 reading would, and invalid UTF-8 cannot stop a match.
const RE2& quotedStringPattern() {
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(R"re("[^"]*"|'[^']*')re", opts);
  }();
  return *re;
}

constexpr std::string_view kQuotedStringMask = "\"...\"";
constexpr std::string_view kHeredocMarker = "<<<";

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Reads a file line by line: a line ends at a line feed (not part of it), a
// carriage return before it is dropped, the last line needs no line feed.
// A line that does not fit with its line feed into kMaxSourceLineBytes, or
// reaching kMaxSourceScanBytes, ends the reading as if the file ended there.
class LineReader {
 public:
  LineReader(int fd, size_t limit) : fd_(fd), limit_(limit) {}

  size_t bytesRead() const { return total_; }

  bool next(std::string& line) {
    for (;;) {
      size_t nl = buf_.find('\n', start_);
      if (nl != std::string::npos) {
        if (nl - start_ + 1 > kMaxSourceLineBytes) return false;
        take(nl, line);
        start_ = nl + 1;
        return true;
      }
      size_t pending = buf_.size() - start_;
      if (pending >= kMaxSourceLineBytes) return false;
      if (eof_) {
        if (pending == 0 || capped_) return false;
        take(buf_.size(), line);
        start_ = buf_.size();
        return true;
      }
      fill();
    }
  }

 private:
  void take(size_t end, std::string& line) {
    line.assign(buf_, start_, end - start_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }

  void fill() {
    buf_.erase(0, start_);
    start_ = 0;
    size_t room = limit_ - total_;
    if (room == 0) {
      eof_ = capped_ = true;
      return;
    }
    size_t want = std::min(kChunk, room);
    size_t old = buf_.size();
    buf_.resize(old + want);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + old, want);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // A read error ends the file like its end does.
      buf_.resize(old);
      eof_ = true;
      return;
    }
    buf_.resize(old + static_cast<size_t>(n));
    total_ += static_cast<size_t>(n);
  }

  static constexpr size_t kChunk = 64 * 1024;
  int fd_;
  size_t limit_;
  std::string buf_;
  size_t start_ = 0;
  size_t total_ = 0;
  bool eof_ = false;
  bool capped_ = false;
};

int64_t saturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b)
    return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b)
    return std::numeric_limits<int64_t>::min();
  return a + b;
}

}  // namespace

std::string getErrorTraceCode(const std::string& file, int64_t line, int count) {
  size_t budget = kMaxSourceScanBytes;
  return getErrorTraceCode(file, line, count, budget);
}

bool mayAccess(const struct stat& st, const FileReader& reader, mode_t want) {
  // `want` is the owner's bit; the group's and other's are 3 and 6 bits lower.
  switch (reader.kind) {
    case FileReader::Kind::kDaemon:
      return true;
    case FileReader::Kind::kWorldOnly:
      return (st.st_mode & (want >> 6)) != 0;
    case FileReader::Kind::kUser:
      break;
  }
  if (reader.uid == 0) return true;
  if (st.st_uid == reader.uid) return (st.st_mode & want) != 0;
  if (st.st_gid == reader.gid ||
      std::binary_search(reader.groups.begin(), reader.groups.end(), st.st_gid)) {
    return (st.st_mode & (want >> 3)) != 0;
  }
  return (st.st_mode & (want >> 6)) != 0;
}

namespace {

// Whether `reader` may read the file open on `fd` (whose stat is `st`): read
// rights on the file, and search rights on every directory of its resolved
// path, so that a world-readable file inside a private directory stays
// private. The path comes from the open descriptor, so symbolic links in the
// name the client gave are judged by what they lead to.
bool readerMayOpen(int fd, const struct stat& st, const FileReader& reader) {
  if (reader.kind == FileReader::Kind::kDaemon) return true;
  if (!mayAccess(st, reader, S_IRUSR)) return false;
  if (reader.kind == FileReader::Kind::kUser && reader.uid == 0) return true;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string path(4096, '\0');
  ssize_t n = ::readlink(link, path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size() || path[0] != '/') return false;
  path.resize(static_cast<size_t>(n));
  // Every directory from the root down to the file's own.
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    struct stat ds;
    if (::stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) return false;
    if (!mayAccess(ds, reader, S_IXUSR)) return false;
  }
  return true;
}

}  // namespace

std::string getErrorTraceCode(const std::string& file, int64_t line, int count, size_t& budget,
                              const FileReader& client) {
  if (file.empty() || line == 0) return "";
  // A name with a NUL byte names no file.
  if (file.find('\0') != std::string::npos) return "";

  // The name comes from a client: read regular files only. A FIFO would block
  // the monitor loop, opening a device may have side effects, a directory has
  // no lines. Check before opening, and again on the open descriptor in case
  // the name was swapped in between.
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "";
  FdCloser closer(fd);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // Only what the client could have read itself.
  if (!readerMayOpen(fd, st, client)) {
    selfMetrics.excerptsDenied.fetch_add(1, std::memory_order_relaxed);
    return "";
  }

  const int64_t first = saturatingAdd(line, -static_cast<int64_t>(count));
  const int64_t last = saturatingAdd(line, count);

  LineReader reader(fd, std::min(kMaxSourceScanBytes, budget));
  // Whatever way the reading ends, its bytes are taken off the budget.
  struct Charge {
    LineReader& reader;
    size_t& budget;
    ~Charge() { budget -= reader.bytesRead(); }
  } charge{reader, budget};

  std::string text;
  std::string excerpt;
  // Lines after the window cannot change the excerpt, so reading stops there.
  for (int64_t n = 1; n <= last && reader.next(text); ++n) {
    if (n < first) continue;
    if (n != first) excerpt.push_back('\n');
    RE2::GlobalReplace(&text, quotedStringPattern(), kQuotedStringMask);
    // A heredoc or a string spanning lines cannot be masked line by line: drop
    // the whole excerpt rather than show unmasked text.
    if (text.find(kHeredocMarker) != std::string::npos) return "";
    size_t doubles = 0, singles = 0;
    for (char c : text) {
      if (c == '"') ++doubles;
      if (c == '\'') ++singles;
    }
    if (doubles % 2 != 0 || singles % 2 != 0) return "";
    excerpt += text;
  }
  return excerpt;
}

}  // namespace ombrexa
