/*
 * Opens the status server with a handler that reads this endpoint's own sources, then points those
 * sources at the server's counters; the destructor stops the server.
 */
#include "status/status_endpoint.h"

namespace ombrexa {

Result<std::unique_ptr<StatusEndpoint>> StatusEndpoint::open(const StatusAddress& address,
                                                             StatusSources sources,
                                                             StatusServerOptions options) {
  std::unique_ptr<StatusEndpoint> endpoint(new StatusEndpoint());
  endpoint->sources_ = std::move(sources);
  // The handler keeps this raw pointer, which stays valid because the endpoint lives on the heap
  // and only its owning pointer moves.
  StatusEndpoint* self = endpoint.get();
  Result<std::unique_ptr<StatusServer>> server = StatusServer::open(
      address, [self](std::string_view path) { return handleStatusRequest(self->sources_, path); },
      options);
  if (!server.ok()) return server.status();
  endpoint->server_ = std::move(*server);
  // Read by the handler only once the server's thread runs (start()).
  endpoint->sources_.server = &endpoint->server_->counters();
  return endpoint;
}

StatusEndpoint::~StatusEndpoint() {
  if (server_) server_->stop();
}

}  // namespace ombrexa
