// Finding who serves a local TCP connection in the kernel's tables.

#include "base/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok {
namespace {

TcpEndpoint endpoint(const std::string& ip, uint16_t port) {
  TcpEndpoint e;
  e.port = port;
  if (ip.find(':') == std::string::npos) {
    e.address[10] = e.address[11] = 0xff;
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), e.address.data() + 12), 1) << ip;
  } else {
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), e.address.data()), 1) << ip;
  }
  return e;
}

// Rows as a little-endian kernel prints them: each 32-bit word of an
// address in host order. 07E3 is port 2019; C350.. are 50000...
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n"
    // nobody listens on every IPv4 address of 2019 and of 2021
    "   0: 00000000:07E3 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534 0 11 1\n"
    "   1: 00000000:07E5 00000000:0000 0A 00000000:00000000 00:00000000 00000000     5 0 12 1\n"
    // a closed connection from :50000 lingers, with no owner
    "   2: 0100007F:07E3 0100007F:C350 06 00000000:00000000 03:00000823 00000000     0 0 0 3\n"
    // the socket uid 999 accepted from :50001, and the client's own end
    "   3: 0100007F:07E3 0100007F:C351 01 00000000:00000000 00:00000000 00000000   999 0 13 1\n"
    "   4: 0100007F:C351 0100007F:07E3 01 00000000:00000000 00:00000000 00000000     0 0 14 1\n"
    "   5: garbage\n";
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    // root listens on [::1]:2019
    "   0: 00000000000000000000000001000000:07E3 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0 0 21 1\n"
    // nobody accepted [::1]:50002
    "   1: 00000000000000000000000001000000:07E3 00000000000000000000000001000000:C352 01 "
    "00000000:00000000 00:00000000 00000000 65534 0 22 1\n"
    // a dual-stack socket of uid 998 accepted 127.0.0.1:50003
    "   2: 0000000000000000FFFF00000100007F:07E3 0000000000000000FFFF00000100007F:C353 01 "
    "00000000:00000000 00:00000000 00000000   998 0 23 1\n";

TEST(SocketOwner, ServerSocketOrElseItsListener) {
  if (htonl(1) == 1) GTEST_SKIP() << "the rows are written as a little-endian kernel prints them";
  const std::array<std::string_view, 2> tables{kTcp, kTcp6};
  struct Case {
    const char* name;
    TcpEndpoint server, client;
    std::optional<uid_t> want;
  };
  const std::vector<Case> cases = {
      {"accepted socket, not the client's end nor the listener", endpoint("127.0.0.1", 2019),
       endpoint("127.0.0.1", 50001), 999},
      {"lingering closed connection skipped: the wildcard listener", endpoint("127.0.0.1", 2019),
       endpoint("127.0.0.1", 50000), 65534},
      {"IPv6 accepted socket", endpoint("::1", 2019), endpoint("::1", 50002), 65534},
      {"not yet accepted: the listener on that address", endpoint("::1", 2019),
       endpoint("::1", 50009), 0},
      {"IPv4 connection on a dual-stack socket", endpoint("127.0.0.1", 2019),
       endpoint("127.0.0.1", 50003), 998},
      {"an IPv4 wildcard takes no IPv6 connection", endpoint("::1", 2021), endpoint("::1", 50004),
       std::nullopt},
      {"nothing on that port", endpoint("127.0.0.1", 2020), endpoint("127.0.0.1", 50005),
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tcpServerOwner(tables, c.server, c.client), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarvok
