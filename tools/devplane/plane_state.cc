/*
 * Keeps posted JSON bodies as bounded records and builds from them the JSON the page reads. Hosts
 * and metric histories sit in separate maps, so a host may appear in one without the other. A
 * command is held twice, tied by a sequence number: queue_ has what is still to be handed out,
 * commands_ the history of its delivery and answer. queueCommand fills both, takeCommand removes
 * the queue entry and stamps the history entry, and addResponse finds the history entry by command
 * ID. Public methods take mu_, which is not recursive, so the private helpers run under the
 * caller's lock and must not take it themselves.
 */
#include "plane_state.h"

#include <algorithm>
#include <utility>

namespace devplane {
namespace {

// A missing or non-numeric member counts as 0; counterOf is for values where that would mislead.
double numberOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Keeps "absent" apart from 0. Were a missing counter read as 0, a following 9000000 after 30 s
// would show as 300000 bytes per second.
std::optional<double> counterOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The agent names itself by its agent ID (its host name); a heartbeat
// without one falls back on the host name.
std::string hostKey(const json& j) {
  std::string id = textOf(j, "agent_id");
  return id.empty() ? textOf(j, "hostname") : id;
}

// Drops the entry with the smallest `lastSeen(entry)` while `map` holds
// `limit` entries or more, so that one more fits.
template <typename Map, typename F>
void makeRoom(Map& map, size_t limit, F lastSeen) {
  // Call it only for a key not yet in the map, before inserting: at a limit of 256, a map of 256
  // entries shrinks to 255. The empty test ends the loop when the limit is 0.
  while (!map.empty() && map.size() >= limit) {
    auto oldest = std::min_element(map.begin(), map.end(), [&](const auto& a, const auto& b) {
      return lastSeen(a.second) < lastSeen(b.second);
    });
    map.erase(oldest);
  }
}

// None when a counter is missing, the clock did not advance or the counter fell. For example 4000
// then 10000 over 30 s gives 200.
std::optional<double> rate(std::optional<double> now, std::optional<double> before, double dt) {
  if (!now || !before || dt <= 0 || *now < *before) return std::nullopt;
  return (*now - *before) / dt;
}

json orNull(const std::optional<double>& v) {
  return v ? json(*v) : json(nullptr);
}

constexpr std::string_view kReplaced = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// A frame header's first four bytes at `at`: stream 1 or 2, then three zeros.
bool headerAt(std::string_view s, size_t at) {
  // The size test must come first, as it keeps the four index reads inside `s`.
  return at + 4 <= s.size() && (s[at] == 1 || s[at] == 2) && s[at + 1] == 0 && s[at + 2] == 0 &&
         s[at + 3] == 0;
}

// Gives the size of `s` when no header follows, so the result can serve directly as the end of a
// frame.
size_t nextHeader(std::string_view s, size_t from) {
  for (size_t at = from; at + 4 <= s.size(); ++at) {
    if (headerAt(s, at)) return at;
  }
  return s.size();
}

// Reads the four length bytes after a header start; advances `at` past them
// (a byte that became U+FFFD takes three). Empty when the length is not
// known, `ok` false when the bytes run out.
std::optional<uint32_t> frameLength(std::string_view s, size_t& at, bool& ok) {
  uint32_t length = 0;
  bool known = true;
  for (int i = 0; i < 4; ++i) {
    // Tested before the plain byte, or the first byte of U+FFFD would be read as part of the
    // length. The loop goes on after a lost byte because `at` must still reach the payload: three
    // plain bytes and one U+FFFD advance it by 6.
    if (s.substr(at, kReplaced.size()) == kReplaced) {
      known = false;
      at += kReplaced.size();
    } else if (at < s.size()) {
      // Big-endian: bytes 0, 0, 1, 44 give 1 * 256 + 44 = 300. The cast stops a byte of 0x80 or
      // more from being sign-extended where char is signed.
      length = length << 8 | static_cast<unsigned char>(s[at]);
      ++at;
    } else {
      ok = false;
      return std::nullopt;
    }
  }
  ok = true;
  return known ? std::optional<uint32_t>(length) : std::nullopt;
}

// The engine's answer as JSON when it is an error object: an object whose
// one member is the text "message".
std::string messageOf(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // Text that does not parse yields a discarded value, which is no object and ends here too. The
  // size test keeps ordinary JSON output that merely has a "message" among other members from
  // passing for an error.
  if (!j.is_object() || j.size() != 1) return "";
  auto it = j.find("message");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

json logFrames(std::string_view s) {
  if (!headerAt(s, 0)) return nullptr;
  json pieces = json::array();
  size_t at = 0;
  while (at < s.size()) {
    // `at` is at a header on every pass: the first was checked above, and each frame ends at a
    // header or at the end of `s`. So this byte is 1 or 2.
    const char stream = s[at];
    size_t payload = at + 4;
    bool ok = false;
    const std::optional<uint32_t> length = frameLength(s, payload, ok);
    if (!ok) break;  // a header cut short carries nothing
    size_t end = 0;
    // The length is believed only if the frame then ends at the end of `s` or at another header.
    // With a header at 0 and length 5, the payload starts at 8 and a header must stand at 13.
    if (length && payload + *length <= s.size() &&
        (payload + *length == s.size() || headerAt(s, payload + *length))) {
      end = payload + *length;
    } else {
      // The length is lost, points past the end (a frame cut short) or
      // elsewhere than a header: the frame runs to the next header.
      end = nextHeader(s, payload);
    }
    const std::string_view text = s.substr(payload, end - payload);
    const char* name = stream == 1 ? "stdout" : "stderr";
    // Frames "a" and "b" on stdout, then "c" on stderr, give two pieces, "ab" and "c". The empty
    // test must come first, since back() needs an element.
    if (!pieces.empty() && pieces.back()["stream"] == name) {
      pieces.back()["text"].get_ref<std::string&>().append(text);
    } else {
      pieces.push_back({{"stream", name}, {"text", std::string(text)}});
    }
    // Moves on by at least the eight header bytes, even for an empty payload, so the loop ends.
    at = end;
  }
  // An output that is only a header cut short gives an empty array, not null: it did begin as
  // frames.
  return pieces;
}

std::string engineErrorOf(std::string_view output) {
  // The whole output is tried first, then what follows the last marker; that rest must be the
  // error object alone, or the result is "".
  if (std::string message = messageOf(output); !message.empty()) return message;
  constexpr std::string_view kDetails = "Detalhes: ";
  const size_t at = output.rfind(kDetails);
  return at == std::string_view::npos ? "" : messageOf(output.substr(at + kDetails.size()));
}

std::optional<int> heartbeatStatusOf(std::string_view body) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = body.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::nullopt;
  // A non-blank character exists here, so the second search succeeds. For " 204\n" the first is at
  // 1 and the last at 3, which leaves three characters.
  body = body.substr(first, body.find_last_not_of(kBlanks) - first + 1);
  // Exactly three characters rules out signs and leading zeros such as "0204", and keeps the sum
  // below from overflowing.
  if (body.size() != 3) return std::nullopt;
  int status = 0;
  for (char c : body) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + (c - '0');
  }
  if (status < 100 || status > 599) return std::nullopt;
  return status;
}

std::string textOf(const json& j, const char* key) {
  // Lets callers pass a body of whatever JSON type was posted without checking it first.
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

void PlaneState::addHeartbeat(const json& hb, double now, Identity identity) {
  if (!hb.is_object()) return;
  const std::string key = hostKey(hb);
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  // Only a new key makes room, so a known host's heartbeat pushes out no other host. A host that
  // was dropped and returns starts again with a new first-seen time and count.
  if (!hosts_.count(key)) {
    makeRoom(hosts_, limits_.hosts, [](const Host& h) { return h.lastSeen; });
    hosts_[key].firstSeen = now;
  }
  Host& h = hosts_[key];
  h.heartbeat = hb;
  h.lastSeen = now;
  ++h.heartbeats;
  // Replaced each time, so a heartbeat without a token or certificate clears what an earlier one
  // showed.
  h.identity = std::move(identity);
}

void PlaneState::addMetrics(const json& m, double now) {
  if (!m.is_object()) return;
  // There is no fallback on the host name here, unlike for heartbeats: a body without an agent ID
  // is dropped.
  const std::string key = textOf(m, "agent_id");
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  if (!histories_.count(key)) {
    makeRoom(histories_, limits_.hosts, [](const History& h) { return h.lastT; });
  }
  History& h = histories_[key];
  Sample s;
  s.t = now;
  s.cpu = numberOf(m, "cpu_usage");
  s.ram = numberOf(m, "ram_usage");
  s.disk = numberOf(m, "disk_usage");
  s.load1 = numberOf(m, "load_1m");
  s.load5 = numberOf(m, "load_5m");
  s.load15 = numberOf(m, "load_15m");
  s.containers = numberOf(m, "docker_active");
  // Rates from the byte counters: the difference of two successive samples
  // over the time between them; none across a counter reset.
  std::optional<double> rx = counterOf(m, "network_rx");
  std::optional<double> tx = counterOf(m, "network_tx");
  if (!h.samples.empty()) {
    const double dt = now - h.lastT;
    s.rxRate = rate(rx, h.lastRx, dt);
    s.txRate = rate(tx, h.lastTx, dt);
  }
  // The base moves on only after the rates are taken. A missing counter is stored as missing, so
  // the next sample has no rate either; after a reset, the next rate is measured from the new,
  // lower value.
  h.lastT = now;
  h.lastRx = rx;
  h.lastTx = tx;
  h.samples.push_back(s);
  h.latest = m;
  while (h.samples.size() > limits_.samplesPerHost) h.samples.pop_front();
}

void PlaneState::addAlert(const json& a, double now) {
  if (!a.is_object()) return;
  json entry = a;
  // Overwrites a posted member of the same name, so the time is devplane's own.
  entry["received_at"] = now;
  std::lock_guard lock(mu_);
  alerts_.push_front(std::move(entry));
  while (alerts_.size() > limits_.alerts) alerts_.pop_back();
}

std::string PlaneState::queueCommand(json cmd, double now) {
  std::lock_guard lock(mu_);
  // A posted ID is kept even if it was used before, which is why the sequence number, not the ID,
  // ties the two lists. `cmd` must be an object; the numbering starts at dev-1 and advances only
  // when an ID is made here.
  if (!cmd.contains("command_id")) cmd["command_id"] = "dev-" + std::to_string(nextID_++);
  Command c;
  c.seq = nextSeq_++;
  c.id = textOf(cmd, "command_id");
  c.host = textOf(cmd, "host");
  c.request = cmd;
  // The host stays in the queued copy, where takeCommand and queuePositions need it; takeCommand
  // removes it on delivery.
  c.request.erase("host");
  c.queuedAt = now;
  // Copied before `c` is moved into the history below.
  const std::string id = c.id;
  queue_.push_back({.seq = c.seq, .cmd = std::move(cmd)});
  commands_.push_back(std::move(c));
  while (commands_.size() > limits_.commands) commands_.pop_front();
  return id;
}

std::optional<json> PlaneState::takeCommand(const std::string& agentID, const std::string& hostname,
                                            double now) {
  std::lock_guard lock(mu_);
  // The oldest match wins. With a queue of one command for host b, one for any host and one for
  // host a, a heartbeat from a takes the second.
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Queued& q) {
    const std::string host = textOf(q.cmd, "host");
    return host.empty() || host == agentID || host == hostname;
  });
  if (it == queue_.end()) return std::nullopt;
  json cmd = std::move(it->cmd);
  // Read before the erase, which invalidates `it`.
  const uint64_t seq = it->seq;
  queue_.erase(it);
  cmd.erase("host");
  // The history limit does not shorten queue_, so the entry may be gone already; the command is
  // then handed out without a delivery record.
  for (auto c = commands_.rbegin(); c != commands_.rend(); ++c) {
    if (c->seq == seq) {
      c->deliveredAt = now;
      // The same choice as hostKey makes, so the name matches the host's "id" in state().
      c->deliveredTo = agentID.empty() ? hostname : agentID;
      break;
    }
  }
  return cmd;
}

