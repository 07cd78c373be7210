#pragma once
// What devplane remembers of a session, in memory and bounded: the hosts seen
// by heartbeat, each host's metric history, the monitor's alerts and the
// commands with their responses. All members lock; times are Unix seconds.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace devplane {

using nlohmann::json;

// The member as text: "" when absent or null, strings as they are, anything
// else as its JSON text.
std::string textOf(const json& j, const char* key);

// How a host's last heartbeat proved who it is: a bearer token (checked
// when devplane requires one) and the subject of a verified client
// certificate ("" without one).
struct Identity {
  bool token = false;
  std::string certificate;
};

struct Limits {
  size_t samplesPerHost = 2880;  // one day at the agent's 30 s period
  size_t alerts = 200;
  size_t commands = 200;
  size_t hosts = 256;
  double staleAfter = 90;  // three missed heartbeats
};

class PlaneState {
 public:
  explicit PlaneState(Limits limits = {}) : limits_(limits) {}

  // Each takes the posted body (any JSON; an object is expected) and the
  // time it arrived.
  void addHeartbeat(const json& hb, double now, Identity identity = {});
  void addMetrics(const json& m, double now);
  void addAlert(const json& a, double now);

  // Queues a command object (which holds "action"; "command_id" is added
  // when missing; an optional "host" keeps it for that host's heartbeat).
  // Returns its command ID.
  std::string queueCommand(json cmd, double now);
  // The first queued command for the heartbeat of `host` (agent ID or host
  // name), without the devplane-only "host" member; marked delivered.
  std::optional<json> takeCommand(const std::string& agentID, const std::string& hostname,
                                  double now);
  void addResponse(const json& r, double now);

  // {"now", "stale_after", "hosts": [...], "metric_hosts": [...],
  //  "alerts": [newest first], "commands": [newest first]}; each host has
  // "token" (bool) and "certificate" (subject or "") from its last heartbeat.
  json state(double now) const;
  // The history of one host, one array per series: {"host", "t", "cpu",
  // "ram", "disk", "load1", "load5", "load15", "rx_rate", "tx_rate",
  // "containers"}; the rates are bytes per second, null where no rate is
  // known (first sample, counter reset).
  json metrics(const std::string& host) const;
  json commands() const;

 private:
  struct Sample {
    double t = 0;
    double cpu = 0, ram = 0, disk = 0;
    double load1 = 0, load5 = 0, load15 = 0;
    std::optional<double> rxRate, txRate;
    double containers = 0;
  };
  struct History {
    std::deque<Sample> samples;
    double lastT = 0;
    std::optional<double> lastRx, lastTx;
  };
  struct Host {
    json heartbeat;
    double firstSeen = 0;
    double lastSeen = 0;
    long heartbeats = 0;
    Identity identity;
  };
  struct Command {
    std::string id;
    json request;
    std::string host;
    double queuedAt = 0;
    std::optional<double> deliveredAt;
    std::string deliveredTo;
    std::optional<json> response;
    double answeredAt = 0;
  };

  json commandJson(const Command& c) const;

  Limits limits_;
  mutable std::mutex mu_;
  std::map<std::string, Host> hosts_;
  std::map<std::string, History> histories_;
  std::deque<json> alerts_;       // newest first
  std::deque<Command> commands_;  // oldest first
  std::deque<json> queue_;        // commands not yet handed out
  int nextID_ = 1;
};

}  // namespace devplane
