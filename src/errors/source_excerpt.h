// Source excerpts for error stack frames: a few lines of a local PHP file around
// a line, with quoted strings masked. The file name comes from client data, so
// only regular files are read, opening never blocks, the bytes scanned are
// bounded, and a file is read only when the client could read it itself (its
// FileReader): the file's owner, group and mode, and search rights on every
// directory above it, are checked on the opened file. Safe from any thread
// (no shared state besides a compiled pattern; counts excerptsDenied).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "core/records.h"

namespace ombrexa {

// Lines kept on each side of the error's line.
inline constexpr int kErrorCodeContextLines = 5;

// Longest source line read, its line feed included; a longer line ends the
// reading as if the file ended there (PHP sources rarely have longer lines,
// and it bounds the memory one line can take).
inline constexpr size_t kMaxSourceLineBytes = 65536;

// Most bytes scanned in one file before giving up as if the file ended there:
// an excerpt is read on the monitor loop for every frame, so a huge file (or a
// huge line number) must not stall it.
inline constexpr size_t kMaxSourceScanBytes = 4 * 1024 * 1024;

// The excerpt of `count` lines on each side of `line` in `file`, lines joined by
// a line feed (near the start of the file each kept line is preceded by one).
// Empty when the file is missing, unreadable or not a regular file, when `file`
// is empty or `line` is 0, when the window lies past the end of the file, or
// when a line of the window holds a heredoc start or an unbalanced quote.
std::string getErrorTraceCode(const std::string& file, int64_t line, int count);

// Bytes all excerpts of one error may scan together: a client can name the same
// large file in thousands of frames, each read on the monitor loop.
inline constexpr size_t kMaxErrorSourceScanBytes = 16 * 1024 * 1024;

// As above, scanning at most `budget` bytes (besides the per-file limit) and
// taking the bytes read off it; once it is spent, further reading stops as if
// the file ended there. The file is read only when `reader` may read it (see
// mayRead); otherwise the excerpt is empty and excerptsDenied counts it.
std::string getErrorTraceCode(const std::string& file, int64_t line, int count, size_t& budget,
                              const FileReader& reader = FileReader{});

// Whether `reader` has the permission bits `want` (the read bits S_IRUSR...
// or the search bits S_IXUSR..., given as the owner's bit) on a file with the
// owner, group and mode of `st`, as the kernel decides it for an
// unprivileged user: owner class, else group class (primary or supplementary
// group), else other. uid 0 may do anything; kWorldOnly needs the other bit.
bool mayAccess(const struct stat& st, const FileReader& reader, mode_t want);

}  // namespace ombrexa