void PlaneState::addResponse(const json& r, double now) {
  if (!r.is_object()) return;
  const std::string id = textOf(r, "command_id");
  std::lock_guard lock(mu_);
  // The latest command of that ID still waiting for its answer; else the
  // latest of that ID; else a response to a command devplane never queued.
  Command* target = nullptr;
  // Goes from newest to oldest. If the newest of an ID is answered and an older one is not, the
  // newest is held only until the older, open one is found.
  for (auto c = commands_.rbegin(); c != commands_.rend(); ++c) {
    if (c->id != id) continue;
    if (!c->response) {
      target = &*c;
      break;
    }
    if (!target) target = &*c;
  }
  if (!target) {
    // Its sequence number stays 0, which no queue entry has because nextSeq_ starts at 1, so it
    // cannot pick up another command's position.
    Command c;
    c.id = id;
    c.request = json::object();
    c.queuedAt = now;
    commands_.push_back(std::move(c));
    while (commands_.size() > limits_.commands) commands_.pop_front();
    target = &commands_.back();
  }
  // When each command of the ID was already answered, this replaces the newest one's earlier
  // response.
  target->response = r;
  target->answeredAt = now;
  // Read once here rather than at every look at the page.
  const std::string output = textOf(r, "output");
  target->log = logFrames(output);
  target->engineError =
      textOf(target->request, "action") == "caddy_api_request" ? "" : engineErrorOf(output);
}

