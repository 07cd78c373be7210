// soak: the main loop and the container monitor in one process, with short
// periods, for a thousand cycles and more against a control plane and an
// engine that flap between up, slow and broken. Reports resident memory, heap
// in use, open descriptors and threads before and after; exits 1 when a
// descriptor or a thread is left behind, or when too few cycles ran.
//
//   soak [--cycles N] [--period-ms P] [--http] [--seed S]
//
// The control plane is HTTPS (a throw-away CA the agent trusts) unless --http
// is given; the engine is a Unix socket of this process. Built in the asan
// and tsan trees too, where the sanitizers report what they find on stderr.

#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/log.h"
#include "main/agent_loop.h"
#include "monitor/monitor.h"
#include "probes/inventory.h"
#include "support/env_guard.h"
#include "support/test_server.h"
#include "support/tls_ca.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- process figures ------------------------------------------------------

long statusKB(const char* key) {
  // Gives -1 both when the file cannot be opened and when no line carries the key.
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    // The colon test makes the key match whole: "VmRSS" does not match a line whose name merely
    // starts that way. strtol then skips the blanks and stops at the unit, so "VmRSS:   5120 kB"
    // gives 5120.
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
      value = std::strtol(line + n + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return value;
}

size_t entriesOf(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// One snapshot of the process. main() also relies on the zero default: rssKB == 0 marks a snapshot
// that has not been taken yet.
struct Figures {
  long rssKB = 0;
  size_t heapBytes = 0;
  size_t fds = 0;
  size_t sockets = 0;
  size_t threads = 0;
};

// Listing /proc/self/fd needs a descriptor of its own, which is counted too. Each snapshot carries
// the same extra one, so differences between snapshots stay right while the absolute figure is one
// higher.
Figures figuresNow() {
  Figures f;
  f.rssKB = statusKB("VmRSS");
  // Heap blocks handed out and not freed, over all arenas. Blocks that malloc maps on their own
  // are in another field (hblkhd) and do not show here.
  f.heapBytes = ::mallinfo2().uordblks;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++f.fds;
    std::error_code ec;
    // Other threads may close a descriptor between the listing and this read. The error code keeps
    // that from throwing: the path is then empty, so the entry counts as a descriptor but not as a
    // socket.
    if (std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++f.sockets;
  }
  f.threads = entriesOf("/proc/self/task");
  return f;
}

// ---- flapping peers -------------------------------------------------------

enum class Mode { Up, Slow, Broken, Garbage, Cut };
// Flapper::summary() casts 0 to 4 back to Mode to call this, so a new mode also needs a larger
// counts_ and a longer loop there.
const char* modeName(Mode m) {
  switch (m) {
    case Mode::Up:
      return "up";
    case Mode::Slow:
      return "slow";
    case Mode::Broken:
      return "broken";
    case Mode::Garbage:
      return "garbage";
    case Mode::Cut:
      return "cut";
  }
  return "?";
}

// A run of modes that both peers walk through: mostly up, with stretches of
// slow, refused and garbled answers, each a few requests long.
class Flapper {
 public:
  // The seed fixes the sequence of draws, not which request gets which: both peers draw from one
  // generator on many threads, so timing decides who comes next.
  explicit Flapper(uint32_t seed) : rng_(seed) {}

  // Takes one step of the current run and starts a new run when the last is used up. The lock
  // covers the whole step, so concurrent requests from both peers share a run without losing or
  // repeating a step.
  Mode next() {
    std::lock_guard lock(mu_);
    if (left_ == 0) {
      // The bounds are cumulative: 50% up, 15% slow, 15% broken, 10% garbage, 10% cut. A roll of
      // 72 is past 65 and below 80, so Broken.
      const int roll = static_cast<int>(rng_() % 100);
      mode_ = roll < 50   ? Mode::Up
              : roll < 65 ? Mode::Slow
              : roll < 80 ? Mode::Broken
              : roll < 90 ? Mode::Garbage
                          : Mode::Cut;
      // From 1 to 8 requests, this one included. It must not be 0: left_ is unsigned and the
      // decrement below would wrap to a run of four billion.
      left_ = 1 + rng_() % 8;
    }
    --left_;
    ++counts_[static_cast<int>(mode_)];
    return mode_;
  }
  // From 10 to 129 ms. Only the length is drawn under the lock; the caller sleeps after it is
  // released, so a slow answer does not hold up the other requests.
  std::chrono::milliseconds slowDelay() {
    std::lock_guard lock(mu_);
    return std::chrono::milliseconds(10 + rng_() % 120);
  }
  // From 1 to maxLen bytes of any value, NUL included, so the result must be handled by its size
  // and not as a C string. maxLen must not be 0, as it is the divisor.
  std::string garbage(size_t maxLen) {
    std::lock_guard lock(mu_);
    std::string s(1 + rng_() % maxLen, '\0');
    for (auto& c : s) c = static_cast<char>(rng_());
    return s;
  }
  // A value from 0 to n - 1; n must not be 0.
  uint32_t pick(uint32_t n) {
    std::lock_guard lock(mu_);
    return rng_() % n;
  }
  std::string summary() {
    std::lock_guard lock(mu_);
    std::string out;
    for (int i = 0; i < 5; ++i) {
      out += std::string(out.empty() ? "" : ", ") + modeName(static_cast<Mode>(i)) + " " +
             std::to_string(counts_[i]);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::mt19937 rng_;
  Mode mode_ = Mode::Up;
  uint32_t left_ = 0;
  long counts_[5] = {};
};

// The control plane: heartbeats (some carrying a command), metrics, command
// responses, monitor alerts, and the public-IP and geolocation echoes.
class FlappingControlPlane {
 public:
  // The handlers run on the server's threads and capture this object, so the counters are atomic.
  // The server starts last, when every route is in place.
  FlappingControlPlane(Flapper& flap, bool tls) : flap_(flap) {
    if (tls) {
      const auto& ca = tarvok::testing::testCA();
      server_ = std::make_unique<tarvok::testing::TestServer>(ca.certFile, ca.keyFile);
    } else {
      server_ = std::make_unique<tarvok::testing::TestServer>();
    }
    auto& s = server_->server();
    s.Post("/agent/heartbeat", [this](const auto&, auto& res) {
      // Counted on arrival, before the mode is drawn: a request answered with an error or cut off
      // still counts towards the cycles main() waits for.
      heartbeats_++;
      answer(res, heartbeatReply());
    });
    s.Post("/agent/metrics", [this](const auto&, auto& res) {
      metrics_++;
      answer(res, "{}");
    });
    s.Post("/agent/command/response", [this](const auto&, auto& res) {
      responses_++;
      answer(res, "{}");
    });
    s.Post("/agent/monitor-alert", [this](const auto&, auto& res) {
      alerts_++;
      answer(res, "{}");
    });
    // These two are not counted as cycles but do use up steps of the shared run of modes.
    s.Get("/ip", [this](const auto&, auto& res) { answer(res, "198.51.100.7\n"); });
    s.Get("/geo", [this](const auto&, auto& res) {
      answer(res, R"({"success":true,"country_code":"BR","region":"São Paulo","city":"Campinas"})");
    });
    server_->start();
  }
  // The handlers use the counters, which are declared after server_ and so destroyed before it.
  // Stopping here ends the handlers while the counters still exist.
  ~FlappingControlPlane() { server_->stop(); }

  std::string baseURL() const { return server_->baseURL(); }
  long heartbeats() const { return heartbeats_; }
  long metrics() const { return metrics_; }
  std::string summary() const {
    return "heartbeats " + std::to_string(heartbeats_) + ", metrics " + std::to_string(metrics_) +
           ", command responses " + std::to_string(responses_) + ", monitor alerts " +
           std::to_string(alerts_);
  }

 private:
  // Even odds among the replies. "web" and "db" are names the engine lists; "nope" and "x" give an
  // action and a target that match nothing there. The reply is picked before answer() draws the
  // mode, so a command may be picked and then never delivered.
  std::string heartbeatReply() {
    static const char* const kReplies[] = {
        "{}",
        R"({"status":"ok","update_available":true,"latest_version":"9.9.9"})",
        R"({"command_id":"c1","action":"logs","target":"web","args":{"tail":"5"}})",
        R"({"command_id":"c2","action":"restart","target":"web"})",
        R"({"command_id":"c3","action":"stop","target":"db"})",
        R"({"command_id":"c4","action":"nope","target":"x"})",
        R"({"command_id":"c5","action":"update_resources","target":"web","args":{"cpus":"0.5","ram_limit":"256m"}})",
    };
    return kReplies[flap_.pick(std::size(kReplies))];
  }

  void answer(httplib::Response& res, const std::string& body) {
    switch (flap_.next()) {
      case Mode::Slow:
        std::this_thread::sleep_for(flap_.slowDelay());
        [[fallthrough]];
      case Mode::Up:
        res.status = 200;
        res.set_content(body, "application/json");
        return;
      case Mode::Broken:
        res.status = 500;
        res.set_content(flap_.garbage(4096), "text/html");
        return;
      case Mode::Garbage:
        res.status = 200;
        // A success status over a body of up to 256 KiB that is not JSON: the client cannot tell
        // from the status and has to cope while parsing.
        res.set_content(flap_.garbage(256 * 1024), "application/json");
        return;
      case Mode::Cut: {
        // Promises more than it sends, then drops the connection.
        auto piece = std::make_shared<std::string>(flap_.garbage(512));
        res.status = 200;
        // With a piece of 300 bytes the header announces 4396. The first call, at offset 0, sends
        // the 300; the next, at offset 300, returns false, which makes the library give up the
        // connection. The provider runs after answer() has returned, hence the shared pointer that
        // it holds by value.
        res.set_content_provider(piece->size() + 4096, "application/json",
                                 [piece](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset > 0) return false;
                                   sink.write(piece->data(), piece->size());
                                   return true;
                                 });
        return;
      }
    }
  }

  // Owned by main(), which declares it before both peers so that it outlives them.
  Flapper& flap_;
  std::unique_ptr<tarvok::testing::TestServer> server_;
  std::atomic<long> heartbeats_{0}, metrics_{0}, responses_{0}, alerts_{0};
};

// The engine on a Unix socket: one connection per request (as the agent
// makes them), each on a thread of its own so slow answers overlap.
class FlappingEngine {
 public:
  // The socket is listening before the constructor returns, so a client may connect at once: the
  // kernel queues it until the acceptor thread gets there.
  explicit FlappingEngine(Flapper& flap) : flap_(flap) {
    dir_ = std::filesystem::temp_directory_path() / ("soak-engine-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "docker.sock").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    // A failed socket() is caught here as well, since bind() then fails on -1.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0) {
      std::perror("engine socket");
      std::exit(2);
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FlappingEngine() {
    // The order matters. The flag goes first, so that acceptLoop() leaves when shutdown() makes
    // its accept fail instead of trying again. The descriptor is closed only after the join, when
    // nobody can still be accepting on it. The connections come last, because until then the
    // acceptor thread may add to or erase from the list. Joining them waits for serve(), which
    // reads until its client has sent everything or hung up.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    for (auto& c : conns_) c.thread.join();
    std::filesystem::remove_all(dir_);
  }

  std::string dockerHost() const { return "unix://" + path_; }
  long requests() const { return requests_; }

 private:
  // done is set as the thread's last step, so a join after seeing it returns almost at once and
  // does not delay the next accept.
  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void acceptLoop() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) break;
        continue;
      }
      // Join the connections that have finished, then serve this one.
      for (auto it = conns_.begin(); it != conns_.end();) {
        if (it->done) {
          it->thread.join();
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
      // A list, because the new thread keeps a reference to its element: adding or erasing others
      // must not move it. The thread touches only done, never the thread member, which may still
      // be being assigned when it starts.
      auto& conn = conns_.emplace_back();
      conn.thread = std::thread([this, c, &conn] {
        serve(c);
        ::close(c);
        conn.done = true;
      });
    }
  }

  // Reads one request (head and Content-Length body) and answers it.
  void serve(int c) {
    std::string in;
    char buf[4096];
    size_t headEnd;
    // A request may arrive in several pieces, so reading goes on until the blank line that ends
    // the head. A client that hangs up first gets no answer and is not counted.
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t length = 0;
    // The position test ignores the same text inside a body; 16 is the length of the header name
    // with its colon and blank. Without the header the length stays 0 and no body is awaited.
    if (auto p = in.find("Content-Length: "); p != std::string::npos && p < headEnd) {
      length = std::strtoul(in.c_str() + p + 16, nullptr, 10);
    }
    // The 4 is the blank line itself: with the head ending at 120 and a length of 30, the request
    // is complete at 154 bytes.
    while (in.size() < headEnd + 4 + length) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    requests_++;
    const std::string line = in.substr(0, in.find("\r\n"));
    int status = 200;
    std::string body;
    switch (flap_.next()) {
      case Mode::Slow:
        std::this_thread::sleep_for(flap_.slowDelay());
        [[fallthrough]];
      case Mode::Up:
        // The order of these tests matters, as the prefixes overlap: a filtered listing also
        // starts like the plain one, and a log request also starts with "GET /containers/". The
        // narrower test has to come first.
        if (line.rfind("GET /containers/json?filters=", 0) == 0) {
          // Asked only when no "Status" tells a health check, which is
          // when none of these three fails one.
          body = "[]";
        } else if (line.rfind("GET /containers/json", 0) == 0) {
          body = listing();
        } else if (line.find("/logs?") != std::string::npos) {
          // From 0 to 65535 bytes, so an empty log occurs too.
          body = std::string(flap_.pick(64 * 1024), 'l');
        } else if (line.rfind("GET /containers/", 0) == 0) {
          body =
              R"({"Name":"/web","Config":{"Image":"img","Env":["A=1"]},"HostConfig":{"Memory":0},"State":{"Running":true}})";
        } else if (line.rfind("POST /containers/create", 0) == 0) {
          status = 201;
          body = R"({"Id":"abc"})";
        } else {
          status = 204;
        }
        break;
      case Mode::Broken:
        status = 500;
        body = R"({"message":"engine trouble"})";
        break;
      case Mode::Garbage:
        body = flap_.garbage(8192);
        break;
      case Mode::Cut:
        return;  // closes without an answer
    }
    const std::string out = "HTTP/1.1 " + std::to_string(status) +
                            " X\r\nContent-Type: application/json\r\nConnection: close\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::write(c, out.data(), out.size());
  }

  // Three containers: one healthy, one down, one that comes and goes
  // between healthy and unhealthy, so the monitor restarts, escalates and
  // sees recoveries.
  std::string listing() {
    // Drawn afresh for each listing, one in three, so the container may change state from one pass
    // to the next.
    const bool sick = flap_.pick(3) == 0;
    // The delimiter j is needed because the text holds a parenthesis followed by a quote, in
    // "Exited (1)", which would end a plain raw string. The last "Status" is left open so that the
    // health suffix can go in before its closing quote.
    return std::string(
               R"j([{"Id":"0123456789abcdef","Names":["/web"],"State":"running","Status":"Up 2 hours"},)j"
               R"j({"Id":"1123456789abcdef","Names":["/db"],"State":"exited","Status":"Exited (1)"},)j"
               R"j({"Id":"2123456789abcdef","Names":["/cache"],"State":"running","Status":"Up 1 hour)j") +
           (sick ? " (unhealthy)" : "") + R"("}])";
  }

  Flapper& flap_;
  std::filesystem::path dir_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<long> requests_{0};
  std::thread acceptor_;
  // Needs no lock: only the acceptor thread uses it until the destructor has joined that thread.
  std::list<Conn> conns_;
};

