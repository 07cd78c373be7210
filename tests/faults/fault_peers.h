#pragma once
// Shared pieces of the fault tests: a control plane whose replies each test
// scripts (stalls included), and small readings of this process.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/env_guard.h"
#include "support/test_server.h"

namespace tarvok::faults {

using Clock = std::chrono::steady_clock;

// Holds a handler back until opened, or until `cap` has passed.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait(std::chrono::milliseconds cap) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, cap, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A control plane on loopback. Every request is recorded when it arrives
// (before any stall), then answered by the test's `reply`, which learns the
// request's path, method and how many requests of that method and path came
// before it. CONTROL_PLANE_URL points here, and AGENT_PUBLIC_IP_URL at a
// quick "/ip" of its own; AGENT_REGION is "SA", so nothing else is asked.
class ScriptedControlPlane {
 public:
  struct Event {
    std::string method, path, body;
    Clock::time_point at;
  };
  using Reply = std::function<void(const Event& request, int nth, httplib::Response& res)>;

  explicit ScriptedControlPlane(Reply reply) : reply_(std::move(reply)) {
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Event e{req.method, req.path, req.body, Clock::now()};
      int nth = 0;
      {
        std::lock_guard lock(mu_);
        nth = counts_[e.method + " " + e.path]++;
        events_.push_back(e);
      }
      res.status = 200;
      reply_(e, nth, res);
    };
    server_.server().Get("/ip", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("198.51.100.4\n", "text/plain");
    });
    server_.server().Post("/agent/.*", handle).Get("/agent/.*", handle);
    server_.start();
    env_.set("CONTROL_PLANE_URL", server_.baseURL())
        .set("AGENT_PUBLIC_IP_URL", server_.baseURL() + "/ip")
        .set("AGENT_REGION", "SA");
  }
  // Stalled handlers are let go before the server stops.
  ~ScriptedControlPlane() {
    gate.open();
    server_.stop();
  }
  ScriptedControlPlane(const ScriptedControlPlane&) = delete;
  ScriptedControlPlane& operator=(const ScriptedControlPlane&) = delete;

  std::string baseURL() const { return server_.baseURL(); }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The POSTs to one path, in order.
  std::vector<Event> posts(std::string_view path) {
    std::vector<Event> out;
    for (auto& e : events()) {
      if (e.method == "POST" && e.path == path) out.push_back(std::move(e));
    }
    return out;
  }

  // For replies that stall: they wait on this gate.
  Gate gate;

 private:
  Reply reply_;
  std::mutex mu_;
  std::map<std::string, int> counts_;
  std::vector<Event> events_;
  testing::EnvGuard env_;
  testing::TestServer server_;  // last: stops before the state it serves goes
};

// Peak resident memory of this process, in bytes; resets the peak first
// when `reset` is set (where the kernel allows it).
inline long peakRSS(bool reset = false) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return -1;
}

inline double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace tarvok::faults
