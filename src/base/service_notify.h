#pragma once
// Messages to the service manager that started this process ("READY=1",
// "WATCHDOG=1", ...): one datagram each to the Unix socket it names in
// NOTIFY_SOCKET, a path or, with a leading "@", an abstract-namespace name.
// Without NOTIFY_SOCKET every call does nothing.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace tarvok {

class ServiceNotifier {
 public:
  // None: nothing is sent.
  ServiceNotifier() = default;
  ServiceNotifier(ServiceNotifier&& other) noexcept;
  ServiceNotifier& operator=(ServiceNotifier&& other) noexcept;
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;
  ~ServiceNotifier();

  // `socket` as NOTIFY_SOCKET gives it (empty: none); `watchdogUsec` and
  // `watchdogPid` as WATCHDOG_USEC and WATCHDOG_PID give them: the watchdog
  // is on when the pid, if given, is `self` and the period is from 1 s up to
  // what the steady clock holds in nanoseconds (about 292 years); any other
  // period is logged and watched as none. An unusable socket name is an
  // error.
  static Result<ServiceNotifier> from(std::string_view socket, std::string_view watchdogUsec,
                                      std::string_view watchdogPid, pid_t self);
  // The same from this process's environment.
  static Result<ServiceNotifier> fromEnvironment();

  bool active() const { return fd_ >= 0; }
  // How often the manager expects "WATCHDOG=1" at the latest; none when it
  // watches nothing.
  std::optional<std::chrono::microseconds> watchdogPeriod() const { return watchdog_; }

  // Sends `message` as one datagram, without waiting: a manager that does
  // not read its socket never holds the caller up. Nothing without a socket.
  Status notify(std::string_view message) const;

 private:
  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace tarvok
