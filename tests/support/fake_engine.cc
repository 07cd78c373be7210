/*
 * Plays a container engine on a Unix socket in a temporary directory. One thread runs serve(),
 * which polls the connections, cuts complete requests out of each buffer, records them and answers
 * with what replyFor() picks. Tests read the record through requests(), calls() and bodyOf(),
 * which share mu_ with that thread. The destructor wakes the loop through a pipe, joins it and
 * removes the directory.
 */
#include "support/fake_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "base/text.h"

namespace tarvok::testing {
namespace {

// "METHOD /path?query" of a request.
std::string callOf(const std::string& request) {
  const std::string line = request.substr(0, request.find("\r\n"));
  // Cutting at the last space drops the protocol version: "GET /info HTTP/1.1" becomes "GET
  // /info".
  return line.substr(0, line.rfind(' '));
}

// The length of one complete request at the start of `buf`, or 0.
size_t completeRequest(const std::string& buf) {
  const size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t length = 0;
  // Splitting at the line feed leaves a carriage return on each line; strtoul stops there and
  // skips the blank after the colon.
  for (const std::string_view line : splitAll(std::string_view(buf).substr(0, end), '\n')) {
    const auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        equalFoldASCII(line.substr(0, colon), "content-length")) {
      length = std::strtoul(std::string(line.substr(colon + 1)).c_str(), nullptr, 10);
    }
  }
  // The 4 is the blank line's own bytes. With the header end at 60 and a length of 5, the request
  // is complete at 69 bytes; at 68 the result is 0 and the caller reads on.
  return buf.size() >= end + 4 + length ? end + 4 + length : 0;
}

}  // namespace

FakeEngine::FakeEngine() {
  char tmpl[] = "/tmp/tarvok-fake-engine-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  path_ = dir_ + "/docker.sock";
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed, so copying at most size - 1 bytes leaves a terminator.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("fake engine: could not listen");
  }
  thread_ = std::thread([this] { serve(); });
}

FakeEngine::FakeEngine(Script script) : FakeEngine() {
  script_ = std::move(script);
  status_ = 404;
  body_ = R"({"message":"not scripted"})";
}

FakeEngine::~FakeEngine() {
  (void)!::write(wake_[1], "x", 1);
  // The sockets and the pipe are closed only after the join, because the loop polls them until it
  // ends.
  thread_.join();
  ::close(listenFd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeEngine::reply(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

std::vector<std::string> FakeEngine::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<std::string> FakeEngine::calls() {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(callOf(r));
  return out;
}

// Here n counts from 0 among requests with the same call, so n = 1 gives the second one's body.
std::string FakeEngine::bodyOf(const std::string& call, size_t n) {
  for (const auto& r : requests()) {
    if (callOf(r) == call && n-- == 0) return r.substr(r.find("\r\n\r\n") + 4);
  }
  return "(no such request)";
}

// Called with mu_ held. Scripted replies are used up in order, but the last one stays: with A and
// B listed, the answers are A, B, B.
FakeEngine::Reply FakeEngine::replyFor(const std::string& request) {
  if (auto it = script_.find(callOf(request)); it != script_.end() && !it->second.empty()) {
    Reply reply = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return reply;
  }
  Reply reply;
  reply.status = status_;
  reply.body = body_;
  return reply;
}

void FakeEngine::serve() {
  std::map<int, std::string> conns;  // fd -> bytes not yet handled
  for (;;) {
    // Slot 0 is the wake pipe and slot 1 the listener, so connections start at index 2. The list
    // is rebuilt each round, which lets the loop below erase from conns freely.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (const auto& [fd, _] : conns) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Creates an empty buffer, which is what adds the descriptor to the next poll.
        conns[fd];
        ++connections_;
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(fd);
        conns.erase(fd);
        continue;
      }
      std::string& buf = conns[fd];
      buf.append(chunk, static_cast<size_t>(n));
      // One read may carry several requests, or only part of one; the remainder waits in the
      // buffer.
      while (const size_t len = completeRequest(buf)) {
        Reply reply;
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(buf.substr(0, len));
          reply = replyFor(requests_.back());
        }
        buf.erase(0, len);
        if (reply.hangUp) {
          ::close(fd);
          conns.erase(fd);
          // Needed because buf refers to the map entry just erased.
          break;
        }
        const std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                                " Fake\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
        // A held-back answer still leaves the request recorded and the connection open, so the
        // client is left waiting.
        if (!hang_ && !reply.stall) (void)!::write(fd, out.data(), out.size());
      }
    }
  }
  for (const auto& [fd, _] : conns) ::close(fd);
}

}  // namespace tarvok::testing
