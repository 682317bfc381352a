// Normalisation and fingerprinting of errors before they are grouped: fills a
// missing source, parses PHP stack-trace text into frames, adds the error's own
// location, reads optional source excerpts and computes the fingerprint.
// Runs on the monitor loop's thread; works in place on a record the caller owns.
// The regular expressions are compiled once and are safe to share between threads.
#pragma once

#include <string>

#include "core/records.h"

namespace ombrexa {

// Normalises and fingerprints `e.Error` in place. `errorsCodeEnabled` is the
// application's ErrorsCodeEnabled: whether stack frames get source excerpts.
// (The excerpt of the error's own location is read regardless.) Excerpts are
// read only from files e.reader could read itself. All excerpts of
// one error together scan at most kMaxErrorSourceScanBytes; frames past that
// budget get no excerpt.
void processError(Error& e, bool errorsCodeEnabled);

// Replaces d.Trace by the frames parsed from d.stringTrace (absent when none
// parse) and empties d.stringTrace. With `getCode` each frame with a file and
// line gets a source excerpt; with `removeArguments` functions lose their
// argument text (everything from the first "(").
void parseTrace(ErrorData& d, bool getCode, bool removeArguments);

// Sets d.Fingerprint ("1_" + lowercase hex MD5) unless it is already set or the
// error has no frames. Memory exhaustion and time-outs each share one fingerprint.
void computeFingerprint(ErrorData& d);

// "1_" followed by the lowercase hexadecimal MD5 digest of `input`.
std::string fingerprintOf(const std::string& input);

}  // namespace ombrexa
