/*
 * Sends systemd service notifications as single datagrams over an AF_UNIX socket. fromEnvironment
 * turns the environment into a constructor call. The constructor converts the address text into
 * raw sockaddr_un bytes once and opens an unbound datagram socket. notify() then hands those bytes
 * to sendto on each call. When the address is rejected or the socket fails to open, fd_ stays -1:
 * notify() succeeds without sending and the watchdog interval stays 0.
 */
#include "daemon/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/os_error.h"

namespace ombrexa {
namespace {

// The sockaddr_un for a $NOTIFY_SOCKET value, or "" when it is not a path or
// an abstract name (systemd also knows vsock addresses; the daemon has no use
// for them).
std::string socketAddressBytes(std::string_view text) {
  if (text.empty() || (text[0] != '/' && text[0] != '@')) return {};
  sockaddr_un a{};
  // A name longer than sun_path is rejected. One of exactly sun_path bytes fits, but it gets no
  // terminator.
  if (text.size() > sizeof a.sun_path) return {};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, text.data(), text.size());
  // On Linux sun_path starts at offset 2, so "/run/n" gives 2 + 6 + 1 = 9 bytes and "@n" gives 2 +
  // 2 = 4.
  size_t len = offsetof(sockaddr_un, sun_path) + text.size();
  if (text[0] == '@') {
    a.sun_path[0] = '\0';  // abstract namespace: no terminator, exact length
  } else if (text.size() < sizeof a.sun_path) {
    len += 1;  // the terminating NUL
  }
  return std::string(reinterpret_cast<const char*>(&a), len);
}

template <typename T>
bool parseDecimal(const char* s, T& out) {
  if (s == nullptr || *s == '\0') return false;
  const char* end = s + std::strlen(s);
  // Fails unless the whole string is digits of T. "-5" fails for an unsigned T, and trailing text
  // leaves p short of end.
  auto [p, ec] = std::from_chars(s, end, out);
  return ec == std::errc() && p == end;
}

}  // namespace

SystemdNotifier SystemdNotifier::fromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  std::chrono::microseconds watchdog{0};
  uint64_t usec = 0;
  if (parseDecimal(std::getenv("WATCHDOG_USEC"), usec) && usec > 0) {
    const char* pidText = std::getenv("WATCHDOG_PID");
    long pid = 0;
    // An unset WATCHDOG_PID counts as this process; a set one must parse and match getpid()
    // exactly.
    bool forUs = pidText == nullptr || (parseDecimal(pidText, pid) && pid == ::getpid());
    if (forUs) watchdog = std::chrono::microseconds(usec);
  }
  return SystemdNotifier(socket != nullptr ? socket : "", watchdog);
}

SystemdNotifier::SystemdNotifier(std::string_view socketAddress,
                                 std::chrono::microseconds watchdog)
    : address_(socketAddressBytes(socketAddress)) {
  if (address_.empty()) return;
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The watchdog is kept only when the socket opened, so watchdogInterval() reads 0 whenever pings
  // could not be sent.
  if (fd_ >= 0) watchdog_ = watchdog;
}

SystemdNotifier::SystemdNotifier(SystemdNotifier&& other) noexcept
    : fd_(other.fd_), address_(std::move(other.address_)), watchdog_(other.watchdog_) {
  // The moved-from object gives up the descriptor, so only one destructor closes it.
  other.fd_ = -1;
}

SystemdNotifier::~SystemdNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

Status SystemdNotifier::notify(std::string_view state) const {
  if (fd_ < 0) return Status::Ok();
  ssize_t n;
  do {
    // MSG_DONTWAIT makes a full receiver fail with EAGAIN instead of blocking. That failure is not
    // retried and is returned as an error. MSG_NOSIGNAL keeps a vanished receiver from raising
    // SIGPIPE.
    n = ::sendto(fd_, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(address_.data()),
                 static_cast<socklen_t>(address_.size()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Status::Error("notify systemd: " + osErrorText(errno));
  return Status::Ok();
}

void SystemdNotifier::watchdogPing() const {
  if (watchdog_.count() > 0) (void)notify("WATCHDOG=1");
}

SystemdNotifier& systemdNotifier() {
  // A function-local static, so it is built once, at the first call, and reads the environment
  // only then.
  static SystemdNotifier notifier = SystemdNotifier::fromEnvironment();
  return notifier;
}

}  // namespace ombrexa
