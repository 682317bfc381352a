#include "status/status_address.h"

#include <boost/asio/ip/address.hpp>

#include "core/log.h"
#include "core/net_address.h"
#include "ingest/listen_address.h"

namespace ombrexa {

Result<StatusAddress> parseStatusAddress(std::string_view text) {
  StatusAddress out;
  if (!isIpAddressAndPort(text)) {
    if (text.empty()) return Status::Error("status address is empty");
    // 107 bytes leaves room for the terminating NUL in sun_path.
    if (text.size() > kMaxUnixSocketPathBytes) {
      return Status::Error(stringPrintf("status socket path is longer than %zu bytes: %s",
                                        kMaxUnixSocketPathBytes, std::string(text).c_str()));
    }
    out.isUnix = true;
    out.path = std::string(text);
    return out;
  }
  Result<HostPort> hp = splitHostPort(text);
  if (!hp.ok()) return hp.status();
  // The literal is substituted, so no resolver is asked.
  std::string host = hp->host == "localhost" ? "127.0.0.1" : hp->host;
  boost::system::error_code ec;
  boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
  if (ec || !address.is_loopback()) {
    return Status::Error(stringPrintf(
        "status address %s is not a loopback address: the endpoint serves this host only "
        "(use 127.0.0.1:PORT, [::1]:PORT or a Unix socket path)",
        std::string(text).c_str()));
  }
  out.endpoint = boost::asio::ip::tcp::endpoint(address, hp->port);
  return out;
}

}  // namespace ombrexa
