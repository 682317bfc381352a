// Telling a TCP "host:port" listen address from a Unix socket path, as both the
// listeners and the daemon's start-up clean-up do. Header-only and pure; safe
// from any thread.
#pragma once

#include <string_view>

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

}  // namespace ombrexa
