// The stream listener's address: telling a TCP "host:port" from a Unix socket
// path, and removing a socket file left by an earlier run. isIpAddressAndPort is
// header-only and pure, so the ingest layer may include it without linking the
// daemon library; cleanupDeadSocket runs on the entry thread during start-up.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"

namespace ombrexa {

// True when `s` contains a colon and the text after its last colon is a decimal
// integer with an optional sign ("127.0.0.1:8135", ":8135", "[::1]:8135");
// false for a socket path, a text ending in a colon or a service name.
inline bool isIpAddressAndPort(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view port = s.substr(colon + 1);
  if (!port.empty() && (port[0] == '+' || port[0] == '-')) port.remove_prefix(1);
  if (port.empty()) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// For a Unix socket path (not isIpAddressAndPort): when something exists at the
// path, or its state cannot be read, it is removed; a failed removal is
// returned. A TCP address needs no clean-up.
Status cleanupDeadSocket(const std::string& bindAddr);

}  // namespace ombrexa
