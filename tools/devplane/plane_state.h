#pragma once
// What devplane remembers of a session, in memory and bounded: the hosts seen
// by heartbeat, each host's metric history, the monitor's alerts and the
// commands with their responses. All members lock; times are Unix seconds.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace devplane {

using nlohmann::json;

// The member as text: "" when absent or null, strings as they are, anything
// else as its JSON text.
std::string textOf(const json& j, const char* key);

// A logs command's output split into the engine's frames (an 8-byte header:
// stream byte 1 or 2, three zero bytes, big-endian payload length), as
// [{"stream": "stdout" | "stderr", "text"}...], neighbouring frames of one
// stream joined. Null when the output does not begin with a frame header (a
// container with a terminal writes its log unframed).
//
// The output has been through the agent's JSON text, where a header byte of
// 0x80 or more that is not valid UTF-8 turned into U+FFFD: a length that
// lost a byte, or one that does not end at the next header or at the end,
// gives way to the next header found. A frame cut short keeps what came.
json logFrames(std::string_view output);

// The message of an engine error object ({"message": "..."}) that makes up
// a command's output, or its details after "Detalhes: "; "" when there is
// none.
std::string engineErrorOf(std::string_view output);

// The HTTP status that POST /dev/heartbeat-status sets for the heartbeat
// replies: the body's decimal number from 100 to 599, blanks around it
// allowed; nothing for any other body.
std::optional<int> heartbeatStatusOf(std::string_view body);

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

  // {"now", "stale_after", "summary", "hosts": [...], "metric_hosts": [...],
  //  "alerts": [newest first], "commands": [newest first]}; each host has
  // "token" (bool) and "certificate" (subject or "") from its last heartbeat.
  // "summary" is {"hosts", "online", "stale", "versions": {version: count}}
  // (a heartbeat without a version counts under "").
  // A queued command has "queue_position": 1 goes out with the next
  // heartbeat that may take it; the commands ahead of it are those queued
  // before it for any host and, for a command kept for a host, those for
  // that host. An answered one has "log" (see logFrames) and "engine_error"
  // (see engineErrorOf; never for the web-server relay, whose replies are
  // not the engine's).
  json state(double now) const;
  // The history of one host, one array per series: {"host", "t", "cpu",
  // "ram", "disk", "load1", "load5", "load15", "rx_rate", "tx_rate",
  // "containers", "latest"}; the rates are bytes per second, null where no
  // rate is known (first sample, counter reset); "latest" is the last
  // metrics body as posted (null before the first).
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
    json latest;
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
    uint64_t seq = 0;  // ties it to its queue entry
    std::string id;
    json request;
    std::string host;
    double queuedAt = 0;
    std::optional<double> deliveredAt;
    std::string deliveredTo;
    std::optional<json> response;
    double answeredAt = 0;
    json log;  // of the response's output
    std::string engineError;
  };

  struct Queued {
    uint64_t seq = 0;
    json cmd;
  };

  json commandJson(const Command& c, const std::map<uint64_t, size_t>& positions) const;
  std::map<uint64_t, size_t> queuePositions() const;

  Limits limits_;
  mutable std::mutex mu_;
  std::map<std::string, Host> hosts_;
  std::map<std::string, History> histories_;
  std::deque<json> alerts_;       // newest first
  std::deque<Command> commands_;  // oldest first
  std::deque<Queued> queue_;      // commands not yet handed out
  int nextID_ = 1;
  uint64_t nextSeq_ = 1;
};

}  // namespace devplane
