// Serves the stream listener: one accept thread ("socketListener") and a
// small fixed pool of worker threads that read one message per connection
// asynchronously and handle it ("socketHandler"). A flood of connections
// costs sockets and buffers, never threads. Each connection is closed on
// every way out: message complete, decode error, idle time-out, size cap,
// peer closed. Handling pushes onto the daemon's queues; a full queue blocks
// that worker (nothing is dropped) and, with all workers blocked, further
// connections wait in the kernel until the monitor loop makes room.
// start()/stop() belong to the owning thread; closeListener() is safe from
// any thread. The server owns the listener and the threads.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ingest/socket_handler.h"
#include "ingest/stream_listener.h"

namespace ombrexa {

// Worker threads for connections: reading and decoding are asynchronous, so a
// few threads keep up with any number of clients on a two-core host.
inline constexpr size_t kSocketWorkerThreads = 4;
// A connection that sends nothing for this long is dropped and counted as a
// decode error: a stuck or malicious client must not hold its buffers forever.
inline constexpr std::chrono::milliseconds kSocketReadTimeout{30'000};

struct SocketServerOptions {
  size_t workerThreads = kSocketWorkerThreads;
  std::chrono::milliseconds readTimeout = kSocketReadTimeout;  // idle time between reads
  size_t maxMessageBytes = kMaxSocketMessageBytes;
};

class SocketServer {
 public:
  // `listener` must be open; `queues` must outlive the server.
  SocketServer(std::unique_ptr<StreamListener> listener, SocketQueues queues,
               SocketServerOptions options = {});
  // stop().
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Starts the accept thread and the workers.
  void start();

  // Closes the listener (see StreamListener::close); connections already
  // accepted finish on the workers. Any thread, idempotent.
  void closeListener();

  // Closes the listener, drops the connections still reading, and joins
  // every thread. A worker waiting on a full queue delays it.
  void stop();

  const StreamListener& listener() const { return *listener_; }

 private:
  void acceptLoop();

  std::unique_ptr<StreamListener> listener_;
  SocketQueues queues_;
  SocketServerOptions options_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread acceptThread_;
  std::vector<std::thread> workers_;
};

}  // namespace ombrexa
