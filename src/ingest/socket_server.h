// Serves the stream listener: one accept thread ("socketListener") and a
// small fixed pool of worker threads that read one message per connection
// asynchronously and handle it ("socketHandler"). A message already complete
// when its connection is accepted (the usual case: a client writes it right
// after connecting) is read and handled on the accept thread itself; only
// the others go to the workers. A flood of connections costs sockets, never
// threads. Each connection is closed on every way out:
// message complete, decode error, deadline passed, size cap, peer closed.
// What clients can make the daemon hold is bounded: the whole message must
// arrive within a deadline counted from accept, one message is capped, and
// the bytes of all unfinished messages together share one budget beyond
// which reading pauses. The read buffer belongs to the reading thread, not
// to the connection. Handling pushes onto the daemon's queues; a full queue
// blocks that worker or the accept thread (nothing is dropped), and further
// connections wait in the kernel until the monitor loop makes room.
// start()/stop() belong to the owning thread; closeListener() is safe from
// any thread. The server owns the listener and the threads.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ingest/read_budget.h"
#include "ingest/socket_handler.h"
#include "ingest/stream_listener.h"

namespace ombrexa {

// Worker threads for connections: reading and decoding are asynchronous, so a
// few threads keep up with any number of clients on a two-core host.
inline constexpr size_t kSocketWorkerThreads = 4;
// Time from accept within which the whole message must have arrived; a
// connection still unfinished then is closed and counted as a decode error.
// Counted once from accept, never restarted by a byte, so a client that
// trickles cannot hold its connection and bytes longer than this. A PHP
// request writes a trace of a few MB in milliseconds: 30 s is generous.
inline constexpr std::chrono::milliseconds kSocketMessageDeadline{30'000};
// Memory all unfinished messages may hold together before reading pauses
// (each byte read is charged as the memory it takes until its message is
// handled, about three times its size). Real traces are KBs to a few MB, so
// only a flood of huge messages reaches it; with the per-message cap on top
// (the oldest connection may always finish its message) what reading holds
// stays below about 256 + 3 x 64 MiB, which a host running PHP can spare,
// whatever the number of connections.
inline constexpr size_t kSocketPendingBudgetBytes = 256 * 1024 * 1024;

// How long the accept thread, woken by a new connection, waits before taking
// it (see StreamListener::setCoalesceWait): at everyday rates one wake-up then
// takes several messages, already complete, instead of waking a thread or two
// per message. Clients are not held up: their connect and write complete
// without the accept, and the listen backlog holds thousands of connections.
inline constexpr std::chrono::milliseconds kAcceptCoalesceWait{1};

struct SocketServerOptions {
  size_t workerThreads = kSocketWorkerThreads;
  std::chrono::milliseconds messageDeadline = kSocketMessageDeadline;  // from accept
  size_t maxMessageBytes = kMaxSocketMessageBytes;
  size_t pendingBudgetBytes = kSocketPendingBudgetBytes;
  std::chrono::milliseconds acceptCoalesceWait = kAcceptCoalesceWait;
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

  // The lossless stop of the intake: takes every connection waiting in the
  // listen backlog, then waits until every accepted connection has read its
  // message to the end and handled it (pushed onto the queues), or until
  // `deadline`; the listener is closed (a Unix socket's file removed) on
  // return. Connections still reading at the deadline are left to the
  // workers. Any thread (the entry thread at stop, a crash guard); bounded
  // by the deadline even when called from a worker or the accept thread.
  void drainForStop(std::chrono::steady_clock::time_point deadline);

  // Closes the listener, drops the connections still reading, and joins
  // every thread. A worker waiting on a full queue delays it.
  void stop();

  const StreamListener& listener() const { return *listener_; }
  // Bytes held by unfinished messages now (tests).
  size_t pendingBytes() const { return shared_->budget.used(); }

  // What the connections share; outlives the io_context's handlers.
  struct Shared {
    explicit Shared(size_t budgetBytes) : budget(budgetBytes) {}
    ReadBudget budget;
    std::atomic<uint64_t> nextId{0};
    // Connections accepted and not yet handled, and whether the accept loop
    // has ended; guarded by mutex, signalled on changed.
    std::mutex mutex;
    std::condition_variable changed;
    size_t active = 0;
    bool acceptEnded = false;
    void connectionDone() {
      {
        std::lock_guard<std::mutex> lock(mutex);
        --active;
      }
      changed.notify_all();
    }
  };

 private:
  void acceptLoop();

  std::unique_ptr<StreamListener> listener_;
  SocketQueues queues_;
  SocketServerOptions options_;
  std::shared_ptr<Shared> shared_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread acceptThread_;
  std::atomic<bool> started_{false};
  std::vector<std::thread> workers_;
};

}  // namespace ombrexa
