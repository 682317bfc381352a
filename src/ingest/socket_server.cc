#include "ingest/socket_server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/crash_guard.h"
#include "core/diagnostics.h"
#include "core/log.h"

namespace ombrexa {

namespace {

// Bytes asked of the socket per read.
constexpr size_t kReadChunkBytes = 64 * 1024;
// Pause after an accept failed for lack of resources (descriptors, memory),
// so that the accept thread does not spin while the condition lasts.
constexpr std::chrono::milliseconds kAcceptResourcePause{10};

// One accepted connection: reads until one JSON value is complete, then
// closes and handles it. All its handlers run on its strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  Connection(StreamListener::Socket socket, Strand strand, SocketQueues queues,
             const SocketServerOptions& options)
      : socket_(std::move(socket)),
        strand_(std::move(strand)),
        timer_(strand_),
        queues_(queues),
        timeout_(options.readTimeout),
        decoder_(options.maxMessageBytes),
        buffer_(new char[kReadChunkBytes]) {}

  void start() {
    auto self = shared_from_this();
    boost::asio::post(strand_, [self] { self->guarded([&] { self->readMore(); }); });
  }

 private:
  template <typename Body>
  void guarded(Body&& body) {
    runGuarded("socketHandler", std::forward<Body>(body));
  }

  void readMore() {
    auto self = shared_from_this();
    timer_.expires_after(timeout_);
    timer_.async_wait([self](const boost::system::error_code& ec) {
      if (ec) return;  // cancelled: data came or the connection is done
      self->guarded([&] { self->onTimeout(); });
    });
    socket_.async_read_some(
        boost::asio::buffer(buffer_.get(), kReadChunkBytes),
        boost::asio::bind_executor(strand_, [self](const boost::system::error_code& ec, size_t n) {
          self->guarded([&] { self->onRead(ec, n); });
        }));
  }

  void onTimeout() {
    if (finished_) return;
    finish(Status::Error("i/o timeout"));
  }

  void onRead(const boost::system::error_code& ec, size_t n) {
    if (finished_) return;  // the time-out already handled this connection
    if (n > 0) decoder_.write(std::string_view(buffer_.get(), n));
    if (decoder_.done() || decoder_.failed()) {
      finish(Status::Ok());
      return;
    }
    if (ec == boost::asio::error::eof) {
      decoder_.finish();
      finish(Status::Ok());
      return;
    }
    if (ec) {
      finish(Status::Error("read: " + ec.message()));
      return;
    }
    readMore();
  }

  // Closes the connection first (the client is never answered), then handles
  // what it delivered; the handling may wait on a full queue.
  void finish(const Status& readStatus) {
    finished_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
    handleSocketStream(decoder_, readStatus, queues_);
  }

  StreamListener::Socket socket_;
  Strand strand_;
  boost::asio::steady_timer timer_;
  SocketQueues queues_;
  std::chrono::milliseconds timeout_;
  JsonStreamDecoder decoder_;
  std::unique_ptr<char[]> buffer_;
  bool finished_ = false;
};

}  // namespace

SocketServer::SocketServer(std::unique_ptr<StreamListener> listener, SocketQueues queues,
                           SocketServerOptions options)
    : listener_(std::move(listener)), queues_(queues), options_(options) {
  if (options_.workerThreads == 0) options_.workerThreads = 1;
}

SocketServer::~SocketServer() { stop(); }

void SocketServer::start() {
  work_.emplace(io_.get_executor());
  for (size_t i = 0; i < options_.workerThreads; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
  acceptThread_ = std::thread([this] { runGuarded("socketListener", [this] { acceptLoop(); }); });
}

void SocketServer::acceptLoop() {
  for (;;) {
    auto strand = boost::asio::make_strand(io_);
    StreamListener::Socket peer(io_);
    boost::system::error_code ec;
    if (!listener_->accept(peer, ec)) return;  // closed
    if (ec) {
      if (ec == boost::asio::error::no_descriptors || ec == boost::asio::error::no_memory ||
          ec == boost::asio::error::no_buffer_space || ec.value() == ENFILE) {
        std::this_thread::sleep_for(kAcceptResourcePause);
      }
      continue;  // a failed accept is not logged
    }
    debugInfo.HasSeenSocketTraffic.store(1, std::memory_order_relaxed);
    debugLogMsg("Accepting Socket connection");
    std::make_shared<Connection>(std::move(peer), std::move(strand), queues_, options_)->start();
  }
}

void SocketServer::closeListener() { listener_->close(); }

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
}

}  // namespace ombrexa
