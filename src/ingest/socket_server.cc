#include "ingest/socket_server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <optional>
#include <thread>

#include "core/crash_guard.h"
#include "core/diagnostics.h"
#include "core/log.h"
#include "core/self_metrics.h"

namespace ombrexa {

namespace {

// Bytes asked of the socket per read (and reserved from the budget first).
constexpr size_t kReadChunkBytes = 64 * 1024;
// Memory a message's bytes take while it is read and handled, per byte read:
// the decoder's tokens and strings, then during handling the envelope's
// payload and the decoded record as well. The budget is charged this much per
// byte so that it bounds memory rather than bytes on the wire.
constexpr size_t kHeldBytesPerByteRead = 3;
// Reads one connection makes in a row before letting other connections on
// the same worker have a turn.
constexpr int kReadsPerTurn = 16;
// Pause after an accept failed for lack of resources (descriptors, memory),
// so that the accept thread does not spin while the condition lasts.
constexpr std::chrono::milliseconds kAcceptResourcePause{10};

// The read buffer of the thread reading a connection (the accept thread for
// the first read, then a worker): data goes straight from it into the
// connection's decoder, so connections need no buffer of their own.
char* workerReadBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kReadChunkBytes]);
  return buffer.get();
}

// One accepted connection: reads until one JSON value is complete, then
// closes and handles it. The accept thread makes the first read on the bare
// descriptor; a connection that must wait for more is handed to the workers
// (start()), and from then on all its handlers run on its strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  Connection(int fd, StreamListener::Socket::protocol_type protocol, ConnectionPeer peer,
             Strand strand, SocketQueues queues, const SocketServerOptions& options,
             std::shared_ptr<SocketServer::Shared> shared)
      : fd_(fd),
        protocol_(protocol),
        socket_(strand.get_inner_executor()),
        peer_(peer),
        strand_(std::move(strand)),
        timer_(strand_),
        queues_(queues),
        deadline_(options.messageDeadline),
        decoder_(std::in_place, options.maxMessageBytes),
        shared_(std::move(shared)),
        id_(shared_->nextId.fetch_add(1, std::memory_order_relaxed)),
        maxBytes_(options.maxMessageBytes) {}

  ~Connection() {
    // Torn down without finishing (server stop): the budget gets its bytes
    // back without waking anyone, as nothing runs any more.
    if (!finished_) {
      closeSocket();
      shared_->budget.forget(id_);
      shared_->connectionDone();
    }
  }

  // Hands the connection to the workers. Accept thread, once.
  void start() {
    boost::system::error_code ec;
    socket_.assign(protocol_, fd_, ec);
    if (ec) {
      guarded([&] { finish(Status::Error("read: " + ec.message())); });
      return;
    }
    auto self = shared_from_this();
    boost::asio::post(strand_, [self] {
      self->guarded([&] {
        // The deadline counts from accept and is never restarted.
        self->timer_.expires_after(self->deadline_);
        self->timer_.async_wait([self](const boost::system::error_code& ec) {
          if (ec) return;  // cancelled: the connection is done
          self->guarded([&] { self->onDeadline(); });
        });
        // Whatever arrived since the accept thread looked: read before waiting.
        self->readAvailable();
      });
    });
  }

  // On the accept thread, before start(): a client writes its whole message
  // right after connecting, so by the time it is accepted the message is
  // usually in the socket already. Reads once what is there; true when that
  // finished the connection (handled here, with no worker, timer or poller
  // involved), false when the rest is to be waited for on the workers.
  bool finishIfComplete() {
    bool finished = false;
    guarded([&] { finished = readOnce(nullptr) == ReadResult::kFinished; });
    return finished;
  }

 private:
  template <typename Body>
  void guarded(Body&& body) {
    runGuarded("socketHandler", std::forward<Body>(body));
  }

  void waitReadable() {
    auto self = shared_from_this();
    socket_.async_wait(
        boost::asio::socket_base::wait_read,
        boost::asio::bind_executor(strand_, [self](const boost::system::error_code& ec) {
          self->guarded([&] {
            if (self->finished_) return;
            if (ec) {
              self->finish(Status::Error("read: " + ec.message()));
              return;
            }
            self->readAvailable();
          });
        }));
  }

  // Budget room came free: ask again on our own strand.
  void resume() {
    auto self = shared_from_this();
    boost::asio::post(strand_, [self] {
      self->guarded([&] {
        if (!self->finished_) self->readAvailable();
      });
    });
  }

  enum class ReadResult {
    kFinished,    // the connection is finished and handled
    kMore,        // bytes read, the message goes on
    kWouldBlock,  // nothing to read now
    kPaused,      // no budget: `resume` is called once there is room
  };

  // One read of what the socket holds, charged to the budget first. Without
  // `resume`, a budget that has no room simply answers kPaused.
  ReadResult readOnce(std::function<void()> resume) {
    constexpr size_t kCharge = kReadChunkBytes * kHeldBytesPerByteRead;
    const bool granted = resume ? shared_->budget.reserve(id_, kCharge, std::move(resume))
                                : shared_->budget.tryReserve(id_, kCharge);
    if (!granted) return ReadResult::kPaused;  // the deadline still runs
    char* buffer = workerReadBuffer();
    ssize_t n;
    do {
      n = ::recv(fd_, buffer, kReadChunkBytes, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    const size_t kept = n > 0 ? static_cast<size_t>(n) * kHeldBytesPerByteRead : 0;
    shared_->budget.giveBack(id_, kCharge - kept);
    if (n > 0) {
      decoder_->write(std::string_view(buffer, static_cast<size_t>(n)));
      if (!decoder_->done() && !decoder_->failed()) return ReadResult::kMore;
      finish(Status::Ok());
      return ReadResult::kFinished;
    }
    if (n == 0) {
      decoder_->finish();
      finish(Status::Ok());
      return ReadResult::kFinished;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) return ReadResult::kWouldBlock;
    finish(Status::Error(std::string("read: ") + std::strerror(err)));
    return ReadResult::kFinished;
  }

  void readAvailable() {
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
      auto self = shared_from_this();
      switch (readOnce([self] { self->resume(); })) {
        case ReadResult::kFinished:
        case ReadResult::kPaused:
          return;
        case ReadResult::kWouldBlock:
          waitReadable();
          return;
        case ReadResult::kMore:
          break;
      }
    }
    resume();  // other connections on this worker get a turn first
  }

  void onDeadline() {
    if (finished_) return;
    selfMetrics.socketDeadlineClosed.fetch_add(1, std::memory_order_relaxed);
    finish(Status::Error("i/o timeout"));
  }

  // Closes the connection first (the client is never answered), then handles
  // what it delivered; the handling may wait on a full queue. The bytes stay
  // charged to the budget until the handling is done.
  void finish(const Status& readStatus) {
    finished_ = true;
    timer_.cancel();
    closeSocket();
    if (decoder_->failed() && decoder_->bytesConsumed() >= maxMessageBytes()) {
      selfMetrics.socketOversizeClosed.fetch_add(1, std::memory_order_relaxed);
    }
    if (readStatus.ok() && decoder_->done()) {
      selfMetrics.socketMessages.fetch_add(1, std::memory_order_relaxed);
    }
    handleSocketStream(*decoder_, readStatus, queues_, peer_);
    // Freed here, on the thread that parsed (most messages arrive in one
    // read), so that this worker reuses the decoder's storage next time.
    decoder_.reset();
    shared_->budget.release(id_);
    shared_->connectionDone();
  }

  void closeSocket() {
    if (socket_.is_open()) {
      boost::system::error_code ignored;
      socket_.close(ignored);  // owns fd_ since start()
    } else if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }

  size_t maxMessageBytes() const { return maxBytes_; }

  int fd_;  // the connection; owned by socket_ once handed to the workers
  const StreamListener::Socket::protocol_type protocol_;
  StreamListener::Socket socket_;
  const ConnectionPeer peer_;  // taken at accept: who sent the message
  Strand strand_;
  boost::asio::steady_timer timer_;
  SocketQueues queues_;
  std::chrono::milliseconds deadline_;
  std::optional<JsonStreamDecoder> decoder_;  // reset once the message is handled
  std::shared_ptr<SocketServer::Shared> shared_;
  const uint64_t id_;
  const size_t maxBytes_;
  bool finished_ = false;
};

}  // namespace

