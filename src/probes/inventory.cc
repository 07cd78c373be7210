#include "probes/inventory.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/http_client.h"
#include "base/ip_address.h"
#include "base/text.h"
#include "tarvok/build_config.h"

namespace tarvok {
namespace {

constexpr double kKiB = 1024.0;

// The four address bytes when `ip` is IPv4, plain or IPv4-mapped.
std::optional<std::array<uint8_t, 4>> ipv4Bytes(const IPBytes& ip) {
  const uint8_t* v4 = nullptr;
  if (ip.size() == 4) {
    v4 = ip.data();
  } else if (isIPv4Mapped(ip)) {
    // A mapped address is ten zero bytes, two 0xff bytes and then the four IPv4 bytes, hence
    // offset 12.
    v4 = ip.data() + 12;
  } else {
    return std::nullopt;
  }
  return std::array<uint8_t, 4>{v4[0], v4[1], v4[2], v4[3]};
}

// Counts the processors in the calling thread's affinity mask, so a restricted CPU set gives less
// than the machine has. The set doubles from 1024 up to 1048576 CPUs while the kernel rejects it
// as too small.
int64_t countUsableProcessors() {
  // cpu_set_t holds 1024 CPUs; grow the set for larger hosts.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    int rc = ::sched_getaffinity(0, size, set);
    // errno is saved before CPU_FREE, which might change it.
    int err = rc == 0 ? 0 : errno;
    int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (count > 0) return count;
    if (err != EINVAL) break;  // EINVAL: the kernel's mask is larger than ours
  }
  // Reached when the mask could not be had. sysconf may return -1, and the result is kept at 1 or
  // more.
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

}  // namespace

std::string parseOSName(std::string_view osRelease) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  // The first PRETTY_NAME line decides: PRETTY_NAME="Debian GNU/Linux 12" gives Debian GNU/Linux
  // 12. An empty value gives an empty name, and only a text without the key gives "linux".
  for (std::string_view line : splitAll(osRelease, '\n')) {
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    // Only double quotes come off; spaces and single quotes are part of the name.
    size_t first = value.find_first_not_of('"');
    if (first == std::string_view::npos) return "";
    size_t last = value.find_last_not_of('"');
    return std::string(value.substr(first, last - first + 1));
  }
  return "linux";
}

std::string parseCPUModel(std::string_view cpuinfo) {
  for (std::string_view line : splitAll(cpuinfo, '\n')) {
    if (!line.starts_with("model name")) continue;
    std::vector<std::string_view> pieces = splitAll(line, ':');
    // Only the text between the first and second colon is taken. A matching line without a colon
    // is passed over and the search goes on.
    if (pieces.size() >= 2) return std::string(trimSpace(pieces[1]));
  }
  return "Desconhecido";
}

std::string parseKernelVersion(std::string_view version) {
  std::vector<std::string_view> fields = splitFields(version);
  // "Linux version 6.1.0 (...)" has the release as its third field.
  if (fields.size() >= 3) return std::string(fields[2]);
  return "unknown";
}

MemorySpecs parseMemorySpecs(std::string_view meminfo) {
  struct Key {
    std::string_view prefix;
    std::string_view pattern;
    int64_t* counter;
  };
  int64_t memTotal = 0, memAvailable = 0, swapTotal = 0, swapFree = 0;
  const Key keys[] = {
      {"MemTotal:", "MemTotal: %d kB", &memTotal},
      {"MemAvailable:", "MemAvailable: %d kB", &memAvailable},
      {"SwapTotal:", "SwapTotal: %d kB", &swapTotal},
      {"SwapFree:", "SwapFree: %d kB", &swapFree},
  };
  for (std::string_view line : splitAll(meminfo, '\n')) {
    for (const Key& key : keys) {
      // The prefixes end in a colon, so a line can match only one key. Unknown lines fall through
      // all four, and a counter whose line is missing or does not scan stays 0.
      if (!line.starts_with(key.prefix)) continue;
      int64_t value = 0;
      if (scanPattern(line, key.pattern, {&value}) >= 1) *key.counter = value;
      break;
    }
  }
  // The input counts units of 1024 bytes, so two divisions give binary gigabytes: 16777216 kB
  // becomes 16.0.
  auto toGB = [](int64_t kB) { return static_cast<double>(kB) / kKiB / kKiB; };
  MemorySpecs specs;
  specs.totalGB = toGB(memTotal);
  // Free means MemAvailable, which includes cache the kernel can reclaim, so `usedGB` leaves that
  // cache out.
  specs.freeGB = toGB(memAvailable);
  specs.usedGB = specs.totalGB - specs.freeGB;
  specs.swapTotalGB = toGB(swapTotal);
  specs.swapFreeGB = toGB(swapFree);
  return specs;
}

DiskSpecs diskSpecsFromStatfs(uint64_t blockSize, uint64_t blocks, uint64_t freeBlocks) {
  auto toGB = [](uint64_t bytes) { return static_cast<double>(bytes) / kKiB / kKiB / kKiB; };
  DiskSpecs specs;
  // The product is formed in 64-bit integers before the conversion: 26214400 blocks of 4096 bytes
  // are 107374182400 bytes, or 100.0.
  specs.totalGB = toGB(blocks * blockSize);
  specs.freeGB = toGB(freeBlocks * blockSize);
  specs.usedGB = specs.totalGB - specs.freeGB;
  return specs;
}

