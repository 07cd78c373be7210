#pragma once
// What the host offers, tested afresh on every heartbeat.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "probes/caddy_admin.h"
#include "probes/host_files.h"
#include "probes/inventory.h"

namespace tarvok {

// The names of what the host offers, drawn from "Docker", "Caddy",
// "PostgreSQL", "SSD", "IPv6" and "Backup" in that order; may be empty. Files
// are looked for through `host`; "Docker" when the socket of `engine` exists.
std::vector<std::string> getCapabilities(const HostFiles& host, const EngineClient& engine);

// The admin address AGENT_CADDY_ADMIN names, or nothing when it is invalid.
std::optional<CaddyAdminAddress> configuredCaddyAdmin();

// What the tests look at besides the host's files. The defaults are the
// host's; tests replace them.
struct CapabilityProbes {
  // Any reply to "/config/" here within 1 second, over a connection that
  // root or `caddyOwners`' user serves, means a web server with its admin
  // API is here. AGENT_CADDY_ADMIN by default; nothing (not asked) when that
  // setting is invalid.
  std::optional<CaddyAdminAddress> caddyAdmin = configuredCaddyAdmin();
  CaddyAdminOwners caddyOwners = caddyAdminOwners();
  // Interface addresses; false when they cannot be listed.
  std::function<bool(std::vector<IPBytes>&)> listAddresses = listInterfaceAddresses;
};
std::vector<std::string> getCapabilities(const HostFiles& host, const EngineClient& engine,
                                         const CapabilityProbes& probes);

// True when some address is IPv6 proper: 16 bytes, not ::1 and not an
// IPv4-mapped address. Link-local addresses count.
bool holdsIPv6Address(const std::vector<IPBytes>& addresses);

}  // namespace tarvok