// Example: a queue of any, web, db, any, web gives 1, 2, 2, 4, 4. The last web command waits for
// two commands for any host and one for web, but not for the one for db.
std::map<uint64_t, size_t> PlaneState::queuePositions() const {
  std::map<uint64_t, size_t> positions;
  std::map<std::string, size_t> forHost;
  size_t forAny = 0;
  size_t ahead = 0;  // every command before this one
  for (const Queued& q : queue_) {
    const std::string host = textOf(q.cmd, "host");
    if (host.empty()) {
      positions[q.seq] = ahead + 1;
      ++forAny;
    } else {
      // The post-increment reads the count of earlier commands for this host, then adds this one
      // for those behind it.
      positions[q.seq] = forAny + forHost[host]++ + 1;
    }
    ++ahead;
  }
  return positions;
}

json PlaneState::commandJson(const Command& c, const std::map<uint64_t, size_t>& positions) const {
  json j = {{"command_id", c.id},
            {"action", textOf(c.request, "action")},
            {"target", textOf(c.request, "target")},
            {"args", c.request.contains("args") ? c.request["args"] : json(nullptr)},
            {"host", c.host},
            {"queued_at", c.queuedAt},
            {"delivered_at", orNull(c.deliveredAt)},
            {"delivered_to", c.deliveredTo}};
  if (c.response) {
    j["status"] = "answered";
    j["answered_at"] = c.answeredAt;
    auto success = c.response->find("success");
    // Only a JSON true counts as success; 1, "true" or a missing member gives false.
    j["response"] = {
        {"success", success != c.response->end() && success->is_boolean() && success->get<bool>()},
        {"output", textOf(*c.response, "output")},
        {"error", textOf(*c.response, "error")}};
    j["log"] = c.log;
    j["engine_error"] = c.engineError;
  } else {
    j["status"] = c.deliveredAt ? "delivered" : "queued";
    j["response"] = nullptr;
  }
  auto position = positions.find(c.seq);
  // A response is matched by ID and may reach a command that is still queued, so being in the
  // queue is not enough to show a position.
  j["queue_position"] = position != positions.end() && !c.deliveredAt && !c.response
                            ? json(position->second)
                            : json(nullptr);
  return j;
}

