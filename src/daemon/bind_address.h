// The stream listener's address: telling a TCP "host:port" from a Unix socket
// path (isIpAddressAndPort, shared with the listeners through core), and
// removing a socket file left by an earlier run. cleanupDeadSocket runs on the
// entry thread during start-up.
#pragma once

#include <string>

#include "core/net_address.h"
#include "core/status.h"

namespace ombrexa {

// For a Unix socket path (not isIpAddressAndPort): when something exists at the
// path, or its state cannot be read, it is removed; a failed removal is
// returned. A TCP address needs no clean-up.
Status cleanupDeadSocket(const std::string& bindAddr);

}  // namespace ombrexa
