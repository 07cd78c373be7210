/*
 * Sockets that fail on purpose, plus the builders for what they send. The listening sockets are
 * bound and listening before a constructor returns, so a test can connect at once. The canned
 * server answers a single connection from one thread, while the scripted peer runs an accept
 * thread and one more thread for each connection, which reads a request, records it, asks the
 * responder for steps and plays them. What those threads record is shared with the test under a
 * mutex. An eventfd wakes the scripted peer's waiting threads at destruction, so their blocking
 * waits have to watch it too.
 */
#include "support/raw_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tarvok::testing {
namespace {

// A TCP socket bound to `address` (IPv4) on an ephemeral port; throws on
// failure.
int bindLoopback(int& port, const std::string& address = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  // The port in addr is still 0 here, which makes the kernel choose a free one; getsockname then
  // overwrites addr with the real port. Until the return, nothing else owns fd, so each failure
  // path closes it before throwing.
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
  // Nothing calls accept: the kernel finishes the handshake by itself, so a client connects and
  // then waits for an answer.
  if (::listen(fd_, 8) != 0) throw std::runtime_error("silent listener: listen failed");
}

SilentListener::~SilentListener() {
  ::close(fd_);
}

// The kernel picks a free port and the socket is closed without ever listening, so a connect is
// refused as long as nobody else takes the port.
int closedPort() {
  int port = 0;
  ::close(bindLoopback(port));
  return port;
}

CannedServer::CannedServer(Transport transport, std::string reply) : reply_(std::move(reply)) {
  if (transport == kTCP) {
    fd_ = bindLoopback(port_);
  } else {
    // A fresh directory for each server keeps the fixed socket name from clashing with another
    // server's or with a leftover file, which would make bind fail.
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
  // The thread starts last because it uses fd_ and reply_, which must be set by then.
  thread_ = std::thread([this] { serveOne(); });
}

CannedServer::~CannedServer() {
  // The join comes before the close because serveOne still uses fd_. If no client ever connected,
  // this waits until the poll there gives up, at most 3 seconds.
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
    // A client that stops early still gets the reply, and head() then shows the partial head.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  {
    // The head is stored before the reply is written, so a client holding its reply can rely on
    // head() being filled.
    std::lock_guard<std::mutex> lock(mu_);
    head_ = got;
  }
  (void)!::write(conn, reply_.data(), reply_.size());
  ::close(conn);
}

}  // namespace tarvok::testing

// ---- scripted peer -----------------------------------------------------------

namespace tarvok::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// The Content-Length of a request head, 0 when it has none.
size_t contentLength(std::string_view head) {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // The caller cuts the head before the blank line, so the last header has no line break and
    // runs to the end of the text.
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    if (!startsWithNoCase(line, "content-length:")) continue;
    // 15 is the length of "content-length:". A value that is no number, or too large, leaves n at
    // 0, so the request counts as having no body.
    std::string_view value = line.substr(15);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    size_t n = 0;
    std::from_chars(value.data(), value.data() + value.size(), n);
    return n;
  }
  return 0;
}

// Deflates in the gzip format whatever `feed` hands out, piece by piece,
// until it hands out an empty piece.
std::string gzipStream(const std::function<std::string_view()>& feed) {
  z_stream z{};
  // Window bits of 15 + 16 select the largest window and a gzip wrapper instead of a zlib one.
  if (::deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  char buf[64 * 1024];
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    const std::string_view piece = feed();
    if (piece.empty()) flush = Z_FINISH;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    int rc = Z_OK;
    // A full output buffer means deflate may hold more, so it is called again before the next
    // piece is fed. Once finishing, the loop goes on until Z_STREAM_END, or the gzip trailer could
    // be missing.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = ::deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  ::deflateEnd(&z);
  return out;
}

}  // namespace

PeerStep writeBytes(std::string bytes) {
  return PeerStep{PeerStep::kWrite, std::move(bytes), {}, 0};
}

PeerStep stallFor(std::chrono::milliseconds ms) {
  return PeerStep{PeerStep::kStall, {}, ms, 0};
}

PeerStep stallForever() {
  // The negative time reaches poll as its timeout, which means no limit.
  return stallFor(std::chrono::milliseconds(-1));
}

