#pragma once
// Who serves the other end of a connection to a service of this host: the
// user owning the peer's socket, from SO_PEERCRED for a Unix socket and from
// the kernel's TCP tables (/proc/net/tcp, /proc/net/tcp6) otherwise.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarvok {

// One end of a TCP connection; IPv4 addresses in IPv4-mapped form.
struct TcpEndpoint {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

struct PeerOwner {
  uid_t uid = 0;
  // The peer as a person would name it: "127.0.0.1:2019", "[::1]:2019" or
  // the socket's path.
  std::string peer;
};

// The owner of the peer of the connected socket `fd`. For TCP the peer must
// be a socket of this host: the socket it accepted our connection on, or
// while that is not listed yet, the listener on the peer's address.
Result<PeerOwner> connectionPeerOwner(int fd);

// From the text of TCP tables in the form of /proc/net/tcp and tcp6: the uid
// of the socket whose local end is `server` and remote end is `client`
// (sockets in TIME_WAIT carry no owner and are skipped); failing that, of
// the socket listening on `server`'s address, or on the wildcard address of
// its port. Nothing when neither is listed.
std::optional<uid_t> tcpServerOwner(std::span<const std::string_view> tables,
                                    const TcpEndpoint& server, const TcpEndpoint& client);

}  // namespace tarvok
