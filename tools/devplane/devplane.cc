// devplane: a local control plane for trying the agent. It answers the
// agent's endpoints on loopback, prints one line per post, and hands a queued
// command to the next heartbeat.
//
//   devplane [--listen ADDR] [--port N] [--latest VERSION] [--download-url URL]
//
// Queue a command:
//   curl -d '{"action":"restart","target":"web"}' http://127.0.0.1:8080/dev/commands
// The agent's CONTROL_PLANE_URL is then http://127.0.0.1:8080 (any path
// prefix before /agent/... is accepted).

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>

#include "base/log.h"
#include "tarvok/build_config.h"

namespace {

using nlohmann::json;

struct Options {
  std::string listen = "127.0.0.1";
  int port = 8080;
  std::string latest = tarvok::build::kVersion;
  std::string downloadURL;
};

struct Queue {
  std::mutex mu;
  std::deque<json> commands;
  std::atomic<int> nextID{1};
};

json parseBody(const std::string& body) {
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  return j.is_discarded() ? json::object() : j;
}

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--listen ADDR] [--port N] [--latest VERSION] [--download-url URL]\n",
               argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--listen" && (v = value())) {
      opt.listen = v;
    } else if (a == "--port" && (v = value())) {
      opt.port = std::atoi(v);
    } else if (a == "--latest" && (v = value())) {
      opt.latest = v;
    } else if (a == "--download-url" && (v = value())) {
      opt.downloadURL = v;
    } else {
      return usage(argv[0]);
    }
  }

  Queue queue;
  httplib::Server server;
  using tarvok::logf;

  server.Post(R"((.*)/agent/heartbeat)", [&](const httplib::Request& req, httplib::Response& res) {
    json hb = parseBody(req.body);
    logf(
        "[devplane] heartbeat  host={} ip={} os=\"{}\" cpu={}x\"{}\" ram={}GB disk={}GB region={} "
        "version={} caps={}",
        str(hb, "hostname"), str(hb, "public_ip"), str(hb, "os_name"), str(hb, "cpu_cores"),
        str(hb, "cpu_model"), str(hb, "total_ram_gb"), str(hb, "total_disk_gb"), str(hb, "region"),
        str(hb, "version"), str(hb, "capabilities"));
    json reply = {{"status", "ok"}, {"update_available", false}};
    {
      std::lock_guard lock(queue.mu);
      if (!queue.commands.empty()) {
        json cmd = queue.commands.front();
        queue.commands.pop_front();
        for (auto& [k, v] : cmd.items()) reply[k] = v;
        logf("[devplane] -> command {} {} {}", str(cmd, "command_id"), str(cmd, "action"),
             str(cmd, "target"));
      }
    }
    res.set_content(reply.dump(), "application/json");
  });

  server.Post(R"((.*)/agent/metrics)", [&](const httplib::Request& req, httplib::Response& res) {
    json m = parseBody(req.body);
    logf(
        "[devplane] metrics    host={} cpu={}% ram={}% disk={}% load={} {} {} rx={} tx={} "
        "tcp={} procs={} containers={}",
        str(m, "agent_id"), str(m, "cpu_usage"), str(m, "ram_usage"), str(m, "disk_usage"),
        str(m, "load_1m"), str(m, "load_5m"), str(m, "load_15m"), str(m, "network_rx"),
        str(m, "network_tx"), str(m, "active_tcp_conns"), str(m, "running_processes"),
        str(m, "docker_active"));
    res.status = 200;
  });

  server.Post(
      R"((.*)/agent/command/response)", [&](const httplib::Request& req, httplib::Response& res) {
        json r = parseBody(req.body);
        logf("[devplane] response   command={} success={} output={} error={}", str(r, "command_id"),
             str(r, "success"), json(str(r, "output")).dump(), json(str(r, "error")).dump());
        res.status = 200;
      });

  server.Post(R"((.*)/agent/monitor-alert)",
              [&](const httplib::Request& req, httplib::Response& res) {
                json a = parseBody(req.body);
                logf("[devplane] alert      host={} container={} type={} recovered={} message={}",
                     str(a, "hostname"), str(a, "container"), str(a, "incident_type"),
                     str(a, "recovered"), json(str(a, "message")).dump());
                res.status = 200;
              });

  server.Get(R"((.*)/agent/latest)", [&](const httplib::Request&, httplib::Response& res) {
    json reply = {{"latest_version", opt.latest}, {"download_url", opt.downloadURL}};
    res.set_content(reply.dump(), "application/json");
  });

  server.Post("/dev/commands", [&](const httplib::Request& req, httplib::Response& res) {
    json cmd = json::parse(req.body, nullptr, false);
    if (cmd.is_discarded() || !cmd.is_object() || !cmd.contains("action")) {
      res.status = 400;
      res.set_content("{\"error\":\"expected a JSON object with an action\"}\n",
                      "application/json");
      return;
    }
    if (!cmd.contains("command_id")) cmd["command_id"] = "dev-" + std::to_string(queue.nextID++);
    {
      std::lock_guard lock(queue.mu);
      queue.commands.push_back(cmd);
    }
    logf("[devplane] queued     command={} action={} target={}", str(cmd, "command_id"),
         str(cmd, "action"), str(cmd, "target"));
    res.status = 202;
    res.set_content(json{{"command_id", cmd["command_id"]}}.dump() + "\n", "application/json");
  });

  if (!server.bind_to_port(opt.listen.c_str(), opt.port)) {
    std::fprintf(stderr, "devplane: cannot listen on %s:%d\n", opt.listen.c_str(), opt.port);
    return 1;
  }
  logf("[devplane] listening on http://{}:{} (queue commands with POST /dev/commands)", opt.listen,
       opt.port);
  server.listen_after_bind();
  return 0;
}
