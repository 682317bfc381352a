/*
 * Serves the status endpoint over asio on one io_context. open() binds and listens on a TCP or
 * Unix address, and start() queues the first accept and runs the context on one thread. Each
 * accepted socket becomes a Connection that is kept alive only by the shared_ptr its pending
 * handlers capture. A Connection arms its deadline, reads until the head's blank line, parses the
 * request line, calls the handler, writes one answer, then half-closes and drains until the peer
 * leaves. open_ counts live Connections, and doAccept checks it against the cap.
 */
#include "status/http_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/crash_guard.h"
#include "core/log.h"
#include "core/os_error.h"

namespace ombrexa {

namespace asio = boost::asio;
using Protocol = asio::generic::stream_protocol;

namespace {

// After a failed accept (out of descriptors, say), before the next try.
constexpr std::chrono::milliseconds kAcceptRetryWait{100};
// Bytes read per call; the head is collected until its blank line.
constexpr size_t kReadChunkBytes = 1024;

// Covers the statuses produced in this file and by the handlers shown; any other code still gets a
// well-formed status line with the phrase "Error".
const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// The end of the request head (the index just past its blank line), or npos.
// Lone LF line ends are taken too, as HTTP allows recipients to.
size_t headEnd(const std::string& buf) {
  // Both separators are searched and the earlier one wins; "GET / HTTP/1.0\n\n" has its LF pair at
  // 14 and ends at 16, while a CRLF head ends four bytes past its separator.
  size_t crlf = buf.find("\r\n\r\n");
  size_t lf = buf.find("\n\n");
  if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
  if (lf == std::string::npos || (crlf != std::string::npos && crlf < lf)) return crlf + 4;
  return lf + 2;
}

}  // namespace

// One connection: read the head, answer, close. Lives in the handlers of its
// pending operations (shared_ptr); server thread only.
class StatusServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  // open_ rises here and falls only in the destructor, after the last handler holding the
  // shared_ptr is gone, so a closed connection whose handlers are still queued still counts
  // against the cap.
  Connection(StatusServer& server, Protocol::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(server.io_) {
    ++server_.open_;
  }
  ~Connection() { --server_.open_; }

  void start() {
    // Armed once and never re-armed, so the deadline covers the whole exchange from accept; a
    // client sending a byte now and then does not extend it.
    timer_.expires_after(server_.options_.deadline);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // An error here is the cancel from close(), so a closed connection is neither counted nor
      // closed twice.
      if (ec || self->closed_) return;
      // Only a request that never got its answer counts as cut short.
      if (!self->answered_) {
        self->server_.counters_.closedDeadline.fetch_add(1, std::memory_order_relaxed);
      }
      self->close();
    });
    read();
  }

 private:
  void read() {
    socket_.async_read_some(
        asio::buffer(chunk_),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
          // Any read error, including the peer's EOF before a full head, ends the connection
          // without an answer.
          if (ec || self->closed_) return self->close();
          self->onRead(n);
        });
  }

  void onRead(size_t n) {
    // head_ keeps every byte read so far, and headEnd rescans it from the start each time; the
    // byte bound keeps that rescan short.
    head_.append(chunk_, n);
    size_t end = headEnd(head_);
    if (end == std::string::npos) {
      // With no blank line yet, a head that reaches the bound is refused, so an endless header
      // line never grows head_ beyond the bound plus one chunk.
      if (head_.size() >= server_.options_.maxRequestBytes) {
        server_.counters_.rejectedTooLarge.fetch_add(1, std::memory_order_relaxed);
        HttpResponse r{.status = 431, .body = "request head too large\n"};
        return answer(r, false);
      }
      return read();
    }
    // A complete head can arrive in a single read and still exceed the bound (a 300-byte head
    // under a 256 bound fits one 1024-byte chunk), so the found end is checked too.
    if (end > server_.options_.maxRequestBytes) {
      server_.counters_.rejectedTooLarge.fetch_add(1, std::memory_order_relaxed);
      HttpResponse r{.status = 431, .body = "request head too large\n"};
      return answer(r, false);
    }
    // Any bytes after the head, such as a body, stay in head_ unused, and lingerClose drains the
    // rest from the socket.
    handleHead(std::string_view(head_).substr(0, end));
  }

  // "METHOD SP target SP HTTP/x.y" on the first line; headers are ignored.
  void handleHead(std::string_view head) {
    // Only the first line is parsed; without a '\n' the whole head is used, and a trailing '\r' is
    // dropped so CRLF and LF heads parse the same.
    std::string_view line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // There must be exactly two spaces: "GET" has none and "GET /a b HTTP/1.1" has three, and both
    // are answered 400.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
      return badRequest(400, "malformed request line\n");
    }
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    // The version only has to start with "HTTP/", so "SMTP" is refused; the target must begin with
    // '/', so "x" is refused.
    if (version.substr(0, 5) != "HTTP/" || target.empty() || target[0] != '/') {
      return badRequest(400, "malformed request line\n");
    }
    bool head_only = method == "HEAD";
    // The method is checked after the line's shape, so a malformed line is 400 whatever its
    // method, and a well-formed POST is 405.
    if (method != "GET" && !head_only) return badRequest(405, "only GET and HEAD\n");
    // The query is cut off before the handler sees the target: "/x?name=v" becomes "/x".
    std::string_view path = target.substr(0, target.find('?'));
    // Counts every handler call, whatever status the handler returns.
    server_.counters_.requests.fetch_add(1, std::memory_order_relaxed);
    HttpResponse r = server_.handler_(path);
    answer(r, head_only);
  }

  void badRequest(int status, const char* text) {
    server_.counters_.rejectedBadRequest.fetch_add(1, std::memory_order_relaxed);
    HttpResponse r{.status = status, .body = text};
    answer(r, false);
  }

  void answer(const HttpResponse& r, bool headOnly) {
    // The answer is built in the member out_ because async_write still reads that buffer after
    // this function returns. HEAD gets the Content-Length its body would have, but no body.
    out_ = stringPrintf("HTTP/1.1 %d %s\r\n", r.status, reasonPhrase(r.status));
    out_ += "Content-Type: " + r.contentType + "\r\n";
    out_ += stringPrintf("Content-Length: %zu\r\n", r.body.size());
    if (r.status == 405) out_ += "Allow: GET, HEAD\r\n";
    out_ += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (!headOnly) out_ += r.body;
    // Set before the write starts, so a deadline that fires during a slow write is not counted as
    // cut short.
    answered_ = true;
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                        if (ec || self->closed_) return self->close();
                        // Once the whole answer is written, the connection waits for the client to
                        // leave instead of closing at once.
                        self->lingerClose();
                      });
  }

  // Closing with unread request bytes in the socket (a head past the bound, a
  // body) would reset the connection and could destroy the answer before the
  // client reads it: end the sending side, then discard what arrives until the
  // client closes (or the deadline closes it).
  void lingerClose() {
    boost::system::error_code ignored;
    // Sends FIN so the client sees the end of the answer, while the read side stays open for
    // draining.
    socket_.shutdown(Protocol::socket::shutdown_send, ignored);
    discard();
  }

  // Reads into chunk_ and drops the bytes until EOF, an error, or close() from the deadline ends
  // the loop; each pass captures self again, so the connection lives as long as the loop does.
  void discard() {
    socket_.async_read_some(
        asio::buffer(chunk_),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
          if (ec || self->closed_) return self->close();
          self->discard();
        });
  }

  // closed_ makes this idempotent, because the timer, read and write handlers can all call it.
  // Closing the socket and cancelling the timer make pending handlers run with an error and drop
  // their shared_ptr, which destroys the Connection.
  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(Protocol::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
  }

  StatusServer& server_;
  Protocol::socket socket_;
  asio::steady_timer timer_;
  char chunk_[kReadChunkBytes];
  std::string head_;
  std::string out_;
  bool closed_ = false;
  bool answered_ = false;  // the answer is written or being written
};

