#pragma once
// Misbehaving peers built on raw sockets, for replies and silences that a
// real server would not produce.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// One request as a RawPeer received it.
struct RawRequest {
  std::string method, target;
  std::string head;    // request line and headers, up to the blank line
  std::string body;    // by Content-Length
  int connection = 0;  // which connection it came on, counted from 0
  std::chrono::steady_clock::time_point at;
};

// One step of a RawPeer's answer to a request.
struct PeerStep {
  enum Kind { kWrite, kStall, kEndless, kHangUp };
  Kind kind = kWrite;
  std::string bytes;  // kWrite: written once; kEndless: written over and over
  // kStall: how long; negative: until the client hangs up or the peer goes.
  std::chrono::milliseconds stall{0};
  size_t cap = 0;  // kEndless: stop after this many bytes
};
using PeerScript = std::vector<PeerStep>;

PeerStep writeBytes(std::string bytes);
PeerStep stallFor(std::chrono::milliseconds ms);
PeerStep stallForever();
// `pattern` repeated without end, as far as the client reads, up to `cap`
// bytes so that a client that never stops still lets the test end.
PeerStep endless(std::string pattern, size_t cap = size_t{4} << 30);
PeerStep hangUp();

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// "HTTP/1.1 <status> <reason>" and the headers, Content-Length first when
// given, then the blank line.
std::string replyHead(int status, std::optional<size_t> contentLength,
                      const HeaderList& headers = {});
// A whole reply: the head with the body's length, then the body.
std::string wholeReply(int status, std::string_view body, const HeaderList& headers = {});
// One piece of a chunked body; an empty piece is the last chunk.
std::string chunk(std::string_view piece);
// `data` compressed in the gzip format.
std::string gzipped(std::string_view data);
// `size` bytes of `fill` compressed in the gzip format (at most about one
// thousandth of the size), without ever holding them uncompressed.
std::string gzipBomb(size_t size, char fill);

// A scriptable HTTP/1.1 peer on a loopback address (127.0.0.1 unless told
// otherwise) and an ephemeral port. It takes any number of connections,
// reads each request (head, and body by Content-Length) and answers it by
// the script its responder gives; after a script that does not hang up,
// the next request on the same connection is read.
class RawPeer {
 public:
  // `nth` counts requests over all connections, from 0.
  using Responder = std::function<PeerScript(const RawRequest& request, int nth)>;

  explicit RawPeer(Responder responder, const std::string& address = "127.0.0.1");
  // The same script for every request.
  explicit RawPeer(PeerScript script, const std::string& address = "127.0.0.1");
  // Stalls end and connections are closed; returns once every thread is done.
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int port() const { return port_; }
  const std::string& address() const { return address_; }
  // "http://<address>:<port><path>".
  std::string url(std::string_view path = "/") const;

  std::vector<RawRequest> requests();
  // Connections accepted so far.
  int connections();
  // Connections that the client closed (not the peer's script).
  int closedByClient();
  // Waits up to `cap` for at least `n` connections closed by the client.
  bool waitClosedByClient(int n, std::chrono::milliseconds cap);

 private:
  void acceptLoop();
  void serve(int fd, int connection);

  Responder responder_;
  std::string address_;
  int port_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // readable once the peer is going
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RawRequest> requests_;
  int connections_ = 0;
  int closedByClient_ = 0;
  std::list<std::thread> threads_;  // one per connection
  std::thread acceptThread_;
};

}  // namespace tarvok::testing
