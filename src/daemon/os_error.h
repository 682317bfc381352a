// Error texts for failed system calls in the form the daemon logs them:
// "open /path: no such file or directory". Pure, safe from any thread.
#pragma once

#include <string>

namespace ombrexa {

// strerror(err) with its first letter in lower case.
std::string errnoText(int err);

// "<op> <path>: <errnoText(err)>".
std::string pathError(const std::string& op, const std::string& path, int err);

}  // namespace ombrexa
