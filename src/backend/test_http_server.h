// Test helpers of the backend tests, header-only and included only by *_test.cc
// files: a small HTTP/1.1 server on loopback (port 0, optionally TLS, one thread
// per connection, keep-alive, every wait bounded) that records the requests it
// reads and answers through a handler; the decoders of what the sender encodes
// (base64, gzip, multipart/form-data). The handler runs on the connection
// threads; requests() and connections() are safe from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ombrexa::testhttp {

// A request as the server read it. Headers keep their order and any duplicates, and body holds
// exactly Content-Length bytes.
struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header, matched without regard to case; nullopt if absent.
  std::optional<std::string> header(std::string_view name) const {
    // A linear scan in order, so a repeated header yields its first value; strcasecmp makes
    // "content-length" match "Content-Length".
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return std::nullopt;
  }
};

// The handler's answer. replyText adds Content-Length when the headers lack it, and adds
// Connection: close when close is set.
struct Reply {
  std::string statusLine = "HTTP/1.1 200 OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;  // close the connection after the reply
};

inline Reply okReply(std::string body = "") {
  Reply r;
  r.body = std::move(body);
  return r;
}

inline Reply errorReply() {
  Reply r;
  r.statusLine = "HTTP/1.1 500 Internal Server Error";
  return r;
}

// Upper bound for any single wait of the server.
inline constexpr std::chrono::seconds kServerIoWait{10};
// How often the server's waits look at the stop flag.
inline constexpr int kServerPollMillis = 20;

class TestServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  // With `tls` (owned by the caller, alive as long as the server) every
  // connection is TLS.
  explicit TestServer(Handler handler, SSL_CTX* tls = nullptr)
      : handler_(std::move(handler)), tls_(tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0) {
      throw std::runtime_error("test server cannot listen");
    }
    socklen_t len = sizeof addr;
    // sin_port is still 0 from the value-initialised address, so bind took an ephemeral port;
    // getsockname reads the chosen one back.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // stop_ is set first because the acceptor and every readSome check it at least every
  // kServerPollMillis. The acceptor is joined before conns_ is swapped out, so no thread can be
  // added afterwards. Joining outside mu_ lets connection threads still take mu_ to record
  // requests.
  ~TestServer() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(fd_);
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string base(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  // poll with a short timeout, rather than a blocking accept, lets the loop notice stop_; accept4
  // runs only once the listener is readable.
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kServerPollMillis) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      connections_++;
      std::lock_guard<std::mutex> lock(mu_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  // Reads some bytes; 0 on end, error, stop or after kServerIoWait without data.
  ssize_t readSome(int fd, SSL* ssl, char* buf, size_t n) {
    auto deadline = std::chrono::steady_clock::now() + kServerIoWait;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      // Bytes OpenSSL has already decrypted sit in its buffer and do not make the socket readable,
      // so poll is skipped while SSL_pending reports some.
      if (!(ssl && SSL_pending(ssl) > 0)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kServerPollMillis) <= 0) continue;
      }
      ssize_t got = ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : ::recv(fd, buf, n, 0);
      // An error and a closed peer both become 0, which serveRequests treats as the end of the
      // connection.
      return got > 0 ? got : 0;
    }
    return 0;
  }

  static bool writeAll(int fd, SSL* ssl, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                      : ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // The request line and headers of `head` (without the blank line).
  static Request parseHead(const std::string& head) {
    Request req;
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    // The method runs up to the first space and the target lies between the first and last space,
    // so "GET /a HTTP/1.1" gives "GET" and "/a".
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    return req;
  }

  static std::string replyText(const Request& req, const Reply& r) {
    std::string out = r.statusLine + "\r\n";
    bool hasLength = false;
    for (const auto& [k, v] : r.headers) {
      out += k + ": " + v + "\r\n";
      if (strcasecmp(k.c_str(), "Content-Length") == 0) hasLength = true;
    }
    // A reply to CONNECT gets no automatic Content-Length, because HTTP forbids that header on a
    // successful CONNECT answer.
    if (!hasLength && req.method != "CONNECT") {
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    }
    if (r.close) out += "Connection: close\r\n";
    return out + "\r\n" + r.body;
  }

  void serve(int fd) {
    SSL* ssl = nullptr;
    if (tls_) {
      // The receive timeout stays on the socket after the handshake, but readSome polls before
      // each read.
      timeval tv{5, 0};  // bounds the handshake
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      // A failed handshake closes the socket before anything is read, so no request is recorded
      // for that connection.
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    serveRequests(fd, ssl);
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }

  // Answers requests on one connection until it ends or a reply closes it.
  void serveRequests(int fd, SSL* ssl) {
    // in keeps any bytes past the current request, so pipelined requests that arrive in one read
    // are answered in order on later turns.
    std::string in;
    char buf[65536];
    for (;;) {
      size_t headEnd;
      // The head ends at the first blank line. For example, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"
      // gives headEnd 23, and erase(0, 27) drops the head with its terminator.
      while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = readSome(fd, ssl, buf, sizeof buf);
        if (n == 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      Request req = parseHead(in.substr(0, headEnd));
      in.erase(0, headEnd + 4);
      // Only Content-Length frames a body, so a request without that header has an empty body.
      size_t length = std::stoul(req.header("Content-Length").value_or("0"));
      while (in.size() < length) {
        ssize_t n = readSome(fd, ssl, buf, sizeof buf);
        if (n == 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      req.body = in.substr(0, length);
      in.erase(0, length);
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The request is recorded before the handler runs, so a test that has received its reply
        // finds the request in requests().
        requests_.push_back(req);
      }
      Reply r = handler_(req);
      // The connection ends when the write fails or the reply asked to close; otherwise the loop
      // waits for the next request on the same connection.
      if (!writeAll(fd, ssl, replyText(req, r)) || r.close) return;
    }
  }

  Handler handler_;
  SSL_CTX* tls_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;  // guarded by mu_
  std::vector<Request> requests_;   // guarded by mu_
};

// The output buffer of in.size() bytes is large enough, since decoding never grows the data.
// EVP_DecodeBlock counts padding as output bytes, so the result is cut by the number of trailing
// '='. A 4-character input ending in "==" yields 3, minus 2, giving 1 byte.
inline std::string base64Decode(const std::string& in) {
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) throw std::runtime_error("bad base64");
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad++;
  if (in.size() > 1 && in[in.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

inline std::string gunzip(const std::string& gz) {
  z_stream zs{};
  // Window bits 15 plus 16 make zlib expect and check a gzip header and trailer rather than a zlib
  // one.
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || zs.avail_in != 0) throw std::runtime_error("bad gzip");
  return out;
}

// The fields of a multipart/form-data body in their order: (name, data).
inline std::vector<std::pair<std::string, std::string>> parseMultipart(
    const std::string& body, const std::string& contentType) {
  const std::string prefix = "multipart/form-data; boundary=";
  // The boundary is everything after the fixed prefix, so the Content-Type must match that prefix
  // exactly, with no quotes or further parameters.
  if (contentType.rfind(prefix, 0) != 0) throw std::runtime_error("not multipart");
  const std::string delim = "--" + contentType.substr(prefix.size());
  std::vector<std::pair<std::string, std::string>> out;
  if (body.rfind(delim + "\r\n", 0) != 0) throw std::runtime_error("bad multipart start");
  // With boundary B, the body starts with "--B\r\n" and each part ends at "\r\n--B". After a
  // delimiter, "--\r\n" ends the body, while "\r\n" starts the next part.
  size_t pos = delim.size() + 2;
  for (;;) {
    size_t next = body.find("\r\n" + delim, pos);
    if (next == std::string::npos) throw std::runtime_error("bad multipart part");
    std::string part = body.substr(pos, next - pos);
    size_t sep = part.find("\r\n\r\n");
    std::string head = part.substr(0, sep);
    // Takes everything after the first name=" up to the end of the part's head and drops the last
    // character, the closing quote, so name="..." must come last in the head.
    std::string name = head.substr(head.find("name=\"") + 6);
    name.pop_back();
    out.emplace_back(name, part.substr(sep + 4));
    pos = next + 2 + delim.size();
    if (body.compare(pos, 4, "--\r\n") == 0) break;
    pos += 2;
  }
  return out;
}

}  // namespace ombrexa::testhttp
