#include "base/service_notify.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "base/log.h"

namespace tarvok {
namespace {

// The loop pings every half period: below a second that is a busy loop (and
// 1 µs halves to nothing), and past what the steady clock's nanoseconds hold
// a deadline would wrap.
constexpr uint64_t kMinWatchdogUsec = 1'000'000;
constexpr uint64_t kMaxWatchdogUsec = static_cast<uint64_t>(
    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds::max()).count());

// A whole unsigned decimal number, or none; digits past 64 bits give the
// largest value.
std::optional<uint64_t> decimal(std::string_view text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

// The watchdog period WATCHDOG_USEC gives, or none (said in one line) when it
// is not one the loop can keep.
std::optional<std::chrono::microseconds> usableWatchdogPeriod(std::string_view text) {
  const auto usec = decimal(text);
  if (!usec) {
    logf("[Agent] WATCHDOG_USEC={} não é um número de microssegundos: watchdog ignorado", text);
    return std::nullopt;
  }
  if (*usec < kMinWatchdogUsec || *usec > kMaxWatchdogUsec) {
    logf("[Agent] WATCHDOG_USEC={} fora do intervalo aceito ({} a {}): watchdog ignorado", text,
         kMinWatchdogUsec, kMaxWatchdogUsec);
    return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<int64_t>(*usec));
}

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

}  // namespace

ServiceNotifier::ServiceNotifier(ServiceNotifier&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      address_(other.address_),
      addressLength_(other.addressLength_),
      watchdog_(std::exchange(other.watchdog_, std::nullopt)) {}

ServiceNotifier& ServiceNotifier::operator=(ServiceNotifier&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    address_ = other.address_;
    addressLength_ = other.addressLength_;
    watchdog_ = std::exchange(other.watchdog_, std::nullopt);
  }
  return *this;
}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ServiceNotifier> ServiceNotifier::from(std::string_view socket,
                                              std::string_view watchdogUsec,
                                              std::string_view watchdogPid, pid_t self) {
  ServiceNotifier n;
  if (socket.empty()) return n;
  // An abstract name has no terminating NUL and its length counts exactly;
  // a path is terminated, as the kernel expects either way.
  const bool abstract = socket.front() == '@';
  if (!abstract && socket.front() != '/') {
    return Error{
        fmt::format("NOTIFY_SOCKET={} não é um caminho nem um nome abstrato (@...)", socket)};
  }
  if (socket.size() >= sizeof(n.address_.sun_path) || (abstract && socket.size() < 2)) {
    return Error{fmt::format("NOTIFY_SOCKET={} tem tamanho inválido", socket)};
  }
  n.address_.sun_family = AF_UNIX;
  std::memcpy(n.address_.sun_path, socket.data(), socket.size());
  if (abstract) n.address_.sun_path[0] = '\0';
  n.addressLength_ =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() + (abstract ? 0 : 1));

  const auto pid = decimal(watchdogPid);
  // A watchdog meant for another process (the variable was inherited) is
  // not this one's to feed.
  const bool ours = watchdogPid.empty() || (pid && *pid == static_cast<uint64_t>(self));
  if (!watchdogUsec.empty() && ours) n.watchdog_ = usableWatchdogPeriod(watchdogUsec);

  n.fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (n.fd_ < 0) {
    return Error{fmt::format("NOTIFY_SOCKET={}: socket: {}", socket, std::strerror(errno))};
  }
  return n;
}

Result<ServiceNotifier> ServiceNotifier::fromEnvironment() {
  return from(environment("NOTIFY_SOCKET"), environment("WATCHDOG_USEC"),
              environment("WATCHDOG_PID"), ::getpid());
}

Status ServiceNotifier::notify(std::string_view message) const {
  if (fd_ < 0) return {};
  const ssize_t sent = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&address_), addressLength_);
  if (sent < 0) {
    return Error{fmt::format("aviso {} ao systemd falhou: {}", message, std::strerror(errno))};
  }
  return {};
}

}  // namespace tarvok
