// The stream listener on the `address` setting: a TCP listener (local address
// reuse, largest backlog) or a Unix stream socket created with mode 0666.
// Opened once on the entry thread before the listener tasks start. accept()
// belongs to the accept thread alone; close() is safe from any thread (the
// daemon's Shutdown, a crash guard) and wakes a waiting accept(). The
// listener owns its socket and, for a Unix socket, removes the file on close.
#pragma once

#include <atomic>
#include <chrono>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/status.h"

namespace ombrexa {

class StreamListener {
 public:
  using Socket = boost::asio::generic::stream_protocol::socket;

  // Opens the listener for `bindAddr` and logs "Listening for TCP connections
  // on %s." or "Listening for Unix Socket connections at %s.". For a Unix
  // socket the process umask is 0111 while the file is created and restored
  // afterwards: call it before other threads create files. A failure carries
  // the daemon's fatal message ("Listen to TCP address %s: %s\n", "Cannot
  // create socket, directory does not exist: %s\n", "Listen Unix Socket:
  // %s\n").
  static Result<std::unique_ptr<StreamListener>> open(const std::string& bindAddr);

  ~StreamListener();
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;

  bool isUnix() const { return unix_; }
  const std::string& address() const { return address_; }
  // True for a TCP listener whose host is not a loopback literal: the daemon
  // then switches host metrics off.
  bool disablesServerMetrics() const { return !unix_ && !loopback_; }
  // The bound TCP port (0 for a Unix socket); tests bind port 0.
  uint16_t tcpPort() const { return tcpPort_; }

  // Waits for the next connection and accepts it: `fd` is then its
  // descriptor (non-blocking, close-on-exec), owned by the caller, who may
  // hand it to a Socket of protocol(). Returns false once the listener is
  // closed; true with `ec` set (and no descriptor) when one accept failed
  // (the caller simply tries again). Accept thread only.
  bool accept(int& fd, boost::system::error_code& ec);
  Socket::protocol_type protocol() const { return protocol_; }

  // After waking for a new connection, accept() waits this long (cut short by
  // close() or beginDrain()) before it takes it: the client meanwhile writes
  // its message, and others connect, so one wake-up takes several complete
  // messages. Zero takes each connection at once. Set before the accept
  // thread starts.
  void setCoalesceWait(std::chrono::milliseconds wait) { coalesceWait_ = wait; }

  // Stops listening: no new connection is accepted, a waiting accept()
  // returns false, a Unix socket's file is removed. Idempotent; any thread.
  void close();

  // The lossless way to stop: a Unix socket's file is removed at once (no
  // new client can connect), and accept() then takes every connection still
  // waiting in the backlog without waiting for more, and closes the listener
  // when none is left (returning false). A TCP listener cannot turn new
  // clients away before it closes: those that connect while the backlog is
  // emptied are taken too. Idempotent; any thread.
  void beginDrain();
  bool closed() const { return closed_.load(); }

 private:
  StreamListener(std::string address, bool unix, bool loopback);
  Status prepareWakeup();
  void closeSocketLocked();

  const std::string address_;
  const bool unix_;
  const bool loopback_;
  uint16_t tcpPort_ = 0;
  boost::asio::io_context io_;  // only owns the acceptor; never run
  boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol> acceptor_;
  int listenFd_ = -1;  // the acceptor's descriptor while open; guarded by mutex_ for close()
  int wakeFd_ = -1;    // eventfd written by close() to wake accept()
  Socket::protocol_type protocol_{AF_UNIX, 0};  // of accepted sockets
  std::chrono::milliseconds coalesceWait_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> draining_{false};
  bool unlinked_ = false;  // guarded by mutex_
  std::mutex mutex_;  // serialises close() with the accept thread's use of the fd
};

// The daemon's start-up call: StreamListener::open, and on failure the
// message is logged and the process ends with exit status 1.
std::unique_ptr<StreamListener> openBindAddressListener(const std::string& bindAddr);

}  // namespace ombrexa
