// devplane: a local control plane for trying the agent. It answers the
// agent's endpoints on loopback, prints one line per post, hands a queued
// command to the next heartbeat, and shows what it received on a web page.
//
//   devplane [--listen ADDR] [--port N] [--latest VERSION] [--download-url URL]
//            [--web-dir DIR] [--uplot-dir DIR]
//            [--token TOKEN | --token-file FILE]
//            [--tls-cert FILE --tls-key FILE [--client-ca FILE]]
//
// --port 0 takes a free port. The page's files come from --web-dir and the
// chart library's from --uplot-dir (both default to this build's).
//
// To try the agent's channel protections: --token (or --token-file, its
// trailing line break trimmed) makes every /agent/ request need
// "Authorization: Bearer <token>" (401 otherwise; the page and /dev/ stay
// open); --tls-cert and --tls-key serve HTTPS with that certificate (PEM);
// --client-ca then requires a client certificate signed by that CA. The page
// shows per host whether its last heartbeat presented a token and which
// certificate.
//
// The page is at http://127.0.0.1:8080/. Queue a command from a shell:
//   curl -d '{"action":"restart","target":"web"}' http://127.0.0.1:8080/dev/commands
// (an optional "host" keeps it for that host's heartbeat). The agent's
// CONTROL_PLANE_URL is then http://127.0.0.1:8080 (any path prefix before
// /agent/... is accepted).
//
// The page's data: GET /dev/state (hosts, alerts, commands with their
// responses), GET /dev/metrics?host=NAME (one host's history), GET
// /dev/commands.
//
// To try how the agent takes a control plane that answers otherwise:
//   curl -d 204 http://127.0.0.1:8080/dev/heartbeat-status
// answers every later heartbeat with that status (100 to 599) and no body,
// handing out no command, until 200 is posted.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/log.h"
#include "plane_state.h"
#include "tarvok/build_config.h"

namespace {

using devplane::textOf;
using nlohmann::json;

struct Options {
  std::string listen = "127.0.0.1";
  int port = 8080;
  std::string latest = tarvok::build::kVersion;
  std::string downloadURL;
  std::string webDir = DEVPLANE_WEB_DIR;
  std::string uplotDir = DEVPLANE_UPLOT_DIR;
  std::string token;  // required of /agent/ requests when set
  std::string tlsCert, tlsKey, clientCA;
};

// The file's contents without a trailing line break; nothing when unreadable.
std::optional<std::string> readTokenFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::string token = text.str();
  if (!token.empty() && token.back() == '\n') token.pop_back();
  if (!token.empty() && token.back() == '\r') token.pop_back();
  return token;
}

// What the request presented: a bearer token (not checked here) and the
// subject of the client certificate the TLS layer verified.
devplane::Identity identityOf(const httplib::Request& req) {
  devplane::Identity id;
  const std::string auth = req.get_header_value("Authorization");
  id.token = auth.size() > 7 && auth.compare(0, 7, "Bearer ") == 0;
  if (req.ssl != nullptr) {
    if (X509* cert = SSL_get1_peer_certificate(req.ssl)) {
      char subject[512] = {};
      X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
      id.certificate = subject;
      X509_free(cert);
    }
  }
  return id;
}

std::string identityText(const devplane::Identity& id) {
  std::string out;
  if (id.token) out += " token=yes";
  if (!id.certificate.empty()) out += " cert=" + id.certificate;
  return out;
}

json parseBody(const std::string& body) {
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  return j.is_discarded() ? json::object() : j;
}

double nowSeconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() / 1000.0;
}