StatusServer::StatusServer(StatusHandler handler, StatusServerOptions options)
    : handler_(std::move(handler)), options_(options) {}

Result<std::unique_ptr<StatusServer>> StatusServer::open(const StatusAddress& address,
                                                         StatusHandler handler,
                                                         StatusServerOptions options) {
  // The constructor is private, so servers are created only through open().
  std::unique_ptr<StatusServer> server(new StatusServer(std::move(handler), options));
  Protocol::endpoint endpoint;
  if (address.isUnix) {
    struct stat st;
    // lstat does not follow links, so a symlink at the path fails the S_ISSOCK test and is
    // refused; its target is never removed.
    if (::lstat(address.path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        return Status::Error(address.path + ": exists and is not a socket");
      }
      // A socket left by an earlier run; the PID check guards a live sibling.
      if (::unlink(address.path.c_str()) != 0) {
        return Status::Error(pathError("remove", address.path, errno));
      }
    }
    endpoint = Protocol::endpoint(asio::local::stream_protocol::endpoint(address.path));
  } else {
    endpoint = Protocol::endpoint(address.endpoint);
  }
  std::string where = address.isUnix ? address.path : address.endpoint.address().to_string();
  boost::system::error_code ec;
  server->acceptor_.open(endpoint.protocol(), ec);
  // reuse_address is set only for TCP, so a restart can bind while old connections linger; a Unix
  // path was already unlinked above.
  if (!ec && !address.isUnix) {
    server->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) server->acceptor_.bind(endpoint, ec);
  if (ec) return Status::Error("listen " + where + ": " + osErrorText(ec));
  // Recorded right after bind, so if listen or chmod fails, destroying the returned-away server
  // runs stop() and unlinks the file just created.
  if (address.isUnix) server->socketPath_ = address.path;
  if (!ec) server->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Status::Error("listen " + where + ": " + osErrorText(ec));
  if (address.isUnix) {
    // Group access is set only after listen, so until then the file carries whatever mode the
    // umask gave it.
    if (::chmod(address.path.c_str(), 0660) != 0) {
      return Status::Error(pathError("chmod", address.path, errno));
    }
  } else {
    // The generic endpoint has no port accessor, so its raw sockaddr bytes are copied into a TCP
    // endpoint to read the port. When port 0 was requested, this is the port the kernel chose.
    asio::ip::tcp::endpoint local(address.endpoint.protocol(), 0);
    Protocol::endpoint bound = server->acceptor_.local_endpoint(ec);
    if (!ec && bound.size() <= local.capacity()) {
      std::memcpy(local.data(), bound.data(), bound.size());
      local.resize(bound.size());
      server->port_ = local.port();
    }
  }
  return server;
}

