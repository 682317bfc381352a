// The address of the operator's status endpoint (`-status`): a loopback TCP
// "host:port" or a Unix socket path. The endpoint shows the daemon's counters
// and health to whoever can connect, so a TCP address must stay on this host.
// Pure functions; safe from any thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "core/status.h"

namespace ombrexa {

// sun_path holds 108 bytes including the terminating NUL.
inline constexpr size_t kMaxUnixSocketPathBytes = 107;

struct StatusAddress {
  bool isUnix = false;
  std::string path;                        // Unix socket path when isUnix
  boost::asio::ip::tcp::endpoint endpoint;  // loopback TCP endpoint otherwise
};

// Parses the option's text. A "host:port" (see isIpAddressAndPort) needs a
// loopback literal host ("127.0.0.1", any 127.x.y.z, "::1", "[::1]") or
// "localhost" (taken as 127.0.0.1, without asking a resolver); an empty host,
// any other address or a host name is refused. Anything else is a Unix socket
// path, which must be non-empty and fit in a socket address.
Result<StatusAddress> parseStatusAddress(std::string_view text);

}  // namespace ombrexa
