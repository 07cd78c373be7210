#include "support/raw_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tarvok::testing {
namespace {

// A TCP socket bound to 127.0.0.1 on an ephemeral port; throws on failure.
int bindLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("could not bind a loopback port");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

SilentListener::SilentListener() {
  fd_ = bindLoopback(port_);
  if (::listen(fd_, 8) != 0) throw std::runtime_error("silent listener: listen failed");
}

SilentListener::~SilentListener() {
  ::close(fd_);
}

int closedPort() {
  int port = 0;
  ::close(bindLoopback(port));
  return port;
}

CannedServer::CannedServer(Transport transport, std::string reply) : reply_(std::move(reply)) {
  if (transport == kTCP) {
    fd_ = bindLoopback(port_);
  } else {
    char tmpl[] = "/tmp/tarvok-sock-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    path_ = dir_ + "/engine.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("canned server: bind failed");
    }
  }
  if (::listen(fd_, 4) != 0) throw std::runtime_error("canned server: listen failed");
  thread_ = std::thread([this] { serveOne(); });
}

CannedServer::~CannedServer() {
  thread_.join();
  ::close(fd_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string CannedServer::head() {
  std::lock_guard<std::mutex> lock(mu_);
  return head_;
}

void CannedServer::serveOne() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 3000) != 1) return;
  const int conn = ::accept(fd_, nullptr, nullptr);
  if (conn < 0) return;
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    head_ = got;
  }
  (void)!::write(conn, reply_.data(), reply_.size());
  ::close(conn);
}

}  // namespace tarvok::testing