PeerStep endless(std::string pattern, size_t cap) {
  return PeerStep{PeerStep::kEndless, std::move(pattern), {}, cap};
}

PeerStep hangUp() {
  return PeerStep{PeerStep::kHangUp, {}, {}, 0};
}

// Without a contentLength no such header is written, which suits chunked bodies, replies that end
// by hanging up, or a length given wrongly through `headers`.
std::string replyHead(int status, std::optional<size_t> contentLength, const HeaderList& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out.append(reasonPhrase(status)).append("\r\n");
  if (contentLength) out += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out + "\r\n";
}

std::string wholeReply(int status, std::string_view body, const HeaderList& headers) {
  return replyHead(status, body.size(), headers).append(body);
}

std::string chunk(std::string_view piece) {
  char size[32];
  // The size is in hex: 26 bytes give "1a", and an empty piece gives "0\r\n\r\n", which ends the
  // body.
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return std::string(size).append(piece).append("\r\n");
}

std::string gzipped(std::string_view data) {
  bool given = false;
  return gzipStream([&]() -> std::string_view {
    // The second call returns an empty piece, which tells gzipStream to finish; empty data does so
    // on the first call.
    if (given) return {};
    given = true;
    return data;
  });
}

std::string gzipBomb(size_t size, char fill) {
  const std::string block(64 * 1024, fill);
  size_t left = size;
  return gzipStream([&]() -> std::string_view {
    // A size of 100000 is fed as 65536 and then 34464 bytes; the next piece is empty and ends the
    // stream.
    const size_t n = std::min(left, block.size());
    left -= n;
    return std::string_view(block).substr(0, n);
  });
}

RawPeer::RawPeer(Responder responder, const std::string& address)
    : responder_(std::move(responder)), address_(address) {
  listenFd_ = bindLoopback(port_, address);
  if (::listen(listenFd_, 16) != 0) throw std::runtime_error("raw peer: listen failed");
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) throw std::runtime_error("raw peer: eventfd failed");
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

RawPeer::RawPeer(PeerScript script, const std::string& address)
    : RawPeer([script = std::move(script)](const RawRequest&, int) { return script; }, address) {}

RawPeer::~RawPeer() {
  // The eventfd is written once and not read, so it stays readable and wakes all the threads,
  // however many are waiting. The accept thread is joined first since it adds to threads_; after
  // that the list can be walked without a lock. A responder that does not return would block this.
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  acceptThread_.join();
  for (auto& t : threads_) t.join();
  ::close(listenFd_);
  ::close(wakeFd_);
}

std::string RawPeer::url(std::string_view path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + std::string(path);
}

std::vector<RawRequest> RawPeer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

int RawPeer::connections() {
  std::lock_guard lock(mu_);
  return connections_;
}

int RawPeer::closedByClient() {
  std::lock_guard lock(mu_);
  return closedByClient_;
}

bool RawPeer::waitClosedByClient(int n, std::chrono::milliseconds cap) {
  std::unique_lock lock(mu_);
  // False means the time ran out with fewer than n closed.
  return cv_.wait_for(lock, cap, [&] { return closedByClient_ >= n; });
}

