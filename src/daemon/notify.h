// systemd's service notification protocol, written directly: one datagram of
// "KEY=VALUE" lines to the AF_UNIX socket named by $NOTIFY_SOCKET (a path, or
// an abstract name written with a leading '@'). Without $NOTIFY_SOCKET (not
// started by systemd, or not Type=notify) every call does nothing. Sends never
// block: a full socket drops the message (systemd reads them at once).
//
// The daemon-wide notifier reads the environment once, on the entry thread
// before other threads exist (first call of systemdNotifier()); after that
// notify() and watchdogPing() are safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/status.h"

namespace ombrexa {

class SystemdNotifier {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (the watchdog is on
  // when WATCHDOG_USEC is a positive number and WATCHDOG_PID, when set, is
  // this process).
  static SystemdNotifier fromEnvironment();

  // `socketAddress` as in $NOTIFY_SOCKET ("" = off); `watchdog` 0 = off.
  SystemdNotifier(std::string_view socketAddress, std::chrono::microseconds watchdog);
  ~SystemdNotifier();
  SystemdNotifier(SystemdNotifier&& other) noexcept;
  SystemdNotifier& operator=(SystemdNotifier&&) = delete;
  SystemdNotifier(const SystemdNotifier&) = delete;

  bool enabled() const { return fd_ >= 0; }
  // The interval systemd expects pings within; 0 when the watchdog is off.
  std::chrono::microseconds watchdogInterval() const { return watchdog_; }

  // Sends `state` ("READY=1", "STOPPING=1", "STATUS=..."; lines joined with
  // '\n') as one datagram. Ok and nothing sent when disabled.
  Status notify(std::string_view state) const;

  // "WATCHDOG=1" when the watchdog is on; called from the monitor loop (at
  // most once a second), so a stuck loop stops the pings.
  void watchdogPing() const;

 private:
  int fd_ = -1;
  std::string address_;  // sockaddr_un bytes, ready for sendto
  std::chrono::microseconds watchdog_{0};
};

// The daemon-wide notifier, from the environment at the first call.
SystemdNotifier& systemdNotifier();

}  // namespace ombrexa
