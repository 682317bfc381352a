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
//   Ingest ingest({measurements, profiles, errors, &spareMeasurements});
//   ingest.startUdpListener(conf.UDPAddr);                    // fatal on failure
//   ingest.startSocketListener(std::move(listener));
//   apm.setListenerCloser([&] {
//     ingest.drainForStop(std::chrono::steady_clock::now() + kStopDrainWindow);
//   });
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/bounded_queue.h"
#include "core/records.h"
#include "core/spare_pool.h"
#include "core/status.h"
#include "ingest/socket_server.h"
#include "ingest/stream_listener.h"
#include "ingest/udp_listener.h"

namespace ombrexa {

// How long the stop may spend taking in what clients already handed over
// (connections in the listen backlog or half read, datagrams in the receive
// queue) before the last report is built. A PHP request writes its trace in
// milliseconds and the backlog is read at thousands of connections per
// second, so 5 s takes everything a real host has in flight; the window stays
// well inside the stop's overall bound, and the last report then gets its own
// send window.
inline constexpr std::chrono::seconds kStopDrainWindow{5};

struct IngestQueues {
  BoundedQueue<Measurement>& measurements;
  BoundedQueue<Profile>& profiles;
  BoundedQueue<Error>& errors;
  // Used measurements for the UDP reader to decode into; null: none.
  SparePool<Measurement>* spareMeasurements = nullptr;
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

  // The lossless stop of the intake: stops accepting new work but first takes
  // what clients already handed over. Every connection waiting in the listen
  // backlog is accepted, every accepted connection is read to the end of its
  // message and handled, and the datagrams still in the UDP socket's receive
  // queue are read, all of it pushed onto the queues before this returns (or
  // at `deadline`, whatever is still unread is left). The stream listener is
  // closed on return (a Unix socket's file removed); the UDP socket stays
  // bound. The queues' consumer must keep taking meanwhile, or a full queue
  // holds the drain up to the deadline. Any thread, bounded by `deadline`
  // also when called from a listener or worker thread (crash guards).
  void drainForStop(std::chrono::steady_clock::time_point deadline);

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
  // The same server and UDP listener for closeStreamListener() and
  // drainForStop() on other threads.
  std::atomic<SocketServer*> socketServerForClose_{nullptr};
  std::atomic<UdpListener*> udpForDrain_{nullptr};
};

}  // namespace ombrexa
