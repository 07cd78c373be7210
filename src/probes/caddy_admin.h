#pragma once
// Reaching the web server's admin API so that nothing else can answer in its
// place: where it listens (AGENT_CADDY_ADMIN, by default localhost:2019, or a
// Unix socket), and who may serve it (root, or the AGENT_CADDY_USER user,
// "caddy" by default). Every connection is checked before a byte goes out.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/result.h"

namespace tarvok {

struct CaddyAdminAddress {
  // Scheme, host and port that requests are made to; the command's path
  // goes behind it. Over a Unix socket only the error texts show it.
  std::string baseURL = "http://localhost:2019";
  // Empty: TCP to baseURL's host.
  std::string unixSocket;
};

// The admin address in the web server's own notation: "host:port" (also
// with "tcp/", "tcp4/" or "tcp6/" in front; no host means localhost) or
// "unix/<path>", as in "unix//run/caddy/admin.sock". Empty: the default.
Result<CaddyAdminAddress> parseCaddyAdminAddress(std::string_view text);

// AGENT_CADDY_ADMIN read now; the error names the variable.
Result<CaddyAdminAddress> caddyAdminAddress();

// Who may serve the admin API besides root.
struct CaddyAdminOwners {
  // The user's name as configured, for messages.
  std::string userName = "caddy";
  // Its uid; nothing when no such user exists.
  std::optional<uid_t> uid;
};

// AGENT_CADDY_USER (default "caddy") looked up now.
CaddyAdminOwners caddyAdminOwners();

// Whether the peer of the connected socket `fd` is owned by root or by
// `owners`' user; for TCP, every socket that may serve it (tcpServerOwners).
// The error says who serves it instead.
Status checkCaddyAdminPeer(int fd, const CaddyAdminOwners& owners);

// Options of a one-shot, never proxied client for the admin API at
// `address`, whose every connection `owners` must serve.
HttpClientOptions caddyAdminClientOptions(std::chrono::milliseconds timeout,
                                          const CaddyAdminAddress& address,
                                          CaddyAdminOwners owners);

}  // namespace tarvok
