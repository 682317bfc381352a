/*
 * Starts and stops the daemon's intake: a UDP reader on its own thread and a socket server. The
 * raw pointers of both are published through atomics, so closeStreamListener and drainForStop can
 * reach them from other threads while this object owns them. stop joins the UDP thread and stops
 * the server.
 */
#include "ingest/ingest.h"

#include <unistd.h>

#include "core/crash_guard.h"
#include "core/log.h"

namespace ombrexa {

Ingest::Ingest(IngestQueues queues, SocketServerOptions socketOptions)
    : queues_(queues), socketOptions_(socketOptions) {}

Ingest::~Ingest() { stop(); }

Status Ingest::tryStartUdpListener(const std::string& udpAddr) {
  Result<std::unique_ptr<UdpListener>> udp = UdpListener::bind(udpAddr);
  if (!udp.ok()) return udp.status();
  udp_ = std::move(*udp);
  udpThread_ = std::thread(
      [this] {
        runGuarded("udpListener", [this] {
          udp_->run(queues_.measurements, kUdpBatchCoalesceWait, queues_.spareMeasurements);
        });
      });
  // Stored only after udp_ is set and its thread runs, so a thread loading it sees a started
  // listener.
  udpForDrain_.store(udp_.get());
  return Status::Ok();
}

void Ingest::startUdpListener(const std::string& udpAddr) {
  if (Status s = tryStartUdpListener(udpAddr); !s.ok()) {
    // The message already reads "ListenUDP: ..." with its line break; _exit ends the process
    // without running destructors.
    logLine(s.message());
    ::_exit(1);
  }
}

uint16_t Ingest::udpPort() const { return udp_ ? udp_->port() : 0; }

void Ingest::startSocketListener(std::unique_ptr<StreamListener> listener) {
  socketServer_ = std::make_unique<SocketServer>(
      std::move(listener), SocketQueues{queues_.profiles, queues_.errors}, socketOptions_);
  socketServer_->start();
  socketServerForClose_.store(socketServer_.get());
}

void Ingest::closeStreamListener() {
  if (SocketServer* s = socketServerForClose_.load()) s->closeListener();
}

void Ingest::drainForStop(std::chrono::steady_clock::time_point deadline) {
  // The UDP reader drains on its own thread while the connections are taken.
  UdpListener* udp = udpForDrain_.load();
  std::thread udpDrain;
  // The UDP drain runs alongside the socket drain, so both use the same deadline instead of one
  // after the other.
  if (udp != nullptr) udpDrain = std::thread([udp, deadline] { udp->drain(deadline); });
  if (SocketServer* s = socketServerForClose_.load()) s->drainForStop(deadline);
  if (udpDrain.joinable()) udpDrain.join();
}

void Ingest::stop() {
  if (udp_) {
    // The join below can only return once run has ended.
    udp_->stop();
    if (udpThread_.joinable()) udpThread_.join();
  }
  if (socketServer_) socketServer_->stop();
}

}  // namespace ombrexa
