#pragma once
// An engine stand-in on a Unix socket, for what the real engine will not do:
// answer null or garbage, hang, or show how many connections were opened.
// It keeps connections alive (HTTP/1.1), so a client that reused one would
// be seen.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvok::testing {

class FakeEngine {
 public:
  FakeEngine();
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // "unix://<socket>", for DOCKER_HOST.
  std::string dockerHost() const { return "unix://" + path_; }

  // Every request gets this reply (status and JSON body).
  void reply(int status, std::string body);
  // Requests are read but never answered.
  void hang() { hang_ = true; }

  int connections() const { return connections_; }
  // Each request as received: head and body.
  std::vector<std::string> requests();

 private:
  void serve();

  std::string dir_, path_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> hang_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "[]";
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tarvok::testing
