// Who is at the other end of a stream-socket connection, and on whose behalf
// the daemon may read files that its messages name (source excerpts of
// errors). The accept thread takes a Unix socket peer's credentials
// (SO_PEERCRED) with the connection; the supplementary groups of its user
// are looked up only when a message yields an error. Safe from any thread:
// the group cache is behind a mutex.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

#include "core/records.h"

namespace ombrexa {

struct ConnectionPeer {
  bool unixPeer = false;  // false: a TCP client (or credentials unavailable)
  uid_t uid = 0;
  gid_t gid = 0;
};

// Users whose group lists are kept between lookups. A host runs PHP under a
// handful of users; past this many the cache starts over, so a flood of
// users costs lookups, never memory.
inline constexpr size_t kPeerGroupCacheEntries = 64;
// How long a looked-up group list is trusted: group changes take effect for
// excerpts within this time, and lookups (which may ask a directory service)
// stay rare.
inline constexpr std::chrono::seconds kPeerGroupCacheTtl{60};

// The credentials of the Unix socket peer on `fd`; unixPeer false when they
// cannot be read.
ConnectionPeer unixPeerOf(int fd);

// The FileReader for errors from `peer`: the peer's user with its primary
// and supplementary groups (getgrouplist; a uid without a user entry keeps
// only its primary group), or world-readable files only for a TCP client.
FileReader fileReaderFor(const ConnectionPeer& peer);

}  // namespace ombrexa