SocketServer::SocketServer(std::unique_ptr<StreamListener> listener, SocketQueues queues,
                           SocketServerOptions options)
    : listener_(std::move(listener)),
      queues_(queues),
      options_(options),
      shared_(std::make_shared<Shared>(options.pendingBudgetBytes)) {
  if (options_.workerThreads == 0) options_.workerThreads = 1;
}

SocketServer::~SocketServer() { stop(); }

void SocketServer::start() {
  started_.store(true);
  listener_->setCoalesceWait(options_.acceptCoalesceWait);
  work_.emplace(io_.get_executor());
  for (size_t i = 0; i < options_.workerThreads; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
  acceptThread_ = std::thread([this] {
    // Whichever way the loop ends, a drain waiting for it learns so.
    struct Ended {
      Shared& shared;
      ~Ended() {
        {
          std::lock_guard<std::mutex> lock(shared.mutex);
          shared.acceptEnded = true;
        }
        shared.changed.notify_all();
      }
    } ended{*shared_};
    runGuarded("socketListener", [this] { acceptLoop(); });
  });
}

void SocketServer::acceptLoop() {
  for (;;) {
    int fd = -1;
    boost::system::error_code ec;
    if (!listener_->accept(fd, ec)) return;  // closed
    if (ec) {
      if (ec == boost::asio::error::no_descriptors || ec == boost::asio::error::no_memory ||
          ec == boost::asio::error::no_buffer_space || ec.value() == ENFILE) {
        std::this_thread::sleep_for(kAcceptResourcePause);
      }
      continue;  // a failed accept is not logged
    }
    debugInfo.HasSeenSocketTraffic.store(1, std::memory_order_relaxed);
    selfMetrics.socketConnections.fetch_add(1, std::memory_order_relaxed);
    debugLogMsg("Accepting Socket connection");
    // A Unix socket peer's credentials are taken with the connection; a TCP
    // client stays anonymous.
    ConnectionPeer who;
    if (listener_->isUnix()) who = unixPeerOf(fd);
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      ++shared_->active;
    }
    auto connection =
        std::make_shared<Connection>(fd, listener_->protocol(), who, boost::asio::make_strand(io_),
                                     queues_, options_, shared_);
    // A message already there in full is handled right here: a thread
    // hand-off, a timer and a poller registration cost more than the handling.
    if (!connection->finishIfComplete()) connection->start();
  }
}

void SocketServer::closeListener() { listener_->close(); }

void SocketServer::drainForStop(std::chrono::steady_clock::time_point deadline) {
  listener_->beginDrain();
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    // Without an accept thread (never started) there is no backlog to take.
    bool hasAcceptThread = started_.load();
    shared_->changed.wait_until(lock, deadline, [&] {
      return !hasAcceptThread || shared_->acceptEnded;
    });
    shared_->changed.wait_until(lock, deadline, [&] { return shared_->active == 0; });
  }
  listener_->close();
}

void SocketServer::stop() {
  listener_->close();
  if (acceptThread_.joinable()) acceptThread_.join();
  // Connections still reading are dropped; a handler already running (it may
  // wait on a full queue) finishes first.
  work_.reset();
  io_.stop();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  shared_->budget.clearWaiters();
}

}  // namespace ombrexa
