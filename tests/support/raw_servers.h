#pragma once
// Misbehaving peers built on raw sockets, for replies and silences that a
// real server would not produce.

#include <mutex>
#include <string>
#include <thread>

namespace tarvok::testing {

// A TCP port on 127.0.0.1 that completes connections (the kernel's backlog)
// but never reads or answers.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on.
int closedPort();

// A server that takes one connection on 127.0.0.1 or a Unix socket, reads
// the request head and writes back `reply` byte for byte, then hangs up.
class CannedServer {
 public:
  enum Transport { kTCP, kUnixSocket };

  CannedServer(Transport transport, std::string reply);
  ~CannedServer();
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;
  int port() const { return port_; }
  const std::string& path() const { return path_; }
  // The request head as received; complete once the client has its reply.
  std::string head();

 private:
  void serveOne();

  std::string reply_;
  std::string dir_, path_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string head_;
  std::thread thread_;
};

}  // namespace tarvok::testing