json PlaneState::state(double now) const {
  // Held to the end, so the counts, hosts, alerts and commands all describe the same moment.
  std::lock_guard lock(mu_);
  json hosts = json::array();
  size_t online = 0;
  json versions = json::object();
  for (const auto& [key, h] : hosts_) {
    // The limit itself still counts as online: by default 90 s without a heartbeat is online,
    // anything longer is stale.
    const bool isOnline = now - h.lastSeen <= limits_.staleAfter;
    online += isOnline;
    const std::string version = textOf(h.heartbeat, "version");
    versions[version] = versions.value(version, 0) + 1;
    hosts.push_back({{"id", key},
                     {"first_seen", h.firstSeen},
                     {"last_seen", h.lastSeen},
                     {"heartbeats", h.heartbeats},
                     {"online", isOnline},
                     {"token", h.identity.token},
                     {"certificate", h.identity.certificate},
                     {"heartbeat", h.heartbeat}});
  }
  json metricHosts = json::array();
  for (const auto& [key, h] : histories_) metricHosts.push_back(key);
  json commands = json::array();
  const auto positions = queuePositions();
  for (auto c = commands_.rbegin(); c != commands_.rend(); ++c) {
    commands.push_back(commandJson(*c, positions));
  }
  return {{"now", now},
          {"stale_after", limits_.staleAfter},
          {"summary",
           {{"hosts", hosts_.size()},
            {"online", online},
            {"stale", hosts_.size() - online},
            {"versions", std::move(versions)}}},
          {"hosts", std::move(hosts)},
          {"metric_hosts", std::move(metricHosts)},
          {"alerts", json(alerts_)},
          {"commands", std::move(commands)}};
}

