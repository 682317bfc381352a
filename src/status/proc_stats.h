// Figures of the daemon's own process read from /proc: resident memory and
// the kernel's drop count of the daemon's UDP socket. Each call reads the
// files anew; safe from any thread. The parsers are pure, for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

namespace ombrexa {

// Resident set size in bytes (/proc/self/statm); nullopt when unreadable.
std::optional<uint64_t> residentMemoryBytes();

// Datagrams the kernel dropped on this process's UDP sockets bound to local
// `port` (receive buffer full, bad checksum), from the "drops" column of
// /proc/self/net/udp and udp6; nullopt when no such socket is found.
std::optional<uint64_t> udpReceiveDrops(uint16_t port);

// The second field of a statm text (resident pages); nullopt when malformed.
std::optional<uint64_t> parseStatmResidentPages(std::string_view statm);

// Sums the "drops" column of the lines of a /proc/net/udp{,6} text whose local
// port is `port` and whose inode is in `inodes`; nullopt when no line matches.
std::optional<uint64_t> sumUdpDrops(std::string_view table, uint16_t port,
                                    const std::set<uint64_t>& inodes);

// The inodes of the sockets this process holds (/proc/self/fd links
// "socket:[N]").
std::set<uint64_t> ownSocketInodes();

}  // namespace ombrexa
