/*
 * Decides where the web server's admin API is and refuses to talk to a stranger there. The address
 * setting is parsed into a base URL and, for a Unix socket, a path, while the user setting is
 * resolved to a uid. Both then go into the client options, whose peer check compares the uids
 * behind a connected socket with root and that uid. Bad settings and refused peers come back as
 * error values with Portuguese texts meant for the operator.
 */
#include "probes/caddy_admin.h"

#include <fmt/format.h>
#include <pwd.h>

#include <cstdlib>
#include <vector>

#include "base/socket_owner.h"
#include "base/text.h"

namespace tarvok {
namespace {

// A host as an admin address may name it: a name or IPv4 address, or an
// IPv6 address in brackets. Anything else could reshape the URL.
bool isPlainHost(std::string_view host) {
  // "[::1]" has its inner "::1" checked here. "[]" is too short for this branch and fails below on
  // its first bracket.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    for (char c : host.substr(1, host.size() - 2)) {
      if (hexDigitValue(c) < 0 && c != ':' && c != '.') return false;
    }
    return true;
  }
  // An IPv6 address without brackets is refused here because of its colons.
  for (char c : host) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c);
    if (!alnum && c != '.' && c != '-') return false;
  }
  return !host.empty();
}

// The user's name, or "?" when the uid has none.
std::string userNameOf(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A uid without an entry also returns 0, with `found` left null, so both are tested. The name
  // lies inside `buf` and must be copied out before returning.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return "?";
}

}  // namespace

Result<CaddyAdminAddress> parseCaddyAdminAddress(std::string_view text) {
  CaddyAdminAddress out;
  if (text.empty()) return out;
  const auto invalid = [&text](std::string_view why) {
    return Error{fmt::format("endereço \"{}\" inválido: {}", text, why)};
  };
  std::string_view rest = text;
  const size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view network = rest.substr(0, slash);
    // Only the first slash separates, so "unix//run/caddy/admin.sock" leaves the absolute path
    // "/run/caddy/admin.sock".
    rest = rest.substr(slash + 1);
    if (network == "unix") {
      if (rest.empty()) return invalid("falta o caminho do socket");
      out.unixSocket = std::string(rest);
      out.baseURL = "http://localhost";
      return out;
    }
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return invalid("use host:porta ou unix/<caminho>");
    }
  }
  // The last colon separates the port, which keeps the colons of an IPv6 host: "[::1]:2019" gives
  // "[::1]" and "2019".
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return invalid("falta a porta (host:porta)");
  std::string_view host = rest.substr(0, colon);
  const std::string_view portText = rest.substr(colon + 1);
  const auto port = parseInt64(portText);
  // The first character must be a digit, so a signed port such as "+2019" is refused however
  // parseInt64 reads it. The empty test has to come before front(), which is undefined on an empty
  // view.
  if (!port || *port < 1 || *port > 65535 || portText.empty() || !isDigit(portText.front())) {
    return invalid(fmt::format("porta \"{}\" inválida", portText));
  }
  if (host.empty()) host = "localhost";
  if (!isPlainHost(host)) return invalid(fmt::format("host \"{}\" inválido", host));
  out.baseURL = fmt::format("http://{}:{}", host, *port);
  return out;
}

Result<CaddyAdminAddress> caddyAdminAddress() {
  const char* value = std::getenv("AGENT_CADDY_ADMIN");
  // A string_view cannot be built from getenv's null, so an unset variable is passed as empty text
  // and gives the default address, as an empty one does.
  Result<CaddyAdminAddress> address = parseCaddyAdminAddress(value != nullptr ? value : "");
  if (!address) return Error{fmt::format("AGENT_CADDY_ADMIN: {}", address.error().message)};
  return address;
}

CaddyAdminOwners caddyAdminOwners() {
  CaddyAdminOwners owners;
  const char* name = std::getenv("AGENT_CADDY_USER");
  if (name != nullptr && *name != '\0') owners.userName = name;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // When the lookup fails or finds nobody, `uid` stays empty and the peer check then accepts root
  // alone.
  if (::getpwnam_r(owners.userName.c_str(), &pw, buf.data(), buf.size(), &found) == 0 &&
      found != nullptr) {
    owners.uid = found->pw_uid;
  }
  return owners;
}

Status checkCaddyAdminPeer(int fd, const CaddyAdminOwners& owners) {
  // An owner that cannot be determined counts as a refusal, not as a pass.
  Result<PeerOwner> owner = connectionPeerOwner(fd);
  if (!owner) {
    return Error{fmt::format("dono do admin do Caddy não verificado: {}; nada foi enviado",
                             owner.error().message)};
  }
  // Each must be trusted: the kernel may hand the connection to any
  // listener there.
  for (uid_t uid : owner->uids) {
    // An empty optional equals no uid, so a missing user can never match here.
    if (uid == 0 || uid == owners.uid) continue;
    const std::string allowed =
        owners.uid
            ? fmt::format("root nem a {} (AGENT_CADDY_USER)", owners.userName)
            : fmt::format("root (o usuário {} de AGENT_CADDY_USER não existe)", owners.userName);
    if (owner->uids.size() == 1) {
      return Error{fmt::format("{} pertence ao uid {} ({}), não a {}; nada foi enviado",
                               owner->peer, uid, userNameOf(uid), allowed)};
    }
    return Error{fmt::format(
        "{}: um dos sockets que atendem ali pertence ao uid {} ({}), não a {}; nada foi enviado",
        owner->peer, uid, userNameOf(uid), allowed)};
  }
  return {};
}

HttpClientOptions caddyAdminClientOptions(std::chrono::milliseconds timeout,
                                          const CaddyAdminAddress& address,
                                          CaddyAdminOwners owners) {
  HttpClientOptions options = oneShotClientOptions(timeout, PeerPlace::ThisHost);
  if (!address.unixSocket.empty()) {
    options.unixSocketPath = address.unixSocket;
    // Over its socket the server accepts only an empty Host.
    options.hostHeader = "";
  }
  // The callback holds its own copy of the owners because it outlives this call. The uid in it was
  // resolved beforehand, so a later change to the user database is not noticed.
  options.peerCheck = [owners = std::move(owners)](int fd) {
    return checkCaddyAdminPeer(fd, owners);
  };
  return options;
}

}  // namespace tarvok
