// The operator's status endpoint (`-status`): /healthz and /metrics served
// from a thread of its own. The daemon object opens it once the listeners are
// open and keeps it for the life of the process, through the stop, so a probe
// sees the loop stop. open()/start() belong to the entry thread;
// removeSocketFile() is safe from any thread.
//
//   auto endpoint = StatusEndpoint::open(address, sources);  // Result
//   (*endpoint)->start();
#pragma once

#include <memory>

#include "core/status.h"
#include "status/http_server.h"
#include "status/metrics.h"
#include "status/status_address.h"

namespace ombrexa {

class StatusEndpoint {
 public:
  // Binds the address; errors read "listen <where>: <why>".
  static Result<std::unique_ptr<StatusEndpoint>> open(const StatusAddress& address,
                                                      StatusSources sources,
                                                      StatusServerOptions options = {});
  ~StatusEndpoint();

  void start() { server_->start(); }
  void removeSocketFile() { server_->removeSocketFile(); }
  uint16_t port() const { return server_->port(); }

 private:
  StatusEndpoint() = default;
  StatusSources sources_;
  std::unique_ptr<StatusServer> server_;
};

}  // namespace ombrexa