json PlaneState::metrics(const std::string& host) const {
  json t = json::array(), cpu = json::array(), ram = json::array(), disk = json::array(),
       load1 = json::array(), load5 = json::array(), load15 = json::array(), rx = json::array(),
       tx = json::array(), containers = json::array(), latest = nullptr;
  std::lock_guard lock(mu_);
  // Looks up without inserting: an unknown host gives empty arrays and a null "latest".
  if (auto it = histories_.find(host); it != histories_.end()) {
    latest = it->second.latest;
    for (const Sample& s : it->second.samples) {
      // Each sample adds one element to every array, so one index means the same sample in all of
      // them. An unknown rate is therefore pushed as null rather than left out.
      t.push_back(s.t);
      cpu.push_back(s.cpu);
      ram.push_back(s.ram);
      disk.push_back(s.disk);
      load1.push_back(s.load1);
      load5.push_back(s.load5);
      load15.push_back(s.load15);
      rx.push_back(orNull(s.rxRate));
      tx.push_back(orNull(s.txRate));
      containers.push_back(s.containers);
    }
  }
  return {{"host", host},
          {"t", t},
          {"cpu", cpu},
          {"ram", ram},
          {"disk", disk},
          {"load1", load1},
          {"load5", load5},
          {"load15", load15},
          {"rx_rate", rx},
          {"tx_rate", tx},
          {"containers", containers},
          {"latest", latest}};
}

json PlaneState::commands() const {
  std::lock_guard lock(mu_);
  json out = json::array();
  // Taken under the same lock as the walk below, so positions and entries agree.
  const auto positions = queuePositions();
  for (auto c = commands_.rbegin(); c != commands_.rend(); ++c) {
    out.push_back(commandJson(*c, positions));
  }
  return out;
}

}  // namespace devplane
