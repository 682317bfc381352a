// The PID file protocol: the start-up check for a live sibling daemon, writing
// the own process ID, and parsing a recorded ID. Called on the entry thread
// during start-up (and the removal at stop); no shared state of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "core/status.h"

namespace ombrexa {

// Parses the whole of `text`, untrimmed, as a signed 64-bit integer: an optional
// "+" or "-", then "0x"/"0X" and hexadecimal digits, or a leading "0" and octal
// digits, or decimal digits. Anything else (blanks, a trailing newline, digit
// separators, other prefixes) fails with a text in the form of
// `strconv.ParseInt: parsing "<text>": invalid syntax` (or "value out of range").
Result<int64_t> parseProcessId(const std::string& text);

// Whether a process with this ID exists (whatever program it runs): kill(pid, 0)
// succeeding or failing with EPERM means yes, ESRCH means no; any other failure
// is an error. An ID that no process can have (0, negative, beyond pid_t) is no:
// kill() would read those as process groups or "every process".
Result<bool> processExists(int64_t pid);

// True when the file at `pidFile` names a live process. No file: false. A file
// that cannot be looked at or read, or whose content is not a number: error.
Result<bool> IsRunning(const std::string& pidFile);

// Replaces the PID file: nothing for an empty path; an existing file is removed
// (a failed removal is ignored); a failure to look at the path other than its
// absence is returned; then writePID.
Status handlePID(const std::string& pidFile);

// Writes the own process ID in decimal, no newline, mode 0644 (umask applies),
// creating or truncating the file. Fails when the directory part is missing.
Status writePID(const std::string& pidFile);

}  // namespace ombrexa
