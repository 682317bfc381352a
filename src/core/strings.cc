#include "core/strings.h"

#include "core/json_writer.h"

namespace ombrexa {
namespace {

// Longest UTF-8 encoding of one character.
constexpr size_t kMaxRuneBytes = 4;

// Unicode White_Space, as PHP texts may be pasted through anything.
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space character starting at s[i], 0 when there is none
// (an invalid sequence, overlong forms included, is no character).
size_t spaceAt(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t len = json_detail::utf8SequenceLength(p, s.size() - i);
  if (len == 0) return 0;
  char32_t c = len == 1 ? p[0] : p[0] & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (p[k] & 0x3F);
  return isUnicodeSpace(c) ? len : 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t len = spaceAt(s, begin);
    if (len == 0) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && end - start < kMaxRuneBytes &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (spaceAt(s, start) != end - start) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace ombrexa
