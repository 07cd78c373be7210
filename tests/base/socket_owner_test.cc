// Finding who may serve a local TCP connection in the kernel's tables.

#include "base/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <span>
#include <sstream>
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

std::string fixture(const std::string& name) {
  std::stringstream text;
  text << std::ifstream(std::string(TARVOK_FIXTURES_DIR) + "/socket_owner/" + name).rdbuf();
  return text.str();
}

struct Case {
  const char* name;
  TcpEndpoint server, client;
  std::string want;  // the owners' uids in order ("0 65534"), or the error
};

// The owners as the cases write them, or the error.
std::string ownersOrError(std::span<const std::string_view> tables, const Case& c) {
  const Result<std::vector<uid_t>> got = tcpServerOwners(tables, c.server, c.client);
  if (!got) return got.error().message;
  std::string out;
  for (uid_t uid : *got) out += (out.empty() ? "" : " ") + std::to_string(uid);
  return out;
}

constexpr const char* kNone = "no socket of this host serves it (/proc/net/tcp, tcp6)";

// The tables of one network namespace, read on a little-endian host, with
// these listeners and a connection from root to each (ports 50000...):
//   127.0.0.1:2019           nobody (65534), not accepted
//   [::1]:2019               root, accepted
//   [::]:2020 dual-stack     caddy (999), accepted from 127.0.0.1
//   0.0.0.0:2021             nobody, not accepted, from 127.0.0.1
//   [::]:2021 IPv6 only      root, accepted from [::1]
//   0.0.0.0:2022             root, accepted
//   [::ffff:127.0.0.1]:2023  nobody, not accepted, from 127.0.0.1
// "since-6.17" is as read on a 6.18 kernel, which prints the listener's uid
// for a connection it has not accepted yet (inode 0). "before-6.17" is the
// same text as older kernels print it: uid 0 on those rows, which is all
// that differs.
TEST(SocketOwner, ListenersDecideUnderEitherKernelForm) {
  if (htonl(1) == 1) GTEST_SKIP() << "the tables were read on a little-endian kernel";
  const TcpEndpoint v4 = endpoint("127.0.0.1", 2019), v6 = endpoint("::1", 2019);
  const auto at = [](const TcpEndpoint& e, uint16_t port) {
    TcpEndpoint out = e;
    out.port = port;
    return out;
  };
  const std::vector<Case> cases = {
      {"not accepted yet: its listener's, not root's", v4, at(v4, 50000), "65534"},
      {"accepted by root", v6, at(v6, 50001), "0"},
      {"IPv4 on a dual-stack wildcard", at(v4, 2020), at(v4, 50002), "999"},
      {"an IPv6 wildcard may take IPv4: both listeners count", at(v4, 2021), at(v4, 50003),
       "65534 0"},
      {"an IPv4 wildcard takes no IPv6", at(v6, 2021), at(v6, 50004), "0"},
      {"IPv4 wildcard", at(v4, 2022), at(v4, 50005), "0"},
      {"nothing takes IPv6 on 2022", at(v6, 2022), at(v6, 50007), kNone},
      {"an IPv4-mapped IPv6 listener", at(v4, 2023), at(v4, 50006), "65534"},
      {"nothing on that port", at(v4, 2024), at(v4, 50008), kNone},
  };
  for (const char* form : {"since-6.17", "before-6.17"}) {
    SCOPED_TRACE(form);
    const std::string tcp = fixture(std::string(form) + "/tcp");
    const std::string tcp6 = fixture(std::string(form) + "/tcp6");
    ASSERT_FALSE(tcp.empty() || tcp6.empty());
    const std::array<std::string_view, 2> tables{tcp, tcp6};
    for (const Case& c : cases) EXPECT_EQ(ownersOrError(tables, c), c.want) << c.name;
  }
}

// Rows the capture above lacks, written as the kernel prints them.
TEST(SocketOwner, EverySocketThatMayServeCounts) {
  if (htonl(1) == 1) GTEST_SKIP() << "the rows are written as a little-endian kernel prints them";
  constexpr std::string_view kTcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      // 2019: two listeners under SO_REUSEPORT, root's and nobody's
      "   0: 0100007F:07E3 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 11 1\n"
      "   1: 0100007F:07E3 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534 0 12 1\n"
      // 2020: root's wildcard and a listening row without a socket
      "   2: 00000000:07E4 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 13 1\n"
      "   3: 0100007F:07E4 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 0 1\n"
      // 2021: a listening row cut short (no inode)
      "   4: 0100007F:07E5 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534\n"
      // 2022: no listener left; nobody accepted :50010, :50011 is closed
      "   5: 0100007F:07E6 0100007F:C35A 01 00000000:00000000 00:00000000 00000000 65534 0 14 1\n"
      "   6: 0100007F:07E6 0100007F:C35B 06 00000000:00000000 03:00000823 00000000     0 0 0 3\n"
      // 2023: root's listener, whose connection from :50012 uid 33 accepted
      "   7: 0100007F:07E7 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 15 1\n"
      "   8: 0100007F:07E7 0100007F:C35C 01 00000000:00000000 00:00000000 00000000    33 0 16 1\n"
      "   9: garbage\n";
  const std::array<std::string_view, 1> tables{kTcp};
  const auto v4 = [](uint16_t port) { return endpoint("127.0.0.1", port); };
  const std::vector<Case> cases = {
      {"a second listener of another user", v4(2019), v4(50009), "0 65534"},
      {"a listener without a socket", v4(2020), v4(50009),
       "a socket listening there shows no owner (inode 0 in /proc/net/tcp, tcp6)"},
      {"a row cut short is no listener", v4(2021), v4(50009), kNone},
      {"accepted by a listener since closed", v4(2022), v4(50010), "65534"},
      {"a closed connection has no owner", v4(2022), v4(50011), kNone},
      {"accepted by another user than the listener's", v4(2023), v4(50012), "0 33"},
  };
  for (const Case& c : cases) EXPECT_EQ(ownersOrError(tables, c), c.want) << c.name;
}

}  // namespace
}  // namespace tarvok
