#pragma once
// Who serves the other end of a connection to a service of this host: the
// user owning the peer's socket, from SO_PEERCRED for a Unix socket; for TCP
// the users owning the sockets that listen where it went and the one that
// accepted it, from the kernel's tables (/proc/net/tcp, /proc/net/tcp6).

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarvok {

// One end of a TCP connection; IPv4 addresses in IPv4-mapped form.
struct TcpEndpoint {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

struct PeerOwner {
  // Who may serve the connection, each user once, in the order found: the
  // peer's for a Unix socket; for TCP see tcpServerOwners. Never empty.
  std::vector<uid_t> uids;
  // The peer as a person would name it: "127.0.0.1:2019", "[::1]:2019" or
  // the socket's path.
  std::string peer;
};

// The owners of what serves the connected socket `fd`. For TCP the peer must
// be a socket of this host.
Result<PeerOwner> connectionPeerOwner(int fd);

// From the text of TCP tables in the form of /proc/net/tcp and tcp6, the
// owners of what may serve the connection from `client` to `server`, each
// user once in table order: every socket listening on `server`'s address and
// port, or on a wildcard address of that port that takes its connections
// (the kernel may hand it to any of them), and the socket that accepted it,
// once there is one. A connection not yet accepted has no socket (inode 0)
// and counts for nothing: kernels before 6.17 print it as root's. An error
// when none of these is listed, or when a listening row shows no socket.
Result<std::vector<uid_t>> tcpServerOwners(std::span<const std::string_view> tables,
                                           const TcpEndpoint& server, const TcpEndpoint& client);

}  // namespace tarvok
