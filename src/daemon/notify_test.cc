/*
 * Tests the notifier against a real datagram socket bound in the test, which plays the receiving
 * end. The cases cover a path and an abstract name, addresses that disable sending, and watchdog
 * settings read from the environment. A final case checks that a receiver that never reads makes
 * sends fail instead of block.
 */
#include "daemon/notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "core/testing/temp_dir.h"

namespace ombrexa {
namespace {

// A datagram socket standing in for systemd's: `name` is a path, or an
// abstract name with a leading '@'.
class FakeSystemd {
 public:
  explicit FakeSystemd(const std::string& name) {
    // The receive timeout below lets a missing datagram fail the expectation after 5 s instead of
    // hanging the test.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    if (name[0] == '@') a.sun_path[0] = '\0';
    // The length matches what the notifier computes: the terminating NUL is counted only for a
    // path name.
    socklen_t len = offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0) << name;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeSystemd() { ::close(fd_); }

  // The next datagram, or "" after 5 s (or without blocking when `wait` is false).
  std::string next(bool wait = true) {
    char buf[4096];
    // MSG_DONTWAIT with nothing queued returns -1 at once. That, and the timeout, both map to "".
    ssize_t n = ::recv(fd_, buf, sizeof buf, wait ? 0 : MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
};

TEST(SystemdNotify, SendsOneDatagramToAPathOrAnAbstractSocket) {
  TempDir tmp;
  const std::string names[] = {tmp.path("notify"),
                               "@ombrexa-notify-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    FakeSystemd systemd(name);
    SystemdNotifier n(name, std::chrono::microseconds(0));
    ASSERT_TRUE(n.enabled()) << name;
    EXPECT_TRUE(n.notify("READY=1\nSTATUS=Collecting").ok()) << name;
    EXPECT_EQ(systemd.next(), "READY=1\nSTATUS=Collecting") << name;
    EXPECT_TRUE(n.notify("STOPPING=1").ok());
    EXPECT_EQ(systemd.next(), "STOPPING=1");
    // With a zero interval the ping must send nothing, which the non-blocking read below confirms.
    n.watchdogPing();  // watchdog off: nothing
    EXPECT_EQ(systemd.next(false), "");
  }
}

TEST(SystemdNotify, WithoutASocketNothingIsSent) {
  // None of these starts with '/' or '@', so each is rejected before any socket is opened.
  for (const char* address : {"", "vsock:2:1234", "relative/path"}) {
    SystemdNotifier n(address, std::chrono::microseconds(30'000'000));
    EXPECT_FALSE(n.enabled()) << address;
    EXPECT_TRUE(n.notify("READY=1").ok()) << address;
    // A 30 s watchdog was passed, yet the interval reads 0 because no socket was opened.
    EXPECT_EQ(n.watchdogInterval().count(), 0) << address;
    n.watchdogPing();
  }
}

TEST(SystemdNotify, WatchdogFromTheEnvironment) {
  TempDir tmp;
  std::string path = tmp.path("notify");
  FakeSystemd systemd(path);
  std::string self = std::to_string(::getpid());
  struct Case {
    const char* usec;  // nullptr: unset
    std::string pid;   // "": unset
    int64_t expected;  // microseconds; 0 = off
  };
  // "1" stands for a process other than this one, so a valid interval must still be dropped.
  const Case kCases[] = {
      {"30000000", "", 30'000'000},
      {"30000000", self, 30'000'000},
      {"30000000", "1", 0},  // meant for another process
      {"0", "", 0},
      {"abc", "", 0},
      {"-5", "", 0},
      {nullptr, "", 0},
  };
  for (const Case& c : kCases) {
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    if (c.usec) {
      ::setenv("WATCHDOG_USEC", c.usec, 1);
    } else {
      ::unsetenv("WATCHDOG_USEC");
    }
    if (c.pid.empty()) {
      ::unsetenv("WATCHDOG_PID");
    } else {
      ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    }
    SystemdNotifier n = SystemdNotifier::fromEnvironment();
    EXPECT_TRUE(n.enabled());
    EXPECT_EQ(n.watchdogInterval().count(), c.expected) << (c.usec ? c.usec : "unset") << " " << c.pid;
    n.watchdogPing();
    // Waits for a datagram only when a ping is expected. Otherwise it checks without blocking that
    // none arrived.
    EXPECT_EQ(systemd.next(c.expected > 0), c.expected > 0 ? "WATCHDOG=1" : "")
        << (c.usec ? c.usec : "unset");
  }
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

// A receiver that never reads: sends fail once its queue is full, but never
// block the caller (the watchdog ping runs on the monitor loop).
TEST(SystemdNotify, AFullSocketNeverBlocks) {
  TempDir tmp;
  std::string path = tmp.path("notify");
  FakeSystemd systemd(path);
  SystemdNotifier n(path, std::chrono::microseconds(1'000'000));
  bool failed = false;
  // Stops at the first failed send. The 100,000 bound ends the loop should the queue never fill.
  for (int i = 0; i < 100'000 && !failed; ++i) failed = !n.notify("WATCHDOG=1").ok();
  EXPECT_TRUE(failed) << "the receiver's queue never filled";
  // The earliest queued datagram is still there, so the failures came from a full queue, not a
  // broken socket.
  EXPECT_EQ(systemd.next(), "WATCHDOG=1");
}

}  // namespace
}  // namespace ombrexa
