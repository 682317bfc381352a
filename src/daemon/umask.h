// The process-wide file-creation mask. Header-only so the ingest layer can use
// it around the creation of the Unix socket. The mask is process-wide: change it
// only while no other thread creates files (start-up, before tasks start).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace ombrexa {

// Sets the file-creation mask to `mask` and returns the previous one.
inline int Umask(int mask) { return static_cast<int>(::umask(static_cast<mode_t>(mask))); }

}  // namespace ombrexa
