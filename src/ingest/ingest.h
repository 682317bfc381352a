// The daemon's ingestion: the UDP listener and the stream-socket server, as
// Run starts them and Shutdown closes them. Owned by the daemon object; all
// methods except closeStreamListener() belong to the entry thread.
// closeStreamListener() is safe from any thread (Shutdown, crash guards).
// Threads: "udpListener" (one), "socketListener" (one accept thread) and
// kSocketWorkerThreads socket workers. The queues belong to the daemon and
// must outlive this object.
//
//   auto listener = openBindAddressListener(conf.BindAddr);  // fatal on failure
//   if (listener->disablesServerMetrics()) apm.setServerMetricsEnabled(false);
//   Ingest ingest({measurements, profiles, errors});
//   ingest.startUdpListener(conf.UDPAddr);                    // fatal on failure
//   ingest.startSocketListener(std::move(listener));
//   apm.setListenerCloser([&] { ingest.closeStreamListener(); });
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/bounded_queue.h"
#include "core/records.h"
#include "core/status.h"
#include "ingest/socket_server.h"
#include "ingest/stream_listener.h"
#include "ingest/udp_listener.h"

namespace ombrexa {

struct IngestQueues {
  BoundedQueue<Measurement>& measurements;
  BoundedQueue<Profile>& profiles;
  BoundedQueue<Error>& errors;
};

class Ingest {
 public:
  explicit Ingest(IngestQueues queues, SocketServerOptions socketOptions = {});
  // stop().
  ~Ingest();
  Ingest(const Ingest&) = delete;
  Ingest& operator=(const Ingest&) = delete;

  // Binds `udpAddr` and starts the UDP listener thread. On failure logs
  // "ListenUDP: %s\n" and ends the process with exit status 1.
  void startUdpListener(const std::string& udpAddr);
  // The same, returning the failure instead (message "ListenUDP: ...").
  Status tryStartUdpListener(const std::string& udpAddr);
  // The bound UDP port, 0 before a start.
  uint16_t udpPort() const;

  // Starts the accept thread and the socket workers on `listener`.
  void startSocketListener(std::unique_ptr<StreamListener> listener);

  // Closes the stream listener (a Unix socket's file is removed); no-op
  // without one. Any thread, idempotent.
  void closeStreamListener();

  // The socket server once started (tests).
  const SocketServer* socketServerForTest() const { return socketServer_.get(); }

  // Stops and joins everything (tests, orderly teardown); a listener or
  // worker waiting on a full queue delays it. The daemon itself ends the
  // process without it.
  void stop();

 private:
  IngestQueues queues_;
  SocketServerOptions socketOptions_;
  std::unique_ptr<UdpListener> udp_;
  std::thread udpThread_;
  std::unique_ptr<SocketServer> socketServer_;
  // The same server for closeStreamListener() on other threads.
  std::atomic<SocketServer*> socketServerForClose_{nullptr};
};

}  // namespace ombrexa
