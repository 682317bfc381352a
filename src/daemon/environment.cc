/*
 * Keeps only ASCII letters, digits, "-", "." and "_": "my env!" becomes "myenv".
 */
#include "daemon/environment.h"

namespace ombrexa {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isKept(char c) {
  return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

Result<std::string> validateEnvironment(const std::string& env) {
  std::string kept;
  kept.reserve(env.size());
  for (char c : env) {
    if (isKept(c)) kept += c;
  }
  // Nothing kept gives "production"; "9-x" fails, since a letter must come first.
  if (kept.empty()) return std::string("production");
  if (!isAsciiLetter(kept[0])) return Status::Error(kInvalidEnvironmentError);
  return kept;
}

}  // namespace ombrexa
