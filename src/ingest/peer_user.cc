/*
 * Reads the credentials of a Unix socket peer and turns them into the FileReader that errors carry
 * when they name files. unixPeerOf takes uid and gid from SO_PEERCRED. fileReaderFor gives TCP
 * peers world-readable access only, and gives Unix peers their uid and gid plus, unless uid is 0,
 * the groups from groupsOf. groupsOf serves lookups from a mutex-guarded cache keyed by uid and
 * gid and calls lookUpGroups on a miss.
 */
#include "ingest/peer_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace ombrexa {

namespace {

// Most groups taken of one user: more than any real account has.
constexpr int kMaxPeerGroups = 1024;

// The primary gid is always in the result, and it is all that is returned when the user entry or
// the group list cannot be read. getgrouplist reports the needed count in n when 64 slots are too
// few; that size is retried once if it lies in 1 to 1024. The list is sorted and deduplicated
// because getgrouplist also returns gid.
std::vector<uint32_t> lookUpGroups(uid_t uid, gid_t gid) {
  std::vector<uint32_t> out{static_cast<uint32_t>(gid)};
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw;
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return out;
  }
  std::vector<gid_t> groups(64);
  int n = static_cast<int>(groups.size());
  if (::getgrouplist(found->pw_name, gid, groups.data(), &n) < 0) {
    if (n <= 0 || n > kMaxPeerGroups) return out;
    groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(found->pw_name, gid, groups.data(), &n) < 0) return out;
  }
  groups.resize(static_cast<size_t>(n));
  for (gid_t g : groups) out.push_back(static_cast<uint32_t>(g));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

struct CachedGroups {
  std::vector<uint32_t> groups;
  std::chrono::steady_clock::time_point expires;
};

std::mutex cacheMutex;
std::map<std::pair<uid_t, gid_t>, CachedGroups>& cache() {
  // Allocated and never freed, so it is not destroyed at exit.
  static auto* c = new std::map<std::pair<uid_t, gid_t>, CachedGroups>();
  return *c;
}

std::vector<uint32_t> groupsOf(uid_t uid, gid_t gid) {
  auto now = std::chrono::steady_clock::now();
  auto key = std::make_pair(uid, gid);
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    auto it = cache().find(key);
    // An expired entry is not erased here; the lookup below overwrites it.
    if (it != cache().end() && it->second.expires > now) return it->second.groups;
  }
  // Looked up outside the lock: it may ask a directory service.
  std::vector<uint32_t> groups = lookUpGroups(uid, gid);
  std::lock_guard<std::mutex> lock(cacheMutex);
  // Clearing everything at the limit bounds memory. Two threads missing the same key both look it
  // up, and the last store wins.
  if (cache().size() >= kPeerGroupCacheEntries) cache().clear();
  cache()[key] = CachedGroups{groups, now + kPeerGroupCacheTtl};
  return groups;
}

}  // namespace

ConnectionPeer unixPeerOf(int fd) {
  ConnectionPeer peer;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
    peer.unixPeer = true;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
  }
  return peer;
}

FileReader fileReaderFor(const ConnectionPeer& peer) {
  FileReader reader;
  if (!peer.unixPeer) {
    reader.kind = FileReader::Kind::kWorldOnly;
    return reader;
  }
  reader.kind = FileReader::Kind::kUser;
  reader.uid = peer.uid;
  reader.gid = peer.gid;
  if (peer.uid != 0) reader.groups = groupsOf(peer.uid, peer.gid);
  return reader;
}

}  // namespace ombrexa
