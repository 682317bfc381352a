// A minimal HTTP/1.1 server for the operator's status endpoint: GET and HEAD
// only, one request per connection, every answer with "Connection: close".
// One thread of its own ("statusServer") runs every accept, read, handler call
// and write, so the handler never runs on, and never waits for, any other
// thread of the daemon. A client can hold at most kStatusMaxConnections
// connections of kStatusMaxRequestBytes each, for at most kStatusDeadline.
// open()/start()/stop() belong to the owning thread; removeSocketFile() and
// counters() are safe from any thread. The server owns its socket and thread.
#pragma once

#include <atomic>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/status.h"
#include "status/status_address.h"

namespace ombrexa {

// Connections served at once: a scraper and a probe or two need one each.
// Further connections are accepted and closed at once (counted), so a flood
// costs a socket for an instant, never memory or the thread.
inline constexpr size_t kStatusMaxConnections = 16;
// Request line and headers of one request (a GET has no body); scrapers send
// a few hundred bytes. A longer head is answered 431 and closed.
inline constexpr size_t kStatusMaxRequestBytes = 8 * 1024;
// From accept to the last byte of the answer: loopback scrapers need
// milliseconds; a client that trickles or stops reading is closed then.
inline constexpr std::chrono::milliseconds kStatusDeadline{5'000};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// Answers a GET or HEAD for `path` (the target without its query). Runs on
// the server's thread; must return promptly.
using StatusHandler = std::function<HttpResponse(std::string_view path)>;

// What the server refused or cut short, for its own metrics.
struct StatusServerCounters {
  std::atomic<uint64_t> requests{0};                 // requests answered by the handler
  std::atomic<uint64_t> rejectedConnectionLimit{0};  // closed at accept: kStatusMaxConnections open
  std::atomic<uint64_t> closedDeadline{0};           // closed at kStatusDeadline
  std::atomic<uint64_t> rejectedTooLarge{0};         // head past kStatusMaxRequestBytes (431)
  std::atomic<uint64_t> rejectedBadRequest{0};       // malformed request line (400) or method (405)
};

struct StatusServerOptions {
  size_t maxConnections = kStatusMaxConnections;
  size_t maxRequestBytes = kStatusMaxRequestBytes;
  std::chrono::milliseconds deadline = kStatusDeadline;
};

class StatusServer {
 public:
  // Binds and listens. A Unix socket path is created with mode 0660 after
  // removing a stale socket at that path (anything else there is an error).
  static Result<std::unique_ptr<StatusServer>> open(const StatusAddress& address,
                                                    StatusHandler handler,
                                                    StatusServerOptions options = {});
  // stop().
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Starts the server's thread.
  void start();
  // Stops the thread, closes every connection and the listener, removes the
  // socket file. Not from the server's own thread (the handler).
  void stop();
  // Removes a Unix socket's file (the listener keeps serving); idempotent.
  void removeSocketFile();

  // The bound TCP port (0 for a Unix socket); tests bind port 0.
  uint16_t port() const { return port_; }
  const StatusServerCounters& counters() const { return counters_; }

 private:
  class Connection;
  StatusServer(StatusHandler handler, StatusServerOptions options);
  void doAccept();

  const StatusHandler handler_;
  const StatusServerOptions options_;
  StatusServerCounters counters_;
  std::string socketPath_;  // "" for TCP
  std::atomic<bool> socketFileRemoved_{false};
  uint16_t port_ = 0;
  size_t open_ = 0;  // connections open; server thread only
  // Declared after what connections use: destroying the context destroys the
  // connections still waiting in its handlers.
  boost::asio::io_context io_;
  boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol> acceptor_{io_};
  boost::asio::steady_timer acceptRetry_{io_};
  std::thread thread_;
};

}  // namespace ombrexa
