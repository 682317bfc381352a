// Text helpers shared by the subsystems that clean client text (error
// normalisation, trace preparation). Pure functions, safe from any thread; the
// returned views point into the caller's text.
#pragma once

#include <string_view>

namespace ombrexa {

// Go's strings.TrimSpace: `s` without leading and trailing Unicode white space.
// Invalid UTF-8 is never white space, so it stays.
std::string_view trimSpace(std::string_view s);

}  // namespace ombrexa