struct Options {
  long cycles = 1000;
  long periodMs = 20;
  bool tls = true;
  uint32_t seed = 1;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances the loop's own index, so the value is not taken for an option on the next round.
    // Text that is not a number reads as 0.
    auto value = [&]() -> long {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return std::strtol(argv[++i], nullptr, 10);
    };
    if (a == "--cycles") {
      o.cycles = value();
    } else if (a == "--period-ms") {
      o.periodMs = value();
    } else if (a == "--seed") {
      o.seed = static_cast<uint32_t>(value());
    } else if (a == "--http") {
      o.tls = false;
    } else {
      std::fprintf(stderr, "usage: %s [--cycles N] [--period-ms P] [--http] [--seed S]\n", argv[0]);
      std::exit(2);
    }
  }
  return o;
}

void print(const char* when, const Figures& f) {
  std::printf("%-10s rss %6ld kB  heap %8zu B  fds %3zu (sockets %zu)  threads %2zu\n", when,
              f.rssKB, f.heapBytes, f.fds, f.sockets, f.threads);
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parseOptions(argc, argv);
  tarvok::initHttp();

  Flapper flap(opt.seed);
  FlappingControlPlane plane(flap, opt.tls);
  FlappingEngine engine(flap);

  tarvok::testing::EnvGuard env;
  // Set before the loop and the monitor start, since both look up the engine through the
  // environment on their own threads. The three geolocation entries name one route, so whichever
  // is asked, the flapper decides the answer.
  env.set("CONTROL_PLANE_URL", plane.baseURL())
      .set("AGENT_PUBLIC_IP_URL", plane.baseURL() + "/ip")
      .set("AGENT_GEO_URLS",
           plane.baseURL() + "/geo," + plane.baseURL() + "/geo," + plane.baseURL() + "/geo")
      .set("DOCKER_HOST", engine.dockerHost())
      .unset("AGENT_REGION");
  if (opt.tls) env.set("SSL_CERT_FILE", tarvok::testing::testCA().caFile);

  // The agent's lines are counted, not printed: thousands of them.
  std::atomic<long> logLines{0};
  // Called from whichever thread logs, hence the atomic counter. The sink refers to a local of
  // main() and is taken out again below, before that local goes.
  tarvok::setLogSink([&](std::string_view) { logLines++; });

  // The servers' worker threads start a moment after they accept.
  Figures before = figuresNow();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    const Figures now = figuresNow();
    // Settled when two samples 100 ms apart agree on threads and descriptors, but not before the
    // fourth, so that a slow start is not mistaken for a steady state. The wait ends after 50
    // samples, about five seconds, in any case.
    if (now.threads == before.threads && now.fds == before.fds && i >= 3) break;
    before = now;
  }
  print("before", before);

  std::atomic<long> monitorPasses{0};
  Figures warm{}, half{};
  long maxRSS = 0;
  const auto started = Clock::now();
  {
    // Both threads live in this inner block: leaving it joins them, so the figures taken
    // afterwards no longer include them or what they held.
    std::jthread loop([&](std::stop_token stop) {
      tarvok::AgentLoopOptions o;
      o.period = std::chrono::milliseconds(opt.periodMs);
      tarvok::runAgentLoop(tarvok::EngineClient::fromEnvironment(), o, stop);
    });
    std::jthread monitor([&](std::stop_token stop) {
      // Kept across passes, so that what one pass remembers about a container is there for the
      // next.
      tarvok::MonitorState state;
      while (!stop.stop_requested()) {
        tarvok::runMonitorPass(tarvok::EngineClient::fromEnvironment(), state, 3);
        monitorPasses++;
        std::this_thread::sleep_for(std::chrono::milliseconds(opt.periodMs));
      }
    });

    // A report at each tenth: with 1000 cycles at 100, 200 and so on. Below 10 cycles the step is
    // 0 and each poll reports.
    long nextReport = opt.cycles / 10;
    // The slowest of the three decides: the run goes on until heartbeats, metrics posts and
    // monitor passes have each reached the target.
    while (plane.heartbeats() < opt.cycles || plane.metrics() < opt.cycles ||
           monitorPasses < opt.cycles) {
      std::this_thread::sleep_for(50ms);
      const long done = std::min({plane.heartbeats(), plane.metrics(), monitorPasses.load()});
      if (done >= nextReport) {
        const Figures f = figuresNow();
        maxRSS = std::max(maxRSS, f.rssKB);
        if (warm.rssKB == 0) warm = f;
        // The first report at or past the middle: with 1000 cycles, the first that finds 500 or
        // more done.
        if (half.rssKB == 0 && done >= opt.cycles / 2) half = f;
        std::printf("cycle %5ld rss %6ld kB  heap %8zu B  fds %3zu (sockets %zu)  threads %2zu\n",
                    done, f.rssKB, f.heapBytes, f.fds, f.sockets, f.threads);
        std::fflush(stdout);
        nextReport += opt.cycles / 10;
      }
    }
    // Both are asked to stop before either is joined, so they wind down side by side and not one
    // after the other.
    loop.request_stop();
    monitor.request_stop();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  // Server-side keep-alive connections close a moment after the client's.
  Figures after = figuresNow();
  // Waits up to five seconds for the counts to come back, with the same allowance of one
  // descriptor as the check below.
  for (int i = 0; i < 50 && (after.fds > before.fds + 1 || after.threads != before.threads); ++i) {
    std::this_thread::sleep_for(100ms);
    after = figuresNow();
  }
  print("after", after);
  tarvok::setLogSink(nullptr);

  std::printf("\n%.1f s; %s; monitor passes %ld; engine requests %ld; log lines %ld\n", seconds,
              plane.summary().c_str(), monitorPasses.load(), engine.requests(), logLines.load());
  std::printf("peer modes: %s\n", flap.summary().c_str());
  auto growth = [&](const char* from, const Figures& f) {
    // The heap sizes are unsigned, so they are converted before subtracting: a heap that went from
    // 1,000,000 to 900,000 bytes shows as -100000 and not as a huge number.
    std::printf("growth from %s to end: rss %+ld kB, heap in use %+lld B\n", from,
                after.rssKB - f.rssKB,
                static_cast<long long>(after.heapBytes) - static_cast<long long>(f.heapBytes));
  };
  growth("warm-up (10%)", warm);
  growth("half-way", half);
  // Sampled at the reports and at the end only, so a short peak in between does not show.
  std::printf("peak rss %ld kB\n", std::max(maxRSS, after.rssKB));

  // Memory figures are only printed; descriptors and threads decide the result. Going from 14
  // descriptors with 3 sockets to 15 with 4 passes, as 11 are other than sockets both times; 15
  // with 3 fails.
  bool ok = true;
  // Other than sockets, every descriptor is closed again. The loop's clients
  // went with the loop; a peer's side of a kept connection may still be
  // closing.
  if (after.fds - after.sockets != before.fds - before.sockets ||
      after.sockets > before.sockets + 1) {
    std::printf("FAIL: descriptors %zu (sockets %zu) before, %zu (sockets %zu) after\n", before.fds,
                before.sockets, after.fds, after.sockets);
    ok = false;
  }
  // An exact match is asked for, so fewer threads than before fail too. The names of those present
  // help to tell which one is extra.
  if (after.threads != before.threads) {
    std::printf("FAIL: threads %zu before, %zu after:", before.threads, after.threads);
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      FILE* f = std::fopen((t.path() / "comm").c_str(), "r");
      char name[64] = "";
      // A thread may end between the listing and the open; its name then stays empty.
      if (f && std::fgets(name, sizeof name, f)) name[std::strcspn(name, "\n")] = 0;
      if (f) std::fclose(f);
      std::printf(" %s", name);
    }
    std::printf("\n");
    ok = false;
  }
  std::printf(ok ? "ok\n" : "");
  // 1 means that something was left behind; a bad command line or an engine socket that cannot be
  // set up exits with 2 earlier.
  return ok ? 0 : 1;
}
