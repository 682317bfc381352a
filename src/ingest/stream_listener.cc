/*
 * Opens a listening stream socket, TCP or Unix, and hands accepted connections to a single accept
 * thread as raw non-blocking descriptors. open() creates, binds and listens on the acceptor, then
 * prepareWakeup() adds an eventfd and makes the acceptor non-blocking. accept() loops over accept4
 * and a poll on the listening descriptor plus the eventfd. close() and beginDrain() set their
 * flags under mutex_ and write the eventfd to wake that poll. Only accept() or the destructor
 * closes the descriptor itself, through closeSocketLocked().
 */
#include "ingest/stream_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/socket_base.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/log.h"
#include "core/net_address.h"
#include "core/os_error.h"
#include "ingest/listen_address.h"

namespace ombrexa {

namespace {

// The file-creation mask while the socket file is made: the file gets mode
// 0666 so that PHP processes of any user can connect.
constexpr mode_t kSocketUmask = 0111;

// The largest listen backlog the system allows (the kernel caps any request
// at net.core.somaxconn).
int maxListenBacklog() {
  // A missing or unreadable file, or a value of zero or below, falls back to SOMAXCONN.
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int n = 0;
  if (in >> n && n > 0) return n;
  return SOMAXCONN;
}

// filepath.Dir: the path without its last element; "." without a slash.
std::string directoryOf(const std::string& path) {
  // "/run/a.sock" gives "/run", "/a.sock" gives "/", and "a.sock" gives ".".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

StreamListener::StreamListener(std::string address, bool unix, bool loopback)
    : address_(std::move(address)), unix_(unix), loopback_(loopback), acceptor_(io_) {}

StreamListener::~StreamListener() {
  // close() runs first so that a Unix socket's file is removed and the flags are set before the
  // descriptor and the eventfd are closed.
  close();
  std::lock_guard<std::mutex> lock(mutex_);
  closeSocketLocked();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Result<std::unique_ptr<StreamListener>> StreamListener::open(const std::string& bindAddr) {
  namespace asio = boost::asio;
  using generic = asio::generic::stream_protocol;
  boost::system::error_code ec;

  if (isIpAddressAndPort(bindAddr)) {
    std::unique_ptr<StreamListener> l(
        new StreamListener(bindAddr, /*unix=*/false, isLoopbackBindAddress(bindAddr)));
    auto fail = [&](const std::string& err) -> Status {
      return Status::Error(
          stringPrintf("Listen to TCP address %s: %s\n", bindAddr.c_str(), err.c_str()));
    };
    Result<asio::ip::tcp::endpoint> ep = resolveTcpBindAddress(bindAddr);
    if (!ep.ok()) return fail(ep.message());
    asio::ip::tcp::endpoint endpoint = *ep;
    bool wildcard = endpoint.address().is_v6() && endpoint.address().is_unspecified();
    l->acceptor_.open(generic(endpoint.protocol()), ec);
    // When an IPv6 wildcard cannot be opened, as on a host without IPv6, the listener retries with
    // the IPv4 wildcard on the same port.
    if (ec && wildcard) {
      endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), endpoint.port());
      wildcard = false;
      l->acceptor_.open(generic(endpoint.protocol()), ec);
    }
    if (ec) return fail("socket: " + osErrorText(ec));
    l->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    // Turning v6_only off lets the IPv6 wildcard also take IPv4 clients; a failure here is not
    // checked, since bind overwrites ec.
    if (wildcard) l->acceptor_.set_option(asio::ip::v6_only(false), ec);
    l->acceptor_.bind(generic::endpoint(endpoint), ec);
    if (ec) return fail("listen tcp " + bindAddr + ": bind: " + osErrorText(ec));
    l->acceptor_.listen(maxListenBacklog(), ec);
    if (ec) return fail("listen tcp " + bindAddr + ": listen: " + osErrorText(ec));
    asio::ip::tcp::endpoint local;
    socklen_t len = static_cast<socklen_t>(local.capacity());
    // This reads back the port actually bound, so binding port 0 reports the port the kernel
    // chose; if the call fails, tcpPort_ stays 0.
    if (::getsockname(l->acceptor_.native_handle(), local.data(), &len) == 0) {
      l->tcpPort_ = local.port();
    }
    if (Status s = l->prepareWakeup(); !s.ok()) return fail(s.message());
    logf("Listening for TCP connections on %s.", bindAddr.c_str());
    return l;
  }

  std::unique_ptr<StreamListener> l(new StreamListener(bindAddr, /*unix=*/true, false));
  // The mask is set before any check, and RestoreMask puts the previous mask back on every return
  // path.
  mode_t previous = ::umask(kSocketUmask);
  struct RestoreMask {
    mode_t mask;
    ~RestoreMask() { ::umask(mask); }
  } restore{previous};

  std::string dir = directoryOf(bindAddr);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    int err = errno;
    return Status::Error(stringPrintf("Cannot create socket, directory does not exist: %s\n",
                                      ("stat " + dir + ": " + osErrorText(err)).c_str()));
  }
  auto fail = [&](const std::string& err) -> Status {
    return Status::Error(stringPrintf("Listen Unix Socket: %s\n", err.c_str()));
  };
  asio::local::stream_protocol::endpoint endpoint;
  // The path and its terminating NUL must fit into sun_path; a path whose length equals that
  // field's size or exceeds it is rejected before bind.
  if (bindAddr.size() >= endpoint.capacity() - offsetof(sockaddr_un, sun_path)) {
    return fail("listen unix " + bindAddr + ": bind: invalid argument");
  }
  endpoint.path(bindAddr);
  l->acceptor_.open(generic(endpoint.protocol()), ec);
  if (ec) return fail("listen unix " + bindAddr + ": socket: " + osErrorText(ec));
  l->acceptor_.bind(generic::endpoint(endpoint), ec);
  if (ec) return fail("listen unix " + bindAddr + ": bind: " + osErrorText(ec));
  l->acceptor_.listen(maxListenBacklog(), ec);
  if (ec) {
    ::unlink(bindAddr.c_str());
    return fail("listen unix " + bindAddr + ": listen: " + osErrorText(ec));
  }
  if (Status s = l->prepareWakeup(); !s.ok()) {
    ::unlink(bindAddr.c_str());
    return fail(s.message());
  }
  logf("Listening for Unix Socket connections at %s.", bindAddr.c_str());
  return l;
}

Status StreamListener::prepareWakeup() {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return Status::Error(std::string("eventfd: ") + osErrorText(errno));
  boost::system::error_code ec;
  acceptor_.non_blocking(true, ec);
  if (ec) return Status::Error("non-blocking: " + osErrorText(ec));
  // accept() and close() work on this cached descriptor rather than on the acceptor.
  listenFd_ = acceptor_.native_handle();
  protocol_ = acceptor_.local_endpoint(ec).protocol();
  if (ec) return Status::Error("local address: " + osErrorText(ec));
  return Status::Ok();
}

bool StreamListener::accept(int& fd, boost::system::error_code& ec) {
  ec.clear();
  fd = -1;
  for (;;) {
    if (closed_.load()) {
      std::lock_guard<std::mutex> lock(mutex_);
      closeSocketLocked();
      return false;
    }
    // The flag is read before accept4, so an empty backlog that ends a drain was seen after that
    // drain had begun.
    const bool draining = draining_.load();
    // Taken straight from the kernel: a connection whose message is handled
    // at once never needs registering with an io_context's poller.
    fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int err = fd < 0 ? errno : 0;
    if (fd < 0 && err == EINTR) continue;
    if (fd >= 0 || (err != EAGAIN && err != EWOULDBLOCK)) {
      if (fd < 0) {
        ec.assign(err, boost::system::system_category());
        // shutdown() from close() makes a waiting accept4 fail; the next pass then sees closed_
        // and returns false instead of an error.
        if (closed_.load()) continue;  // the close woke us: report it as closed
      }
      return true;
    }
    if (draining) {
      // The backlog is empty: the drain is complete.
      close();
      continue;
    }
    // The eventfd is never read, so once written it stays readable; both writers lead to the loop
    // ending without polling again.
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    ::poll(fds, 2, -1);  // EINTR or a wake-up: the loop looks again
    // The coalescing wait applies only when a connection is waiting and no wake-up is pending, and
    // it waits on the eventfd alone, so close() or beginDrain() ends it early.
    if (coalesceWait_.count() > 0 && (fds[0].revents & POLLIN) && !(fds[1].revents & POLLIN)) {
      pollfd wake{wakeFd_, POLLIN, 0};
      ::poll(&wake, 1, static_cast<int>(coalesceWait_.count()));
    }
  }
}

void StreamListener::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The exchange makes a second call return before it touches anything.
  if (closed_.exchange(true)) return;
  if (listenFd_ >= 0) {
    // Stops a TCP listener at once; the descriptor itself is closed by the
    // accept thread (or the destructor) so that its number cannot be reused
    // under a poll that still waits on it.
    ::shutdown(listenFd_, SHUT_RDWR);
  }
  // unlinked_ is shared with beginDrain(), so the file is removed at most once.
  if (unix_ && !unlinked_) ::unlink(address_.c_str());
  unlinked_ = true;
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

void StreamListener::beginDrain() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A drain after close(), or a second drain, changes nothing.
  if (closed_.load() || draining_.exchange(true)) return;
  if (unix_ && !unlinked_) ::unlink(address_.c_str());
  unlinked_ = true;
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

// The caller holds mutex_; resetting listenFd_ keeps the number from being used after it is
// closed.
void StreamListener::closeSocketLocked() {
  boost::system::error_code ec;
  if (acceptor_.is_open()) acceptor_.close(ec);
  listenFd_ = -1;
}

std::unique_ptr<StreamListener> openBindAddressListener(const std::string& bindAddr) {
  Result<std::unique_ptr<StreamListener>> l = StreamListener::open(bindAddr);
  if (!l.ok()) {
    logLine(l.message());
    ::_exit(1);
  }
  return std::move(*l);
}

}  // namespace ombrexa
