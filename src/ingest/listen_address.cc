/*
 * Turns listener address text into bind endpoints. splitHostPort cuts the text into a bracket-free
 * host and a numeric port. resolveHost maps that host to an address, or to nullopt for the
 * wildcard. resolveBindAddress joins the two into an endpoint and is instantiated for TCP and UDP
 * by the two public wrappers. isLoopbackBindAddress works on its own and parses only the text
 * before the first colon.
 */
#include "ingest/listen_address.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>

#include "core/log.h"
#include "core/os_error.h"

namespace ombrexa {

namespace {

// Prints the view with an explicit length because a string_view need not end in NUL.
Status addressError(std::string_view addr, const char* why) {
  return Status::Error(
      stringPrintf("address %.*s: %s", static_cast<int>(addr.size()), addr.data(), why));
}

// The address to bind for `host`: a literal as it stands, a name through the
// resolver (its first IPv4 address, else its first address), and for an
// empty host nullopt, meaning the wildcard.
template <typename Protocol>
Result<std::optional<boost::asio::ip::address>> resolveHost(const std::string& host) {
  if (host.empty()) return std::optional<boost::asio::ip::address>();
  boost::system::error_code ec;
  boost::asio::ip::address literal = boost::asio::ip::make_address(host, ec);
  if (!ec) return std::optional<boost::asio::ip::address>(literal);

  // The io_context only serves to construct the resolver; the synchronous resolve blocks this
  // thread until the system lookup ends.
  boost::asio::io_context io;
  typename Protocol::resolver resolver(io);
  // Only each entry's address is used; the bound port comes from the parsed text, not from the
  // empty service.
  auto results = resolver.resolve(host, "", Protocol::resolver::passive, ec);
  if (ec) return Status::Error("lookup " + host + ": " + osErrorText(ec));
  std::optional<boost::asio::ip::address> first;
  for (const auto& entry : results) {
    boost::asio::ip::address a = entry.endpoint().address();
    if (a.is_v4()) return std::optional<boost::asio::ip::address>(a);
    if (!first) first = a;
  }
  if (!first) return Status::Error("lookup " + host + ": no such host");
  return first;
}

template <typename Protocol>
Result<typename Protocol::endpoint> resolveBindAddress(std::string_view addr) {
  Result<HostPort> hp = splitHostPort(addr);
  if (!hp.ok()) return hp.status();
  auto host = resolveHost<Protocol>(hp->host);
  if (!host.ok()) return host.status();
  if (!host->has_value()) {
    // Wildcard: the IPv6 any address serves IPv4 too on a dual-stack host;
    // the caller falls back to IPv4 when IPv6 is missing.
    return typename Protocol::endpoint(Protocol::v6(), hp->port);
  }
  return typename Protocol::endpoint(**host, hp->port);
}

}  // namespace

bool isLoopbackBindAddress(std::string_view bindAddr) {
  std::string host(bindAddr.substr(0, bindAddr.find(':')));
  boost::system::error_code ec;
  boost::asio::ip::address a = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == boost::asio::ip::address_v6::loopback();
}

Result<HostPort> splitHostPort(std::string_view addr) {
  // The last colon starts the port, so an unbracketed "::1:80" leaves a host with colons and is
  // rejected below.
  size_t i = addr.rfind(':');
  if (i == std::string_view::npos) return addressError(addr, "missing port in address");
  HostPort out;
  size_t j = 0, k = 0;  // where '[' and ']' may no longer appear
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return addressError(addr, "missing ']' in address");
    if (end + 1 == addr.size()) return addressError(addr, "missing port in address");
    // The port colon must follow ']' directly. In "[::1]80" the last colon lies inside the
    // brackets (i=2, end=4), which gives a missing port. In "[::1]:80:90" a non-final ':' follows
    // ']', which gives too many colons.
    if (end + 1 != i) {
      if (addr[end + 1] == ':') return addressError(addr, "too many colons in address");
      return addressError(addr, "missing port in address");
    }
    out.host = std::string(addr.substr(1, end - 1));
    // From here a '[' may stand only at index 0, so "[a[b]:80" fails the check below.
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(addr.substr(0, i));
    if (out.host.find(':') != std::string::npos) {
      return addressError(addr, "too many colons in address");
    }
  }
  if (addr.substr(j).find('[') != std::string_view::npos) {
    return addressError(addr, "unexpected '[' in address");
  }
  if (addr.substr(k).find(']') != std::string_view::npos) {
    return addressError(addr, "unexpected ']' in address");
  }
  std::string_view port = addr.substr(i + 1);
  // One leading '+' is accepted; a lone "+" leaves an empty port and fails.
  if (!port.empty() && port[0] == '+') port.remove_prefix(1);
  // At most five digits keep the sum below 100000, so uint32_t cannot overflow before the range
  // check.
  if (port.empty() || port.size() > 5) return addressError(addr, "invalid port");
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return addressError(addr, "invalid port");
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return addressError(addr, "invalid port");
  out.port = static_cast<uint16_t>(value);
  return out;
}

Result<boost::asio::ip::tcp::endpoint> resolveTcpBindAddress(std::string_view addr) {
  return resolveBindAddress<boost::asio::ip::tcp>(addr);
}

Result<boost::asio::ip::udp::endpoint> resolveUdpBindAddress(std::string_view addr) {
  return resolveBindAddress<boost::asio::ip::udp>(addr);
}

}  // namespace ombrexa
