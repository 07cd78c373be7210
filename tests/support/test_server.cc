#include "support/test_server.h"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

namespace tarvok::testing {

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) {}

TestServer::TestServer(const std::string& certFile, const std::string& keyFile,
                       const std::string& clientCAFile)
    : server_(std::make_unique<httplib::SSLServer>(
          certFile.c_str(), keyFile.c_str(),
          clientCAFile.empty() ? nullptr : clientCAFile.c_str())),
      tls_(true) {
  if (!server_->is_valid()) throw std::runtime_error("TLS server could not load its certificate");
}

TestServer::~TestServer() {
  stop();
}

void TestServer::start() {
  // Replies go out as head and body in separate writes; without this, Nagle
  // and delayed ACKs add ~40 ms to many exchanges.
  server_->set_tcp_nodelay(true);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket already listens; wait until the accept loop runs, since a
  // stop() before that would be missed and join() would never return.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > giveUp) {
      throw std::runtime_error("test server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TestServer::stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string TestServer::baseURL() const {
  return tls_ ? fmt::format("https://localhost:{}", port_)
              : fmt::format("http://127.0.0.1:{}", port_);
}

}  // namespace tarvok::testing
