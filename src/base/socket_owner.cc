#include "base/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/ip_address.h"
#include "base/text.h"

namespace tarvok {
namespace {

// The state of a listening socket, as the tables print it.
constexpr std::string_view kListen = "0A";

// Hex digits of `text` as a number; nothing when any is not one.
std::optional<uint32_t> parseHex32(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    const int digit = hexDigitValue(c);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

// "0100007F:07E3" (IPv4) or 32 hex digits and a port (IPv6). The kernel
// prints each 32-bit word of the address as a number in host order, so the
// word's bytes in memory are the address's bytes.
std::optional<TcpEndpoint> parseTableEndpoint(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hexAddress = text.substr(0, colon);
  const auto port = parseHex32(text.substr(colon + 1));
  if (!port || *port > 0xffff || (hexAddress.size() != 8 && hexAddress.size() != 32)) {
    return std::nullopt;
  }
  TcpEndpoint out;
  out.port = static_cast<uint16_t>(*port);
  const size_t words = hexAddress.size() / 8;
  uint8_t* dest = out.address.data();
  if (words == 1) {
    std::copy(kIPv4MappedPrefix.begin(), kIPv4MappedPrefix.end(), dest);
    dest += 12;
  }
  for (size_t i = 0; i < words; ++i) {
    const auto word = parseHex32(hexAddress.substr(i * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(dest + i * 4, &*word, 4);
  }
  return out;
}

bool isUnspecified(const TcpEndpoint& e) {
  static constexpr std::array<uint8_t, 16> kAny6{};
  return e.address == kAny6 || (isIPv4Mapped(e.address) && e.address[12] == 0 &&
                                e.address[13] == 0 && e.address[14] == 0 && e.address[15] == 0);
}

// Both IPv6 and IPv4 wildcards take IPv4 connections (a dual-stack
// listener); an IPv6 connection reaches only the IPv6 wildcard.
bool wildcardCovers(const TcpEndpoint& listener, const TcpEndpoint& server) {
  if (!isUnspecified(listener)) return false;
  return isIPv4Mapped(server.address) || !isIPv4Mapped(listener.address);
}

struct TableRow {
  TcpEndpoint local, remote;
  std::string_view state;
  uid_t uid = 0;
  // 0 when the row has no socket of its own, such as a connection no one
  // has accepted yet; then `uid` is not its owner's.
  int64_t inode = 0;
};

// "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...".
std::optional<TableRow> parseTableRow(std::string_view line) {
  const std::vector<std::string_view> fields = splitFields(line);
  if (fields.size() < 10) return std::nullopt;
  const auto local = parseTableEndpoint(fields[1]);
  const auto remote = parseTableEndpoint(fields[2]);
  const auto uid = parseInt64(fields[7]);
  const auto inode = parseInt64(fields[9]);
  if (!local || !remote || !uid || *uid < 0 || !inode || *inode < 0) return std::nullopt;
  return TableRow{*local, *remote, fields[3], static_cast<uid_t>(*uid), *inode};
}

std::optional<TcpEndpoint> endpointOf(const sockaddr_storage& addr) {
  TcpEndpoint out;
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    std::copy(kIPv4MappedPrefix.begin(), kIPv4MappedPrefix.end(), out.address.begin());
    std::memcpy(out.address.data() + 12, &in.sin_addr, 4);
    out.port = ntohs(in.sin_port);
    return out;
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    std::memcpy(out.address.data(), &in6.sin6_addr, 16);
    out.port = ntohs(in6.sin6_port);
    return out;
  }
  return std::nullopt;
}

std::string endpointText(const TcpEndpoint& e) {
  char text[INET6_ADDRSTRLEN] = {};
  if (isIPv4Mapped(e.address)) {
    ::inet_ntop(AF_INET, e.address.data() + 12, text, sizeof text);
    return fmt::format("{}:{}", text, e.port);
  }
  ::inet_ntop(AF_INET6, e.address.data(), text, sizeof text);
  return fmt::format("[{}]:{}", text, e.port);
}

// The whole of a /proc file (whose size reads as 0), or nothing.
std::optional<std::string> readProcFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::vector<uid_t>> tcpServerOwners(std::span<const std::string_view> tables,
                                           const TcpEndpoint& server, const TcpEndpoint& client) {
  std::vector<uid_t> owners;
  bool ownerless = false;
  for (std::string_view table : tables) {
    for (std::string_view line : splitAll(table, '\n')) {
      const auto row = parseTableRow(line);
      if (!row) continue;  // the heading, or a line cut short
      const bool listening = row->state == kListen;
      const bool serves = listening ? row->local == server || (row->local.port == server.port &&
                                                               wildcardCovers(row->local, server))
                                    : row->local == server && row->remote == client;
      if (!serves) continue;
      if (row->inode != 0) {
        if (std::find(owners.begin(), owners.end(), row->uid) == owners.end()) {
          owners.push_back(row->uid);
        }
      } else if (listening) {
        ownerless = true;
      }
      // A connection without a socket (inode 0: not accepted yet, or
      // closed) shows a uid that is no one's: root's, before 6.17.
    }
  }
  if (ownerless) {
    return Error{"a socket listening there shows no owner (inode 0 in /proc/net/tcp, tcp6)"};
  }
  if (owners.empty()) return Error{"no socket of this host serves it (/proc/net/tcp, tcp6)"};
  return owners;
}

Result<PeerOwner> connectionPeerOwner(int fd) {
  sockaddr_storage peer{};
  socklen_t peerLen = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    return Error{fmt::format("getpeername: {}", std::strerror(errno))};
  }
  if (peer.ss_family == AF_UNIX) {
    const auto& un = reinterpret_cast<const sockaddr_un&>(peer);
    const size_t pathLen = peerLen > offsetof(sockaddr_un, sun_path)
                               ? strnlen(un.sun_path, peerLen - offsetof(sockaddr_un, sun_path))
                               : 0;
    ucred cred{};
    socklen_t credLen = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0) {
      return Error{fmt::format("SO_PEERCRED: {}", std::strerror(errno))};
    }
    return PeerOwner{{cred.uid}, std::string(un.sun_path, pathLen)};
  }

  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return Error{fmt::format("getsockname: {}", std::strerror(errno))};
  }
  const auto server = endpointOf(peer);
  const auto client = endpointOf(local);
  if (!server || !client) return Error{"not a TCP or Unix socket"};
  const std::string name = endpointText(*server);

  const std::optional<std::string> tcp = readProcFile("/proc/net/tcp");
  const std::optional<std::string> tcp6 = readProcFile("/proc/net/tcp6");
  if (!tcp && !tcp6) {
    return Error{fmt::format("{}: /proc/net/tcp and /proc/net/tcp6 cannot be read", name)};
  }
  const std::array<std::string_view, 2> tables{tcp ? std::string_view(*tcp) : std::string_view(),
                                               tcp6 ? std::string_view(*tcp6) : std::string_view()};
  Result<std::vector<uid_t>> owners = tcpServerOwners(tables, *server, *client);
  if (!owners) return Error{fmt::format("{}: {}", name, owners.error().message)};
  return PeerOwner{std::move(owners.value()), name};
}

}  // namespace tarvok