void sendJson(httplib::Response& res, const json& j) {
  res.set_header("Cache-Control", "no-store");
  // Replaces bad UTF-8 rather than failing: the bodies come from outside.
  res.set_content(j.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--listen ADDR] [--port N] [--latest VERSION] [--download-url URL]\n"
               "          [--web-dir DIR] [--uplot-dir DIR]\n"
               "          [--token TOKEN | --token-file FILE]\n"
               "          [--tls-cert FILE --tls-key FILE [--client-ca FILE]]\n"
               "Queue a command: POST /dev/commands (a JSON object with an action).\n"
               "Answer the heartbeats with another status and no body: POST\n"
               "/dev/heartbeat-status with a status from 100 to 599 (200 puts it back).\n",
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
    } else if (a == "--web-dir" && (v = value())) {
      opt.webDir = v;
    } else if (a == "--uplot-dir" && (v = value())) {
      opt.uplotDir = v;
    } else if (a == "--token" && (v = value())) {
      opt.token = v;
    } else if (a == "--token-file" && (v = value())) {
      const auto token = readTokenFile(v);
      if (!token || token->empty()) {
        std::fprintf(stderr, "devplane: no token in %s\n", v);
        return 2;
      }
      opt.token = *token;
    } else if (a == "--tls-cert" && (v = value())) {
      opt.tlsCert = v;
    } else if (a == "--tls-key" && (v = value())) {
      opt.tlsKey = v;
    } else if (a == "--client-ca" && (v = value())) {
      opt.clientCA = v;
    } else {
      return usage(argv[0]);
    }
  }

  if (opt.tlsCert.empty() != opt.tlsKey.empty() || (!opt.clientCA.empty() && opt.tlsCert.empty())) {
    std::fprintf(stderr,
                 "devplane: --tls-cert and --tls-key go together; --client-ca needs both\n");
    return 2;
  }

  devplane::PlaneState plane;
  // The status of every heartbeat reply (POST /dev/heartbeat-status).
  std::atomic<int> heartbeatStatus{200};
  std::unique_ptr<httplib::Server> serverOwner;
  if (opt.tlsCert.empty()) {
    serverOwner = std::make_unique<httplib::Server>();
  } else {
    // With a client CA the handshake fails for a client without a
    // certificate of that CA.
    serverOwner =
        std::make_unique<httplib::SSLServer>(opt.tlsCert.c_str(), opt.tlsKey.c_str(),
                                             opt.clientCA.empty() ? nullptr : opt.clientCA.c_str());
    if (!serverOwner->is_valid()) {
      std::fprintf(stderr, "devplane: cannot load %s, %s or %s\n", opt.tlsCert.c_str(),
                   opt.tlsKey.c_str(), opt.clientCA.c_str());
      return 1;
    }
  }
  httplib::Server& server = *serverOwner;
  using tarvok::logf;

  // The agent's endpoints need the token when one is set. Checked in each
  // handler, once the body has been read: a reply sent before would leave
  // the body in the kept connection, to be taken for the next request.
  const auto refused = [&](const httplib::Request& req, httplib::Response& res) {
    if (opt.token.empty()) return false;
    const std::string auth = req.get_header_value("Authorization");
    if (auth == "Bearer " + opt.token) return false;
    logf("[devplane] refused    {} {} from {}: {} token", req.method, req.path, req.remote_addr,
         auth.empty() ? "no" : "wrong");
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer");
    res.set_content("{\"error\":\"token required\"}\n", "application/json");
    return true;
  };

  server.Post(R"((.*)/agent/heartbeat)", [&](const httplib::Request& req, httplib::Response& res) {
    if (refused(req, res)) return;
    const double now = nowSeconds();
    json hb = parseBody(req.body);
    devplane::Identity identity = identityOf(req);
    logf(
        "[devplane] heartbeat  host={} ip={} os=\"{}\" cpu={}x\"{}\" ram={}GiB disk={}GiB "
        "region={} version={} caps={}{}",
        textOf(hb, "hostname"), textOf(hb, "public_ip"), textOf(hb, "os_name"),
        textOf(hb, "cpu_cores"), textOf(hb, "cpu_model"), textOf(hb, "total_ram_gb"),
        textOf(hb, "total_disk_gb"), textOf(hb, "region"), textOf(hb, "version"),
        textOf(hb, "capabilities"), identityText(identity));
    plane.addHeartbeat(hb, now, std::move(identity));
    if (const int status = heartbeatStatus.load(); status != 200) {
      // The queued commands wait for a heartbeat answered with 200.
      logf("[devplane] -> status {} (no command)", status);
      res.status = status;
      return;
    }
    json reply = {{"status", "ok"}, {"update_available", false}};
    if (auto cmd = plane.takeCommand(textOf(hb, "agent_id"), textOf(hb, "hostname"), now)) {
      for (auto& [k, v] : cmd->items()) reply[k] = v;
      logf("[devplane] -> command {} {} {}", textOf(*cmd, "command_id"), textOf(*cmd, "action"),
           textOf(*cmd, "target"));
    }
    res.set_content(reply.dump(), "application/json");
  });

  server.Post(R"((.*)/agent/metrics)", [&](const httplib::Request& req, httplib::Response& res) {
    if (refused(req, res)) return;
    json m = parseBody(req.body);
    logf(
        "[devplane] metrics    host={} cpu={}% ram={}% disk={}% load={} {} {} rx={} tx={} "
        "tcp={} procs={} containers={}",
        textOf(m, "agent_id"), textOf(m, "cpu_usage"), textOf(m, "ram_usage"),
        textOf(m, "disk_usage"), textOf(m, "load_1m"), textOf(m, "load_5m"), textOf(m, "load_15m"),
        textOf(m, "network_rx"), textOf(m, "network_tx"), textOf(m, "active_tcp_conns"),
        textOf(m, "running_processes"), textOf(m, "docker_active"));
    plane.addMetrics(m, nowSeconds());
    res.status = 200;
  });

  server.Post(R"((.*)/agent/command/response)", [&](const httplib::Request& req,
                                                    httplib::Response& res) {
    if (refused(req, res)) return;
    json r = parseBody(req.body);
    logf("[devplane] response   command={} success={} output={} error={}", textOf(r, "command_id"),
         textOf(r, "success"), json(textOf(r, "output")).dump(), json(textOf(r, "error")).dump());
    plane.addResponse(r, nowSeconds());
    res.status = 200;
  });

  server.Post(R"((.*)/agent/monitor-alert)",
              [&](const httplib::Request& req, httplib::Response& res) {
                if (refused(req, res)) return;
                json a = parseBody(req.body);
                logf("[devplane] alert      host={} container={} type={} recovered={} message={}",
                     textOf(a, "hostname"), textOf(a, "container"), textOf(a, "incident_type"),
                     textOf(a, "recovered"), json(textOf(a, "message")).dump());
                plane.addAlert(a, nowSeconds());
                res.status = 200;
              });

  server.Get(R"((.*)/agent/latest)", [&](const httplib::Request& req, httplib::Response& res) {
    if (refused(req, res)) return;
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
    const std::string host = textOf(cmd, "host");
    const std::string id = plane.queueCommand(cmd, nowSeconds());
    logf("[devplane] queued     command={} action={} target={}{}", id, textOf(cmd, "action"),
         textOf(cmd, "target"), host.empty() ? "" : " host=" + host);
    res.status = 202;
    res.set_content(json{{"command_id", id}}.dump() + "\n", "application/json");
  });

  server.Post("/dev/heartbeat-status", [&](const httplib::Request& req, httplib::Response& res) {
    const std::optional<int> status = devplane::heartbeatStatusOf(req.body);
    if (!status) {
      res.status = 400;
      res.set_content("{\"error\":\"expected an HTTP status from 100 to 599\"}\n",
                      "application/json");
      return;
    }
    if (heartbeatStatus.exchange(*status) != *status) {
      logf("[devplane] heartbeats are answered with status {}{}", *status,
           *status == 200 ? " again" : " and no body from now on");
    }
    res.set_content(json{{"heartbeat_status", *status}}.dump() + "\n", "application/json");
  });

  server.Get("/dev/commands", [&](const httplib::Request&, httplib::Response& res) {
    sendJson(res, plane.commands());
  });
  server.Get("/dev/state", [&](const httplib::Request&, httplib::Response& res) {
    sendJson(res, plane.state(nowSeconds()));
  });
  server.Get("/dev/metrics", [&](const httplib::Request& req, httplib::Response& res) {
    sendJson(res, plane.metrics(req.get_param_value("host")));
  });

  // The page at "/" and the chart library from its package.
  if (!server.set_mount_point("/", opt.webDir)) {
    std::fprintf(stderr, "devplane: no page directory %s (the page is off)\n", opt.webDir.c_str());
  }
  if (!server.set_mount_point("/uplot", opt.uplotDir)) {
    std::fprintf(stderr, "devplane: no chart library in %s (charts are off)\n",
                 opt.uplotDir.c_str());
  }

  // Port 0 takes a free port; the line below names it.
  const int port = opt.port == 0
                       ? server.bind_to_any_port(opt.listen.c_str())
                       : (server.bind_to_port(opt.listen.c_str(), opt.port) ? opt.port : -1);
  if (port <= 0) {
    std::fprintf(stderr, "devplane: cannot listen on %s:%d\n", opt.listen.c_str(), opt.port);
    return 1;
  }
  logf(
      "[devplane] listening on {}://{}:{}/ (the page; queue commands there or with POST "
      "/dev/commands){}{}",
      opt.tlsCert.empty() ? "http" : "https", opt.listen, port,
      opt.token.empty() ? "" : "; agent requests need the token",
      opt.clientCA.empty() ? "" : "; agents need a client certificate");
  server.listen_after_bind();
  return 0;
}
