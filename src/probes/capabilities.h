#pragma once
// What the host offers, tested afresh on every heartbeat.

#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "probes/host_files.h"
#include "probes/inventory.h"

namespace tarvok {

// The names of what the host offers, drawn from "Docker", "Caddy",
// "PostgreSQL", "SSD", "IPv6" and "Backup" in that order; may be empty. Files
// are looked for through `host`; "Docker" when the socket of `engine` exists.
std::vector<std::string> getCapabilities(const HostFiles& host, const EngineClient& engine);

// What the tests look at besides the host's files. The defaults are the
// host's; tests replace them.
struct CapabilityProbes {
  // Any reply within 1 second means a web server with its admin API is here.
  std::string caddyAdminURL = "http://localhost:2019/config/";
  // Interface addresses; false when they cannot be listed.
  std::function<bool(std::vector<IPBytes>&)> listAddresses = listInterfaceAddresses;
};
std::vector<std::string> getCapabilities(const HostFiles& host, const EngineClient& engine,
                                         const CapabilityProbes& probes);

// True when some address is IPv6 proper: 16 bytes, not ::1 and not an
// IPv4-mapped address. Link-local addresses count.
bool holdsIPv6Address(const std::vector<IPBytes>& addresses);

}  // namespace tarvok