void RawPeer::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake-up is checked before the listener, so a connection still pending at destruction is
    // not accepted.
    if (p[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each scripted write goes out at once, not held back for the next.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int connection = 0;
    {
      std::lock_guard lock(mu_);
      connection = connections_++;
    }
    threads_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void RawPeer::serve(int fd, int connection) {
  enum class Wait { kReady, kTimeout, kGoing };
  // Waits for `events` on the connection, up to `ms` (negative: no limit).
  const auto waitFor = [&](short events, int ms) {
    // Every wait also watches wakeFd_, and going wins even when the connection is ready.
    pollfd p[2] = {{fd, events, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(p, 2, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || p[1].revents != 0) return Wait::kGoing;
      return n == 0 ? Wait::kTimeout : Wait::kReady;
    }
  };
  // Who ended the connection: kClient is counted in closedByClient_, kPeer covers both a scripted
  // hang-up and destruction.
  enum class End { kNo, kClient, kPeer };
  // Writes all of `data`; ends early when the client hangs up or the peer goes.
  const auto writeAll = [&](std::string_view data) {
    while (!data.empty()) {
      // MSG_DONTWAIT moves the waiting into waitFor, where destruction can interrupt it; a plain
      // blocking send to a client that stopped reading could not be woken. MSG_NOSIGNAL turns a
      // closed connection into an error instead of a SIGPIPE that would kill the test.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (waitFor(POLLOUT, -1) == Wait::kGoing) return End::kPeer;
        continue;
      }
      return End::kClient;
    }
    return End::kNo;
  };

  std::string buffered;
  End end = End::kNo;
  while (end == End::kNo) {
    // The next request: its head, then its body by Content-Length.
    size_t headEnd = std::string::npos, need = std::string::npos;
    // While need is npos the head is incomplete and reading goes on. A head of 40 bytes with
    // Content-Length 5 sets need to 40 + 4 + 5 = 49, and the size is checked again before reading,
    // as the body may already be there.
    while (buffered.size() < need) {
      if (need == std::string::npos && (headEnd = buffered.find("\r\n\r\n")) != std::string::npos) {
        need = headEnd + 4 + contentLength(std::string_view(buffered).substr(0, headEnd));
        continue;
      }
      if (waitFor(POLLIN, -1) == Wait::kGoing) {
        end = End::kPeer;
        break;
      }
      char buf[16 * 1024];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // End of stream or a reset counts as closed by the client, even between two requests.
      if (n <= 0) {
        end = End::kClient;
        break;
      }
      buffered.append(buf, static_cast<size_t>(n));
    }
    if (end != End::kNo) break;

    RawRequest request;
    request.head = buffered.substr(0, headEnd);
    request.body = buffered.substr(headEnd + 4, need - headEnd - 4);
    // Bytes past this request stay buffered as the start of the next one.
    buffered.erase(0, need);
    const size_t sp1 = request.head.find(' ');
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4.
    const size_t sp2 = request.head.find(' ', sp1 + 1);
    request.method = request.head.substr(0, sp1);
    if (sp1 != std::string::npos) request.target = request.head.substr(sp1 + 1, sp2 - sp1 - 1);
    request.connection = connection;
    request.at = SteadyClock::now();
    int nth = 0;
    {
      std::lock_guard lock(mu_);
      // Taken under the same lock as the push, nth is also the request's index in requests().
      nth = static_cast<int>(requests_.size());
      requests_.push_back(request);
    }
    cv_.notify_all();

    // The responder runs without mu_, so it may call requests(), but connections can call it at
    // the same time and any state it shares needs its own lock.
    for (const PeerStep& step : responder_(request, nth)) {
      if (step.kind == PeerStep::kWrite) {
        end = writeAll(step.bytes);
      } else if (step.kind == PeerStep::kEndless) {
        // A 4-byte pattern with a cap of 10 goes out as 4, 4 and 2 bytes; an empty pattern is
        // skipped, as it would loop without progress.
        for (size_t sent = 0; end == End::kNo && sent < step.cap && !step.bytes.empty();) {
          const std::string_view piece =
              std::string_view(step.bytes).substr(0, std::min(step.bytes.size(), step.cap - sent));
          end = writeAll(piece);
          sent += piece.size();
        }
      } else if (step.kind == PeerStep::kStall) {
        // Only the client hanging up (or the peer going) ends a stall early;
        // bytes it sends meanwhile stay unread.
        const Wait w = waitFor(POLLRDHUP, static_cast<int>(step.stall.count()));
        // A timeout leaves end at kNo, so the script moves on to its next step.
        if (w == Wait::kGoing) end = End::kPeer;
        if (w == Wait::kReady) end = End::kClient;
      } else {
        ::shutdown(fd, SHUT_WR);
        // Marked as the peer's doing, so that closedByClient() does not count it; the steps after
        // a hang-up are not played.
        end = End::kPeer;
      }
      if (end != End::kNo) break;
    }
  }
  if (end == End::kClient) {
    {
      std::lock_guard lock(mu_);
      ++closedByClient_;
    }
    cv_.notify_all();
  }
  ::close(fd);
}

}  // namespace tarvok::testing
