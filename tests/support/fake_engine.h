#pragma once
// An engine stand-in on a Unix socket, for what the real engine will not do:
// answer null or garbage, hang, refuse one step of a sequence, or show how
// many connections were opened. It keeps connections alive (HTTP/1.1), so a
// client that reused one would be seen.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"

namespace tarvok::testing {

class FakeEngine {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    // Close the connection without answering.
    bool hangUp = false;
    // Read the request but never answer it (the connection stays open).
    bool stall = false;
  };
  // "METHOD /path?query" -> its replies: each request takes the next one,
  // the last one repeats.
  using Script = std::map<std::string, std::vector<Reply>>;

  // Every request gets 200 and "[]" until reply() says otherwise.
  FakeEngine();
  // Requests the script names get their replies; any other gets 404.
  explicit FakeEngine(Script script);
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // "unix://<socket>", for DOCKER_HOST.
  std::string dockerHost() const { return "unix://" + path_; }
  // A client of this engine.
  EngineClient client(EngineLimits limits = {}) const { return EngineClient(path_, limits); }

  // Every request gets this reply (status and JSON body).
  void reply(int status, std::string body);
  // Requests are read but never answered.
  void hang() { hang_ = true; }

  int connections() const { return connections_; }
  // Each request as received: head and body.
  std::vector<std::string> requests();
  // "METHOD /path?query" of each request, in order.
  std::vector<std::string> calls();
  // The body of the n-th request named `call`.
  std::string bodyOf(const std::string& call, size_t n = 0);

 private:
  void serve();
  // The reply to one complete request (under mu_).
  Reply replyFor(const std::string& request);

  std::string dir_, path_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> hang_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "[]";
  Script script_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tarvok::testing