std::string timeZoneFromLink(std::string_view linkTarget) {
  constexpr std::string_view kMarker = "zoneinfo/";
  // The marker may stand anywhere, so absolute and relative links both work:
  // "../usr/share/zoneinfo/America/Sao_Paulo" gives "America/Sao_Paulo". Without it the target
  // itself is returned, less one leading slash.
  if (size_t at = linkTarget.find(kMarker); at != std::string_view::npos) {
    return std::string(linkTarget.substr(at + kMarker.size()));
  }
  if (linkTarget.starts_with('/')) linkTarget.remove_prefix(1);
  return std::string(linkTarget);
}

// The first address in list order that is not loopback wins. Private addresses are not skipped.
std::string pickIPv4Address(const std::vector<IPBytes>& addresses) {
  for (const IPBytes& ip : addresses) {
    std::optional<std::array<uint8_t, 4>> v4 = ipv4Bytes(ip);
    // ::1 never passes as IPv4, so only 127.0.0.0/8 needs a check here.
    if (!v4 || (*v4)[0] == 127) continue;
    std::string text;
    for (size_t i = 0; i < v4->size(); ++i) {
      if (i > 0) text += '.';
      text += std::to_string((*v4)[i]);
    }
    return text;
  }
  return "127.0.0.1";
}

bool listInterfaceAddresses(std::vector<IPBytes>& out) {
  out.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null pointer here.
    if (ifa->ifa_addr == nullptr) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin;
      // Copying into a properly typed local avoids reading the generic sockaddr through a pointer
      // of another type.
      std::memcpy(&sin, ifa->ifa_addr, sizeof sin);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin.sin_addr);
      // The bytes are in network order, so the first is the leading octet that pickIPv4Address
      // compares with 127.
      out.emplace_back(b, b + 4);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, ifa->ifa_addr, sizeof sin6);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6.sin6_addr);
      out.emplace_back(b, b + 16);
    }
  }
  ::freeifaddrs(list);
  return true;
}

std::string publicIPServiceURL() {
  const char* url = std::getenv("AGENT_PUBLIC_IP_URL");
  if (url != nullptr && *url != '\0') return url;
  return build::kDefaultPublicIPURL;
}

std::optional<std::string> publicIPFromReply(std::string_view body) {
  const std::string_view text = trimUnicodeSpace(body);
  // inet_pton reads up to a NUL, which would let "1.2.3.4\0junk" through.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN ||
      text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string ip(text);
  // Sized for IPv6, so it has room for either family. It is only scratch space: the caller gets
  // the trimmed text as it was sent.
  unsigned char addr[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, ip.c_str(), addr) != 1 && ::inet_pton(AF_INET6, ip.c_str(), addr) != 1) {
    return std::nullopt;
  }
  return ip;
}

PublicIPLookup::PublicIPLookup() : client_(std::chrono::seconds(5)) {}

std::string PublicIPLookup::getPublicIP() {
  HttpRequest request;
  request.url = publicIPServiceURL();
  request.bodyLimit = kPublicIPReplyLimit;
  request.publicRedirectsOnly = true;
  Result<HttpResponse> reply = client_.send(request);
  if (reply.ok()) {
    // The status is not looked at, and a body that broke off still counts
    // with what arrived. A reply that is no address (a captive portal's page,
    // an error text) is as good as no reply.
    if (std::optional<std::string> ip = publicIPFromReply(reply->body)) return *ip;
  }
  // Without a usable reply the host's own interfaces are asked, so the result may be a private
  // address.
  std::vector<IPBytes> addresses;
  if (!listInterfaceAddresses(addresses)) return "127.0.0.1";
  return pickIPv4Address(addresses);
}

std::string getOSName(const HostFiles& host) {
  std::optional<std::string> content = host.read("/etc/os-release");
  return content ? parseOSName(*content) : "linux";
}

std::string getTimeZone(const HostFiles& host) {
  // A blank /etc/timezone counts as missing, and the zone is then taken from the link.
  if (std::optional<std::string> content = host.read("/etc/timezone")) {
    std::string_view zone = trimSpace(*content);
    if (!zone.empty()) return std::string(zone);
  }
  // The link's text is needed, not the file behind it, since the zone's name is in the path. TZ
  // from the agent's own environment is the last resort.
  std::optional<std::string> target = readLinkText(host.path("/etc/localtime"));
  if (!target) {
    const char* tz = std::getenv("TZ");
    return tz != nullptr ? tz : "";
  }
  return timeZoneFromLink(*target);
}

std::string getCPUModel(const HostFiles& host) {
  std::optional<std::string> content = host.read("/proc/cpuinfo");
  return content ? parseCPUModel(*content) : "Desconhecido";
}

std::string getKernelVersion(const HostFiles& host) {
  std::optional<std::string> content = host.read("/proc/version");
  return content ? parseKernelVersion(*content) : "unknown";
}

MemorySpecs getMemorySpecs(const HostFiles& host) {
  std::optional<std::string> content = host.read("/proc/meminfo");
  return content ? parseMemorySpecs(*content) : MemorySpecs{};
}

DiskSpecs getDiskSpecs(const HostFiles& host) {
  // statfs, not statvfs: the block size is f_bsize and free counts include
  // the blocks reserved for root.
  struct statfs st;
  // Measures only the filesystem that holds the root directory; other mounts are not added.
  if (::statfs(host.path("/").c_str(), &st) != 0) return DiskSpecs{};
  return diskSpecsFromStatfs(static_cast<uint64_t>(st.f_bsize), static_cast<uint64_t>(st.f_blocks),
                             static_cast<uint64_t>(st.f_bfree));
}

std::string getHostname() {
  struct utsname names;
  if (::uname(&names) != 0) return "";
  return names.nodename;
}

int64_t getProcessorCount() {
  // Initialized on the first call, once even with several threads. Later changes to the affinity
  // or to the online processors do not show.
  static const int64_t count = countUsableProcessors();
  return count;
}

}  // namespace tarvok
