#include "probes/capabilities.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/http_client.h"
#include "base/ip_address.h"
#include "base/text.h"
#include "engine/engine.h"

namespace tarvok {
namespace {

// Exists when stat succeeds: links are followed, the kind of file is not
// looked at (the engine's socket is a socket, the tools are files).
bool exists(const HostFiles& host, std::string_view path) {
  struct stat st;
  return ::stat(host.path(path).c_str(), &st) == 0;
}

bool caddyAdminAnswers(const CapabilityProbes& probes) {
  if (!probes.caddyAdmin) return false;
  // Never proxied; a listener of some other user is no web server of ours.
  HttpClient client(
      caddyAdminClientOptions(std::chrono::seconds(1), *probes.caddyAdmin, probes.caddyOwners));
  // Any reply head, whatever its status, shows that something serves the
  // API; the body is never read.
  HttpRequest request;
  request.url = probes.caddyAdmin->baseURL + "/config/";
  request.bodyUse = BodyUse::Unread;
  return client.send(request).ok();
}

std::optional<std::vector<std::string>> listDirectory(const HostFiles& host,
                                                      std::string_view path) {
  DIR* dir = ::opendir(host.path(path).c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool hasNonRotationalDisk(const HostFiles& host) {
  std::optional<std::vector<std::string>> devices = listDirectory(host, "/sys/block");
  if (!devices) return false;
  for (const std::string& device : *devices) {
    std::optional<std::string> rotational = host.read("/sys/block/" + device + "/queue/rotational");
    if (rotational && trimSpace(*rotational) == "0") return true;
  }
  return false;
}

}  // namespace

std::optional<CaddyAdminAddress> configuredCaddyAdmin() {
  Result<CaddyAdminAddress> address = caddyAdminAddress();
  if (!address) return std::nullopt;
  return std::move(address.value());
}

bool holdsIPv6Address(const std::vector<IPBytes>& addresses) {
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  for (const IPBytes& ip : addresses) {
    if (ip.size() != 16) continue;
    if (std::memcmp(ip.data(), kLoopback, 16) == 0) continue;
    if (isIPv4Mapped(ip)) continue;
    return true;
  }
  return false;
}

std::vector<std::string> getCapabilities(const HostFiles& host, const EngineClient& engine,
                                         const CapabilityProbes& probes) {
  std::vector<std::string> names;
  // The engine's socket as the engine client reaches it.
  if (exists(host, engine.socketPath())) names.emplace_back("Docker");
  if (caddyAdminAnswers(probes) || exists(host, "/usr/bin/caddy")) {
    names.emplace_back("Caddy");
  }
  if (exists(host, "/usr/bin/pg_dump") || exists(host, "/usr/bin/psql"))
    names.emplace_back("PostgreSQL");
  if (hasNonRotationalDisk(host)) names.emplace_back("SSD");
  std::vector<IPBytes> addresses;
  if (probes.listAddresses && probes.listAddresses(addresses) && holdsIPv6Address(addresses)) {
    names.emplace_back("IPv6");
  }
  if (exists(host, "/usr/bin/tar")) names.emplace_back("Backup");
  return names;
}

std::vector<std::string> getCapabilities(const HostFiles& host, const EngineClient& engine) {
  return getCapabilities(host, engine, CapabilityProbes{});
}

}  // namespace tarvok
