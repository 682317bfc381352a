// Text helpers shared by the subsystems that clean client text (error
// normalisation, trace preparation) or read /proc files (host metrics, the
// status endpoint). Pure functions, safe from any thread; the
// returned views point into the caller's text.
#pragma once

#include <string_view>
#include <vector>

namespace ombrexa {

// Go's strings.TrimSpace: `s` without leading and trailing Unicode white space.
// Invalid UTF-8 is never white space, so it stays.
std::string_view trimSpace(std::string_view s);

// The blank- or tab-separated fields of `line`, as in /proc files.
std::vector<std::string_view> splitFields(std::string_view line);

}  // namespace ombrexa
