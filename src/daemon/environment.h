// Validation of the environment name reported with every report and trace.
// Pure function, safe from any thread.
#pragma once

#include <string>

#include "core/status.h"

namespace ombrexa {

inline constexpr const char* kInvalidEnvironmentError =
    "Environment is invalid, please provide an environment name that starts with a letter, and "
    "may possibly contain letters, digits, -, . or _";

// Keeps only ASCII letters, digits, "-", "." and "_". Nothing left gives
// "production"; what is left must start with a letter, else the error above.
Result<std::string> validateEnvironment(const std::string& env);

}  // namespace ombrexa
