// Rules for text fields the PHP Client sends: the cleaning of operation names
// (used by the UDP and the stream-socket protocols alike) and the decimal
// integers found in span annotations ("mem"). Pure functions, safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrexa {

// Cuts the query part of a URL-like name ("/cart?id=7" -> "/cart"; a "?" as
// the very first character cuts nothing), then removes NUL bytes from both
// ends (NULs inside the name stay).
std::string cleanOperationName(std::string_view operation);
// The same on `operation` itself, keeping its memory (nothing is allocated).
void cleanOperationNameInPlace(std::string& operation);

// A decimal integer: an optional "+" or "-" and at least one digit, nothing
// else (no blanks, no unit), within the range of int64. Anything else gives
// nullopt.
std::optional<int64_t> parseDecimalInteger(std::string_view text);

}  // namespace ombrexa
