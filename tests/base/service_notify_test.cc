// Messages to the service manager over a real Unix datagram socket.

#include "base/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace tarvok {
namespace {

// A bound datagram socket standing in for the manager's; `name` is a path
// or "@" and an abstract name, as NOTIFY_SOCKET gives them.
class Listener {
 public:
  explicit Listener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    const bool abstract = name.front() == '@';
    if (abstract) a.sun_path[0] = '\0';
    const auto len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next datagram, or none if nothing waits.
  std::optional<std::string> take() {
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

std::string tempSocketPath() {
  char dir[] = "/tmp/notify-XXXXXX";
  EXPECT_NE(::mkdtemp(dir), nullptr);
  return std::string(dir) + "/notify";
}

TEST(ServiceNotify, DeliversEachMessageToPathAndAbstractSockets) {
  const std::string path = tempSocketPath();
  const std::string abstract = "@tarvok-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    Listener manager(name);
    ASSERT_TRUE(manager.bound());
    auto n = ServiceNotifier::from(name, "", "", ::getpid());
    ASSERT_TRUE(n.ok()) << n.error().message;
    ASSERT_TRUE(n->active());
    ASSERT_TRUE(n->notify("READY=1").ok());
    ASSERT_TRUE(n->notify("WATCHDOG=1").ok());
    EXPECT_EQ(manager.take(), "READY=1");
    EXPECT_EQ(manager.take(), "WATCHDOG=1");
    EXPECT_EQ(manager.take(), std::nullopt);
  }
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

TEST(ServiceNotify, WithoutSocketNothingIsSent) {
  auto n = ServiceNotifier::from("", "30000000", "", ::getpid());
  ASSERT_TRUE(n.ok());
  EXPECT_FALSE(n->active());
  EXPECT_EQ(n->watchdogPeriod(), std::nullopt);
  EXPECT_TRUE(n->notify("READY=1").ok());
}

TEST(ServiceNotify, UnusableSocketNamesAreRefused) {
  for (const std::string& name :
       {std::string("run/notify"), std::string("@"), "/" + std::string(200, 'x')}) {
    EXPECT_FALSE(ServiceNotifier::from(name, "", "", ::getpid()).ok()) << name;
  }
}

TEST(ServiceNotify, WatchdogPeriodOnlyWhenMeantForThisProcess) {
  const pid_t self = ::getpid();
  const std::string me = std::to_string(self);
  const std::string other = std::to_string(self + 1);
  struct Case {
    std::string usec, pid;
    std::optional<std::chrono::microseconds> period;
  } cases[] = {
      {"20000000", "", std::chrono::seconds(20)},
      {"20000000", me, std::chrono::seconds(20)},
      {"20000000", other, std::nullopt},  // inherited from a parent
      {"0", "", std::nullopt},
      {"", "", std::nullopt},
      {"20s", "", std::nullopt},
      {"20000000", "x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto n = ServiceNotifier::from("@tarvok-notify-unused", c.usec, c.pid, self);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->watchdogPeriod(), c.period) << c.usec << " " << c.pid;
  }
}

// A period the loop cannot keep (its half rounds to nothing, or it does not
// fit the clock) would make the loop spin or wrap: it counts as no watchdog,
// said once.
TEST(ServiceNotify, WatchdogPeriodOutOfRangeIsIgnoredWithOneLine) {
  const std::string range = " fora do intervalo aceito (1000000 a 9223372036854775)";
  struct Case {
    std::string usec;
    std::optional<std::chrono::microseconds> period;
    std::string why;  // of the line for an ignored period
  } cases[] = {
      {"1", std::nullopt, range},
      {"0", std::nullopt, range},
      {"999999", std::nullopt, range},
      {"1000000", std::chrono::seconds(1), ""},
      {"9223372036854775", std::chrono::microseconds(9223372036854775), ""},
      {"9223372036854776", std::nullopt, range},
      {"9223372036854775807", std::nullopt, range},
      {"9223372036854775808", std::nullopt, range},  // above INT64_MAX
      {"18446744073709551615", std::nullopt, range},
      {"99999999999999999999", std::nullopt, range},  // not even 64 bits
      {"20s", std::nullopt, " não é um número de microssegundos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usec);
    testing::LogCapture log;
    auto n = ServiceNotifier::from("@tarvok-notify-unused", c.usec, "", ::getpid());
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->watchdogPeriod(), c.period);
    const std::vector<std::string> lines = log.messages();
    if (c.period) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "[Agent] WATCHDOG_USEC=" + c.usec + c.why + ": watchdog ignorado");
    }
  }
  // A watchdog meant for another process is not this one's: nothing to say.
  testing::LogCapture log;
  auto n = ServiceNotifier::from("@tarvok-notify-unused", "1", std::to_string(::getpid() + 1),
                                 ::getpid());
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(log.messages().empty());
}

// A manager that is gone or does not read its socket: the send fails at
// once, it never waits.
TEST(ServiceNotify, DeadOrFullManagerFailsWithoutWaiting) {
  const std::string path = tempSocketPath();
  {
    Listener manager(path);
    ASSERT_TRUE(manager.bound());
    auto n = ServiceNotifier::from(path, "", "", ::getpid());
    ASSERT_TRUE(n.ok());
    bool refused = false;
    for (int i = 0; i < 100000 && !refused; ++i) refused = !n->notify("WATCHDOG=1").ok();
    EXPECT_TRUE(refused) << "a full queue must refuse the datagram, not block";
  }
  std::filesystem::remove(path);
  auto n = ServiceNotifier::from(path, "", "", ::getpid());
  ASSERT_TRUE(n.ok());
  const Status gone = n->notify("READY=1");
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().message.find("READY=1"), std::string::npos) << gone.error().message;
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

}  // namespace
}  // namespace tarvok
