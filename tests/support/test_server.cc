#include "support/test_server.h"

#include <fmt/format.h>

#include <stdexcept>

namespace tarvok::testing {

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) {}

TestServer::TestServer(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), tls_(true) {
  if (!server_->is_valid()) throw std::runtime_error("TLS server could not load its certificate");
}

TestServer::~TestServer() {
  stop();
}

void TestServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  server_->wait_until_ready();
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
