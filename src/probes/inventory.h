#pragma once
// Host inventory probes. None fails outward: each returns its fallback. Those
// that read files read the host's through `host`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "probes/host_files.h"

namespace tarvok {

struct MemorySpecs {
  double totalGB = 0, freeGB = 0, usedGB = 0, swapTotalGB = 0, swapFreeGB = 0;
};
struct DiskSpecs {
  double totalGB = 0, freeGB = 0, usedGB = 0;
};

// One interface address: 4 bytes, or 16 bytes (IPv6 or IPv4-mapped).
using IPBytes = std::vector<uint8_t>;

// The most the echo service's reply may hold: an address is a few bytes.
inline constexpr size_t kPublicIPReplyLimit = 1024;

// The public-IP echo service, asked at every heartbeat through one client
// that keeps its connection while the service keeps it open (a TLS handshake
// on every heartbeat would be the largest cost of a cycle). The heartbeat
// cycle owns one.
class PublicIPLookup {
 public:
  PublicIPLookup();
  // The public address: the echo service's reply (any status) when it is an
  // IPv4 or IPv6 address, else the first non-loopback IPv4 interface
  // address, else "127.0.0.1".
  std::string getPublicIP();

 private:
  HttpClient client_;  // 5 s for each whole exchange
};

// PRETTY_NAME of /etc/os-release, else "linux".
std::string getOSName(const HostFiles& host);
// /etc/timezone, the /etc/localtime link, TZ; else "".
std::string getTimeZone(const HostFiles& host);
// "model name" of /proc/cpuinfo, else "Desconhecido".
std::string getCPUModel(const HostFiles& host);
// Third field of /proc/version, else "unknown".
std::string getKernelVersion(const HostFiles& host);
// /proc/meminfo, else all 0.
MemorySpecs getMemorySpecs(const HostFiles& host);
// statfs of "/", else all 0.
DiskSpecs getDiskSpecs(const HostFiles& host);
// The kernel's node name, else "".
std::string getHostname();
// Logical processors the process may run on, counted at first use (the entry
// point calls it at start).
int64_t getProcessorCount();

// Pure parsers behind the probes, for tests.
std::string parseOSName(std::string_view osRelease);
std::string parseCPUModel(std::string_view cpuinfo);
std::string parseKernelVersion(std::string_view version);
MemorySpecs parseMemorySpecs(std::string_view meminfo);
DiskSpecs diskSpecsFromStatfs(uint64_t blockSize, uint64_t blocks, uint64_t freeBlocks);
// "/usr/share/zoneinfo/Europe/Lisbon" -> "Europe/Lisbon".
std::string timeZoneFromLink(std::string_view linkTarget);
// The echo service's body with Unicode white space trimmed, when what is left
// is an IPv4 or IPv6 address as text; nullopt otherwise.
std::optional<std::string> publicIPFromReply(std::string_view body);
// The fallback pick among interface addresses; "127.0.0.1" when none fits.
std::string pickIPv4Address(const std::vector<IPBytes>& addresses);
// Interface addresses in the order the system lists them; false on failure.
bool listInterfaceAddresses(std::vector<IPBytes>& out);
// The echo service URL: AGENT_PUBLIC_IP_URL, else the build default.
std::string publicIPServiceURL();

}  // namespace tarvok
