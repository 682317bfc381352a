/*
 * Builds the daemon's error texts for failed system calls and reads whole files with them.
 * osErrorText lowers the first letter of a strerror_r or Boost message, pathError puts the
 * operation and path in front, and readWholeFile calls read(2) in fixed chunks until end of file.
 */
#include "core/os_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace ombrexa {
namespace {

// Bytes read per read(2) call.
constexpr size_t kReadChunkBytes = 16384;

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string osErrorText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in `buf`.
  return lowerFirst(strerror_r(err, buf, sizeof buf));
}

std::string osErrorText(const boost::system::error_code& ec) { return lowerFirst(ec.message()); }

std::string pathError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + osErrorText(err);
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Status::Error(pathError("open", path, errno));
  std::string content;
  char buf[kReadChunkBytes];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because the close below may overwrite it.
      const int err = errno;
      ::close(fd);
      return Status::Error(pathError("read", path, err));
    }
    // Only a zero-byte read ends the loop; the file's reported size is never consulted.
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace ombrexa