StatusServer::~StatusServer() { stop(); }

void StatusServer::start() {
  doAccept();
  // The first accept is queued before the thread starts, so io_.run() has work and does not return
  // at once.
  thread_ = std::thread([this] { runGuarded("statusServer", [this] { io_.run(); }); });
}

void StatusServer::doAccept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, Protocol::socket socket) {
    // Once stop() has closed the acceptor, or the accept was aborted, the loop ends without
    // queuing another accept.
    if (!acceptor_.is_open() || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or the like: try again shortly instead of spinning.
      acceptRetry_.expires_after(kAcceptRetryWait);
      acceptRetry_.async_wait([this](const boost::system::error_code& e) {
        if (!e) doAccept();
      });
      return;
    }
    // A connection over the cap is still accepted, which takes it out of the kernel's backlog, and
    // is then closed without an answer.
    if (open_ >= options_.maxConnections) {
      counters_.rejectedConnectionLimit.fetch_add(1, std::memory_order_relaxed);
      boost::system::error_code ignored;
      socket.close(ignored);
    } else {
      std::make_shared<Connection>(*this, std::move(socket))->start();
    }
    // Every path except a failed accept queues the next accept here; a failed accept queues it
    // from the retry timer instead.
    doAccept();
  });
}

void StatusServer::stop() {
  // io_.stop() makes run() return with handlers still pending; Connections held by those handlers
  // are destroyed when io_ is. The acceptor is closed after the join, so no handler can be using
  // it at that point.
  io_.stop();
  if (thread_.joinable()) thread_.join();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  removeSocketFile();
}

void StatusServer::removeSocketFile() {
  // exchange ensures the unlink happens once, even if several threads call this or stop() calls it
  // again.
  if (socketPath_.empty() || socketFileRemoved_.exchange(true)) return;
  ::unlink(socketPath_.c_str());
}

}  // namespace ombrexa
