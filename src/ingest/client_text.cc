/*
 * Cleans operation names and parses decimal integers. One helper computes the slice of an
 * operation name that is kept; the copying and the in-place forms both use it. The in-place form
 * erases and resizes within the existing buffer. The integer parser accepts only an optional sign
 * and digits, and checks the int64 range digit by digit.
 */
#include "ingest/client_text.h"

#include <limits>

namespace ombrexa {

namespace {

// The part of `operation` that cleanOperationName keeps.
std::string_view cleanedPart(std::string_view operation) {
  size_t q = operation.find('?');
  // q > 0 leaves a leading "?" alone; cutting before trimming turns "\0?q" into a lone NUL, which
  // the trim then removes.
  if (q != std::string_view::npos && q > 0) operation = operation.substr(0, q);
  size_t begin = 0;
  size_t end = operation.size();
  while (begin < end && operation[begin] == '\0') ++begin;
  while (end > begin && operation[end - 1] == '\0') --end;
  return operation.substr(begin, end - begin);
}

}  // namespace

std::string cleanOperationName(std::string_view operation) {
  return std::string(cleanedPart(operation));
}

void cleanOperationNameInPlace(std::string& operation) {
  const std::string_view kept = cleanedPart(operation);
  // kept points into operation, so its offset is the count of leading NULs; erase then resize stay
  // within the existing capacity.
  const size_t begin = static_cast<size_t>(kept.data() - operation.data());
  const size_t size = kept.size();
  if (begin > 0) operation.erase(0, begin);
  operation.resize(size);
}

std::optional<int64_t> parseDecimalInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum of int64 fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Guards value*10 - digit against going below kMin, so no step overflows.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // kMin can only be returned negative: "9223372036854775808" would overflow on negation and gives
  // nullopt.
  if (value == kMin) return std::nullopt;
  return -value;
}

}  // namespace ombrexa
