// The listeners' address texts: splitting host and port, the loopback rule for
// host metrics, and the resolution to endpoints (core/net_address.h tells a TCP
// "host:port" from a Unix socket path). Pure functions (resolution may ask the
// system's resolver); safe from any thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.h"

namespace ombrexa {

// Whether a TCP bind address keeps host metrics on: the text before the first
// colon is an IPv4 literal starting with 127 or the IPv6 literal ::1. A host
// name (also "localhost"), an empty host or a bracketed address are not.
bool isLoopbackBindAddress(std::string_view bindAddr);

struct HostPort {
  std::string host;  // without brackets; empty for the wildcard address
  uint16_t port = 0;
};

// Splits "host:port" / "[v6]:port" like Go's net.SplitHostPort; the port must
// be a decimal number up to 65535. Errors read "address <addr>: <why>".
Result<HostPort> splitHostPort(std::string_view addr);

// Resolves a "host:port" address for binding. An empty host is the wildcard
// address (IPv6 dual-stack when available, else IPv4); a host name takes its
// first IPv4 address, else its first address.
Result<boost::asio::ip::tcp::endpoint> resolveTcpBindAddress(std::string_view addr);
Result<boost::asio::ip::udp::endpoint> resolveUdpBindAddress(std::string_view addr);

}  // namespace ombrexa
