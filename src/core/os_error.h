// Error texts of failed system calls in the form the daemon logs and returns
// them ("open /path: no such file or directory"), and whole-file reads that fail
// with such a text. Safe from any thread.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

#include "core/status.h"

namespace ombrexa {

// strerror(err) with its first letter in lower case: "no such file or directory".
std::string osErrorText(int err);
// A Boost system error's message, first letter in lower case ("address already in use").
std::string osErrorText(const boost::system::error_code& ec);

// "<op> <path>: <osErrorText(err)>".
std::string pathError(const std::string& op, const std::string& path, int err);

// The whole content of a file, read to its end (works for /proc files whose size
// shows as 0). Fails with pathError("open" or "read", path, errno).
Result<std::string> readWholeFile(const std::string& path);

}  // namespace ombrexa
