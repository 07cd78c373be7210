#pragma once
// The metrics sampler: one reading of each source makes a sample, nothing is
// kept between samples. Like the inventory probes it never fails outward; a
// source that cannot be read leaves its own fields at 0 (or its fallback).

#include <cstdint>
#include <string_view>

#include "controlplane/records.h"
#include "engine/engine.h"
#include "probes/host_files.h"

namespace tarvok {

// One sample of the host's load and resources, its files read through
// `host` and the running containers counted by `engine`; never fails.
DetailedMetrics collectDetailedMetrics(const HostFiles& host, const EngineClient& engine);

// Entries of the IPv4 TCP socket table (/proc/net/tcp), never below 0.
int64_t getActiveTCPConnections(const HostFiles& host);
// Directories under /proc whose name begins with a digit; 0 when /proc
// cannot be listed.
int64_t getRunningProcessesCount(const HostFiles& host);
// Running containers as the engine lists them; 0 on any error.
int64_t getDockerActiveContainersCount(const EngineClient& engine);

// Pure parsers behind the sampler, for tests and fuzzing.

// Percent of processor time not idle since boot, from the aggregate "cpu"
// line at the start of /proc/stat. Guest time is left out of the total (the
// kernel already counts it in user time); iowait counts as busy. 0 when the
// total is not above 0.
double parseCPUUsage(std::string_view stat);

struct NetCounters {
  int64_t rx = 0, tx = 0;
};
// Received and sent bytes summed over the lines of /proc/net/dev that mention
// "eth0", "enp" or "tun0" anywhere.
NetCounters parseNetDev(std::string_view netDev);

// The socket count of a /proc/net/tcp text: its "\n"-separated pieces
// (the empty one after the final line break included) minus the header and
// that last piece; 0 when there are not more than two.
int64_t countTCPConnections(std::string_view tcpTable);

struct LoadAverages {
  double load1m = 0, load5m = 0, load15m = 0;
};
// The three averages at the start of /proc/loadavg; a value that does not
// scan leaves it and the ones after it at 0.
LoadAverages parseLoadAverages(std::string_view loadavg);
// Seconds since boot: the first number of /proc/uptime, else 0.
double parseUptime(std::string_view uptime);

// The number of elements of the engine's container list reply; 0 when the
// body is not one JSON value (data after it included), not an array, or null.
int64_t countContainersInReply(std::string_view body);

}  // namespace tarvok
