#include "daemon/os_error.h"

#include <cctype>
#include <cstring>

namespace ombrexa {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in `buf`.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string pathError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + errnoText(err);
}

}  // namespace ombrexa
