#include "base/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/ip_address.h"
#include "base/text.h"
#include "base/time_util.h"
#include "tarvok/build_config.h"

namespace tarvok {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr const char* kSystemCertDir = "/etc/ssl/certs";

// ---- process-wide state ----------------------------------------------------

std::once_flag httpInitOnce;

// One mutex per kind of shared data. Allocated once and never freed: a client
// may still be in use while static destructors run at exit.
std::array<std::mutex, CURL_LOCK_DATA_LAST>& shareLocks() {
  static auto* locks = new std::array<std::mutex, CURL_LOCK_DATA_LAST>();
  return *locks;
}

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*) {
  shareLocks()[static_cast<size_t>(data)].lock();
}

void unlockShare(CURL*, curl_lock_data data, void*) {
  shareLocks()[static_cast<size_t>(data)].unlock();
}

// TLS sessions and DNS answers shared by every client: short-lived clients
// (one per alert, per engine call) then resume a session instead of paying a
// full handshake. Both caches are small and bounded by libcurl.
CURLSH* processShare() {
  static CURLSH* share = [] {
    CURLSH* sh = curl_share_init();
    if (sh == nullptr) return sh;
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return sh;
  }();
  return share;
}

// ---- small text and address helpers ----------------------------------------

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "GET" -> "Get": how a method is named in error messages.
std::string methodTitle(std::string_view method) {
  std::string out = toLower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The environment variable's value, or empty when unset.
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

// The first of the variables that is set and not empty.
std::string_view envAny(const char* a, const char* b) {
  std::string_view v = env(a);
  return v.empty() ? env(b) : v;
}

// Like envAny, also saying which of the two names was set.
std::pair<std::string_view, const char*> envAnyNamed(const char* a, const char* b) {
  if (std::string_view v = env(a); !v.empty()) return {v, a};
  return {env(b), b};
}

bool isDirectory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// IPv4 addresses are held in their IPv4-mapped IPv6 form so that one
// comparison serves both families.
using IPAddress = std::array<uint8_t, 16>;

std::optional<IPAddress> parseIP(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string s(text);
  IPAddress ip{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::copy(kIPv4MappedPrefix.begin(), kIPv4MappedPrefix.end(), ip.begin());
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool isLoopback(const IPAddress& ip) {
  if (isIPv4Mapped(ip)) return ip[12] == 127;
  static constexpr IPAddress kIPv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kIPv6Loopback;
}

// Whether `ip` lies in the range written as "addr/bits".
bool cidrContains(std::string_view cidr, const IPAddress& ip) {
  const size_t slash = cidr.find('/');
  const auto base = parseIP(cidr.substr(0, slash));
  if (!base) return false;
  const std::string_view bitsText = cidr.substr(slash + 1);
  int bits = -1;
  const auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (ec != std::errc() || end != bitsText.data() + bitsText.size() || bitsText.empty()) {
    return false;
  }
  const bool v4 = isIPv4Mapped(*base);
  if (bits < 0 || bits > (v4 ? 32 : 128)) return false;
  if (v4) {
    if (!isIPv4Mapped(ip)) return false;
    bits += 96;
  }
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip[i] & mask) != ((*base)[i] & mask)) return false;
  }
  return true;
}

// The URL as the transport reads it (the scheme guessed when `guessScheme`
// and none is written), or nothing.
std::optional<URLParts> readURL(std::string_view url, bool guessScheme) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  const std::string text = wireURL(url);
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | (guessScheme ? CURLU_GUESS_SCHEME : 0U);
  std::optional<URLParts> out;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), flags) == CURLUE_OK) {
    const auto part = [u](CURLUPart which, unsigned how, bool* present = nullptr) {
      char* v = nullptr;
      const bool ok = curl_url_get(u, which, &v, how) == CURLUE_OK;
      std::string s = ok && v != nullptr ? v : "";
      curl_free(v);
      if (present != nullptr) *present = ok;
      return s;
    };
    URLParts p;
    p.scheme = toLower(part(CURLUPART_SCHEME, 0));
    p.host = toLower(part(CURLUPART_HOST, 0));
    if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
      p.host = p.host.substr(1, p.host.size() - 2);
    }
    p.zone = part(CURLUPART_ZONEID, 0);
    p.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    part(CURLUPART_PORT, 0, &p.portWritten);
    part(CURLUPART_PASSWORD, 0, &p.hasPassword);
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

std::optional<URLParts> parseURL(std::string_view url) {
  return readURL(url, false);
}

std::string wireURL(std::string_view url) {
  const size_t sep = url.find("://");
  const size_t authority = sep == std::string_view::npos ? 0 : sep + 3;
  const size_t rest = url.find_first_of("/?#", authority);
  if (rest == std::string_view::npos || url.find(' ', rest) == std::string_view::npos) {
    return std::string(url);
  }
  std::string out(url.substr(0, rest));
  for (const char c : url.substr(rest)) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

bool isThisHost(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  const auto ip = parseIP(host);
  return ip && isLoopback(*ip);
}

namespace {

// Whether one NO_PROXY entry (already trimmed and lower case) covers the host.
bool noProxyEntryMatches(std::string_view entry, const URLParts& url,
                         const std::optional<IPAddress>& hostIP) {
  if (entry.find('/') != std::string_view::npos) {
    return hostIP && cidrContains(entry, *hostIP);
  }
  std::string_view host = entry;
  std::string_view port;
  if (entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    host = entry.substr(1, close - 1);
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    // "host:port"; a bare IPv6 address has several colons and no port.
    const size_t colon = entry.find(':');
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
  if (host.empty()) return false;
  if (!port.empty() && port != url.port) return false;

  if (const auto entryIP = parseIP(host)) return hostIP && *entryIP == *hostIP;

  // "example.com" covers itself and its subdomains; ".example.com" and
  // "*.example.com" only the subdomains.
  if (host.starts_with("*.")) host.remove_prefix(1);
  if (host.front() != '.' && url.host == host) return true;
  const std::string suffix = host.front() == '.' ? std::string(host) : "." + std::string(host);
  return url.host.size() > suffix.size() && url.host.ends_with(suffix);
}

// The NO_PROXY entry (as written, trimmed) that covers the URL's host, or
// nothing.
std::optional<std::string> noProxyEntryFor(const URLParts& url) {
  const std::string_view list = envAny("NO_PROXY", "no_proxy");
  if (list.empty()) return std::nullopt;
  const auto hostIP = parseIP(url.host);
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view written = trimSpace(list.substr(start, comma - start));
    const std::string entry = toLower(written);
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*" || noProxyEntryMatches(entry, url, hostIP)) return std::string(written);
  }
  return std::nullopt;
}

// Where the user-info of a URL begins: after "scheme://", after a leading
// "//", or at the start of a URL written without a scheme (as proxies often
// are).
size_t userInfoStart(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep != std::string_view::npos && sep > 0 &&
      std::isalpha(static_cast<unsigned char>(url[0])) &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(sep), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    return sep + 3;
  }
  return url.starts_with("//") ? 2 : 0;
}

// Where the password of a URL's user-info lies in its text: [begin, end).
// A URL that parses has its authority end at the first '/', '?' or '#'. One
// that does not is taken to have its user-info run to the last '@': an '@',
// '/', '?' or '#' left unencoded in a password is what most often keeps a
// URL from parsing, and hiding too much is better than showing a password.
std::optional<std::pair<size_t, size_t>> passwordSpan(std::string_view url, bool parses) {
  const size_t start = userInfoStart(url);
  size_t end = parses ? url.find_first_of("/?#", start) : std::string_view::npos;
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::make_pair(start + colon + 1, start + at);
}

// ---- one exchange ----------------------------------------------------------

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The sockets a client's connections hold open, so that a check of the
// peer finds the socket a request goes over. Owned by the client, since
// libcurl closes a kept connection during a later request or at cleanup.
using LiveSockets = std::vector<curl_socket_t>;

// What one request/reply exchange (one redirect hop) collected.
struct Exchange {
  const HttpRequest* request = nullptr;
  LiveSockets* liveSockets = nullptr;
  bool followRedirects = false;
  bool headRequest = false;

  long status = 0;
  bool inHead = false;
  // A complete reply head with a final (non-1xx) status arrived.
  bool finalHead = false;
  std::string location;  // the final head's Location, trimmed

  std::string body;
  size_t taken = 0;  // body bytes after decoding
  bool tooLarge = false;
  JsonValueEnd valueEnd;

  // The caller needs nothing more of this reply; what still comes is read
  // only to keep the connection, within kSettleBytes and kSettleTime.
  bool settled = false;
  Clock::time_point settledAt;
  size_t settleBytes = 0;

  // Set when connections must go only to public addresses (a redirected
  // hop of an outside service); the refused address, if any.
  bool publicPeersOnly = false;
  std::string refusedAddress;
  // The last address a socket was opened for, as "tcp 127.0.0.1:80" or
  // "unix /path", and why that socket could not be opened.
  std::string dialTarget;
  int socketErrno = 0;

  // The caller's check of each connection's peer, and why it refused one.
  const std::function<Status(int fd)>* peerCheck = nullptr;
  std::optional<std::string> peerRefused;

  void settle() {
    settled = true;
    settledAt = Clock::now();
  }
  // Whether the body of this reply goes to the caller's sink: not the body
  // of a redirect that is followed.
  bool toSink() const {
    return request->bodySink &&
           !(followRedirects && isFollowedRedirect(status) && !location.empty());
  }
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->settled) {
    ex->settleBytes += n;
    return ex->settleBytes > kSettleBytes ? 0 : n;  // 0 aborts: the connection goes
  }
  std::string_view piece(data, n);
  // Only the first value counts against the limit; what follows it is the
  // unwanted rest.
  size_t used = n;
  if (ex->request->bodyUse == BodyUse::FirstJsonValue) used = ex->valueEnd.feed(piece);
  if (used > ex->request->bodyLimit - ex->taken) {
    ex->tooLarge = true;
    return 0;
  }
  ex->taken += used;
  if (ex->valueEnd.done()) {
    ex->settle();
    ex->settleBytes = n - used;
    piece = piece.substr(0, used);
  }
  if (ex->toSink()) {
    return ex->request->bodySink(ex->status, piece) ? n : 0;
  }
  ex->body.append(piece);
  return n;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

// Interim 1xx heads come first and do not count; trailers after the final
// head are ignored. What the caller needs of the body is known at the end of
// the final head: nothing for a redirect that will be followed, a reply that
// is not read, or the reply to a HEAD.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (ex->finalHead) return line.size();
  if (line.starts_with("HTTP/")) {
    ex->inHead = true;
    ex->status = parseStatusLine(line);
    ex->location.clear();
  } else if (ex->inHead && (line == "\r\n" || line == "\n")) {
    ex->inHead = false;
    ex->finalHead = ex->status >= 200;
    if (ex->finalHead) {
      const bool redirectFollowed =
          ex->followRedirects && isFollowedRedirect(ex->status) && !ex->location.empty();
      if (redirectFollowed || ex->request->bodyUse == BodyUse::Unread || ex->headRequest) {
        ex->settle();
      }
    }
  } else if (ex->inHead && startsWithFold(line, "location:")) {
    ex->location = std::string(trimSpace(line.substr(9)));
  }
  return line.size();
}

// How a socket address is named in a transport error: "tcp 127.0.0.1:80",
// "tcp [::1]:80" or "unix /var/run/docker.sock".
std::string dialTargetOf(const curl_sockaddr& address) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&address.addr);
  char ip[INET6_ADDRSTRLEN] = {};
  if (address.family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(sa);
    const size_t room = std::min<size_t>(address.addrlen, sizeof(sockaddr_un));
    const size_t offset = offsetof(sockaddr_un, sun_path);
    const size_t max = room > offset ? room - offset : 0;
    return fmt::format("unix {}", std::string(un->sun_path, strnlen(un->sun_path, max)));
  }
  if (address.family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return fmt::format("tcp {}:{}", ip, ntohs(in->sin_port));
  }
  if (address.family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return fmt::format("tcp [{}]:{}", ip, ntohs(in6->sin6_port));
  }
  return {};
}

// Opens the sockets of a transfer, so that a failure keeps its cause (a full
// descriptor table reads otherwise like a refused connection).
curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(user);
  ex->dialTarget = dialTargetOf(*address);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) ex->socketErrno = errno;
  if (fd >= 0) ex->liveSockets->push_back(fd);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int closeSocket(void* user, curl_socket_t fd) {
  auto* live = static_cast<LiveSockets*>(user);
  live->erase(std::remove(live->begin(), live->end(), fd), live->end());
  return ::close(fd);
}

// The open sockets that may carry the connection between these ends: for
// TCP the one whose ports are these; over a Unix socket each connected one.
std::vector<int> connectionSockets(const LiveSockets& live, int peerPort, int localPort) {
  std::vector<int> out;
  for (const curl_socket_t fd : live) {
    sockaddr_storage peer{}, local{};
    socklen_t peerLen = sizeof peer, localLen = sizeof local;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
      continue;  // not connected (yet, or any more)
    }
    if (peer.ss_family == AF_UNIX) {
      out.push_back(fd);
      continue;
    }
    const auto portOf = [](const sockaddr_storage& a) -> int {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      return -1;
    };
    if (portOf(peer) == peerPort && portOf(local) == localPort) out.push_back(fd);
  }
  return out;
}

// Runs before a request goes out on a connection: a hop that must reach a
// public address is stopped when the name led somewhere local, and the
// caller's own check sees the very socket the request would go over.
int checkPeer(void* user, char* primaryIP, char*, int primaryPort, int localPort) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->publicPeersOnly && primaryIP != nullptr && isLocalAddress(primaryIP)) {
    ex->refusedAddress = primaryIP;
    return CURL_PREREQFUNC_ABORT;
  }
  if (ex->peerCheck != nullptr && *ex->peerCheck) {
    // Should the socket be ambiguous (several kept Unix connections), every
    // candidate must pass.
    const std::vector<int> sockets = connectionSockets(*ex->liveSockets, primaryPort, localPort);
    if (sockets.empty()) {
      ex->peerRefused = "the connection's socket could not be found to check its peer";
      return CURL_PREREQFUNC_ABORT;
    }
    for (const int fd : sockets) {
      if (Status trusted = (*ex->peerCheck)(fd); !trusted) {
        ex->peerRefused = trusted.error().message;
        return CURL_PREREQFUNC_ABORT;
      }
    }
  }
  return CURL_PREREQFUNC_OK;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool appendHeader(Slist& list, const std::string& header) {
  curl_slist* next = curl_slist_append(list.get(), header.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// The request as sent on one hop; redirects change it.
struct Hop {
  std::string method;
  std::string url;
  // The caller's body, never copied; none once a redirect drops it.
  const std::string* body = nullptr;
  std::string contentType;
  // The proxy the environment chose for this hop and why (empty: direct).
  ProxyChoice route;
};

// Methods that carry content: without a body they still send an empty one
// (Content-Length: 0), which some servers insist on.
bool expectsContent(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

// ---- public functions ------------------------------------------------------

void initHttp() {
  std::call_once(httpInitOnce, [] {
    curl_global_init(CURL_GLOBAL_ALL);
    processShare();
  });
}

Status checkRequestURL(std::string_view url) {
  for (const char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Error{"invalid control character in URL"};
  }
  const size_t sep = url.find("://");
  const std::string scheme = toLower(url.substr(0, sep == std::string_view::npos ? 0 : sep));
  if (scheme != "http" && scheme != "https") {
    return Error{fmt::format("unsupported protocol scheme \"{}\"", scheme)};
  }
  return {};
}

bool isLocalAddress(std::string_view text) {
  const auto parsed = parseIP(text);
  if (!parsed) return false;
  const IPAddress& ip = *parsed;
  if (isIPv4Mapped(ip)) {
    static constexpr std::array<std::string_view, 7> kRanges{
        "0.0.0.0/8",      "10.0.0.0/8",    "100.64.0.0/10", "127.0.0.0/8",
        "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16"};
    return std::any_of(kRanges.begin(), kRanges.end(),
                       [&ip](std::string_view r) { return cidrContains(r, ip); });
  }
  static constexpr std::array<std::string_view, 4> kRanges{"::/128", "::1/128", "fc00::/7",
                                                           "fe80::/10"};
  return std::any_of(kRanges.begin(), kRanges.end(),
                     [&ip](std::string_view r) { return cidrContains(r, ip); });
}

size_t JsonValueEnd::feed(std::string_view piece) {
  if (done_) return 0;
  for (size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    switch (state_) {
      case State::Before:
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
        if (c == '{' || c == '[') {
          state_ = State::Nested;
          depth_ = 1;
        } else if (c == '"') {
          state_ = State::String;
        } else {
          state_ = State::Scalar;
        }
        break;
      case State::Scalar:
        // true, false, null and numbers are made of these alone.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
          done_ = true;
          return i;
        }
        break;
      case State::String:
        if (c == '\\') {
          state_ = State::StringEscape;
        } else if (c == '"') {
          done_ = true;
          return i + 1;
        }
        break;
      case State::StringEscape:
        state_ = State::String;
        break;
      case State::Nested:
        if (c == '"') {
          state_ = State::NestedString;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          done_ = true;
          return i + 1;
        }
        break;
      case State::NestedString:
        if (c == '\\') {
          state_ = State::NestedEscape;
        } else if (c == '"') {
          state_ = State::Nested;
        }
        break;
      case State::NestedEscape:
        state_ = State::NestedString;
        break;
    }
  }
  return piece.size();
}

std::optional<std::string> resolveRedirect(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  char* text = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), kFlags) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), kFlags) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) {
    out = text;
  }
  curl_free(text);
  curl_url_cleanup(u);
  return out;
}

long parseStatusLine(std::string_view line) {
  if (!line.starts_with("HTTP/")) return 0;
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  const std::string_view rest = line.substr(space + 1);
  long status = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
  if (ec != std::errc() || end - rest.data() != 3 || status < 100) return 0;
  return status;
}

bool sameOrigin(std::string_view a, std::string_view b) {
  const auto pa = parseURL(a);
  const auto pb = parseURL(b);
  return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->zone == pb->zone &&
         pa->port == pb->port;
}

std::string redactURL(std::string_view url) {
  // Read as the transport reads a proxy: without a scheme, one is guessed.
  const auto parts = readURL(url, true);
  // An unparsable URL still gets its password hidden if one can be found.
  if (parts && !parts->hasPassword) return std::string(url);
  const auto span = passwordSpan(url, parts.has_value());
  if (!span) return std::string(url);
  std::string out(url.substr(0, span->first));
  out += "xxxxx";
  out += url.substr(span->second);
  return out;
}

ProxyChoice chooseProxy(std::string_view url) {
  ProxyChoice choice;
  const auto parts = parseURL(url);
  if (!parts) return choice;
  std::pair<std::string_view, const char*> proxy{"", nullptr};
  if (parts->scheme == "https") {
    proxy = envAnyNamed("HTTPS_PROXY", "https_proxy");
  } else if (parts->scheme == "http") {
    proxy = envAnyNamed("HTTP_PROXY", "http_proxy");
  }
  if (proxy.first.empty()) return choice;
  choice.variable = proxy.second;
  const std::string& host = parts->host;
  if (host.empty() || isThisHost(host)) {
    choice.bypass = parseIP(host) ? "loopback" : "localhost";
    return choice;
  }
  if (auto entry = noProxyEntryFor(*parts)) {
    choice.bypass = "NO_PROXY";
    choice.noProxyEntry = std::move(*entry);
    return choice;
  }
  choice.proxy = proxy.first;
  return choice;
}

std::string proxyForURL(std::string_view url) {
  return chooseProxy(url).proxy;
}

struct HttpClient::Impl {
  // Transfers run through a multi handle of the client's own, which holds
  // the kept connection, so that a reply can be let go at any moment: a
  // transfer removed before its end closes its connection.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // Declared before the handles: their cleanup closes sockets into it.
  LiveSockets liveSockets;

  ~Impl() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // Runs the configured transfer until it ends, or until the caller needs no
  // more of it and the rest does not come at once. Returns the transfer's
  // result; `dropped` tells that it was let go before its end.
  CURLcode run(const HttpClientOptions& options, Exchange& ex, bool& dropped, std::string& failure);

  // Sets every option for one hop; the handle was reset before. The
  // credentials go only on a hop `atOrigin`.
  CURLcode configure(const HttpClientOptions& options, const Hop& hop, bool atOrigin,
                     long timeoutMs, Exchange& ex, Slist& headers);
};

namespace {

// Sets options on one handle until the first one fails; the later ones are
// then skipped and `rc` keeps that failure.
struct OptionSetter {
  CURL* easy;
  CURLcode rc = CURLE_OK;

  template <typename Value>
  void operator()(CURLoption option, Value value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  }
};

// What every transfer has: the callbacks into `ex`, the time limit, the
// protocols, the encodings and whether the connection is kept.
void setTransfer(OptionSetter& set, const HttpClientOptions& options, const Hop& hop,
                 long timeoutMs, Exchange& ex, char* errorBuffer) {
  // The library keeps its own copy of the text.
  set(CURLOPT_URL, wireURL(hop.url).c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&ex));
  set(CURLOPT_OPENSOCKETFUNCTION, openSocket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&ex));
  set(CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(ex.liveSockets));
  set(CURLOPT_PREREQFUNCTION, checkPeer);
  set(CURLOPT_PREREQDATA, static_cast<void*>(&ex));
  set(CURLOPT_TIMEOUT_MS, timeoutMs);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // followed here, under one deadline
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  static const std::string userAgent = fmt::format("tarvok-agent/{}", build::kVersion);
  set(CURLOPT_USERAGENT, userAgent.c_str());
  if (CURLSH* share = processShare(); share != nullptr) set(CURLOPT_SHARE, share);
  if (options.pathAsIs) set(CURLOPT_PATH_AS_IS, 1L);
  if (!options.keepAlive) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
}

// Trust: always verified. SSL_CERT_FILE adds a bundle (an operator's private
// CA) without hiding the hashed directory (SSL_CERT_DIR, else the system's),
// which loads a certificate only when a chain needs it: far less memory
// than holding the whole parsed system bundle. A client's own CA file
// replaces all of that for the server, not for a proxy.
void setTrust(OptionSetter& set, const HttpClientOptions& options) {
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  const std::string certFile(env("SSL_CERT_FILE"));
  std::string certDir(env("SSL_CERT_DIR"));
  // The system directory does not come and go; look for it once.
  static const bool haveSystemCertDir = isDirectory(kSystemCertDir);
  if (certDir.empty() && haveSystemCertDir) certDir = kSystemCertDir;
  if (!certFile.empty() || !certDir.empty()) {
    // Otherwise libcurl's built-in defaults stay in place.
    const char* file = certFile.empty() ? nullptr : certFile.c_str();
    const char* dir = certDir.empty() ? nullptr : certDir.c_str();
    if (options.caFile.empty()) {
      set(CURLOPT_CAINFO, file);
      set(CURLOPT_CAPATH, dir);
    }
    set(CURLOPT_PROXY_CAINFO, file);
    set(CURLOPT_PROXY_CAPATH, dir);
  }
  if (!options.caFile.empty()) {
    set(CURLOPT_CAINFO, options.caFile.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (!options.pinnedPublicKeys.empty()) {
    set(CURLOPT_PINNEDPUBLICKEY, options.pinnedPublicKeys.c_str());
  }
#if LIBCURL_VERSION_NUM >= 0x075700
  // A parsed CA bundle is kept for the next handshake of this client.
  set(CURLOPT_CA_CACHE_TIMEOUT, 86400L);
#endif
}

// The client certificate, presented only where the credentials may go.
void setClientCertificate(OptionSetter& set, const HttpClientOptions& options, bool atOrigin) {
  if (!atOrigin || options.clientCertFile.empty()) return;
  set(CURLOPT_SSLCERT, options.clientCertFile.c_str());
  set(CURLOPT_SSLCERTTYPE, "PEM");
  set(CURLOPT_SSLKEY, options.clientKeyFile.c_str());
  set(CURLOPT_SSLKEYTYPE, "PEM");
}

// Route: the engine's socket and explicit opt-outs are always direct; an
// empty NOPROXY keeps libcurl from applying its own reading of the
// environment on top of ours.
void setRoute(OptionSetter& set, const HttpClientOptions& options, const Hop& hop) {
  if (!options.unixSocketPath.empty()) {
    set(CURLOPT_UNIX_SOCKET_PATH, options.unixSocketPath.c_str());
  }
  set(CURLOPT_PROXY, hop.route.proxy.c_str());
  set(CURLOPT_NOPROXY, "");
}

// Method, body and the headers that go with them, with `extraHeaders`,
// gathered in `headers`. False when a header could not be added.
bool setMethodAndBody(OptionSetter& set, const HttpClientOptions& options, const Hop& hop,
                      const std::vector<std::string>& extraHeaders, Slist& headers) {
  // POSTFIELDS points into hop.body, which outlives the transfer; the
  // explicit size keeps binary bodies intact.
  const bool withBody = hop.body != nullptr || expectsContent(hop.method);
  // A HEAD reply has no body, whatever its head declares; set before the
  // body options, which would otherwise turn the request into a POST.
  if (hop.method == "HEAD") set(CURLOPT_NOBODY, 1L);
  if (withBody) {
    static const char kEmpty[] = "";
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body ? hop.body->size() : 0));
    set(CURLOPT_POSTFIELDS, hop.body ? hop.body->data() : kEmpty);
    if (hop.method != "POST") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "HEAD") {
    // NOBODY is set above.
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (hop.method != "GET") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  // "Expect:" stops libcurl from waiting for 100-continue before large
  // bodies; "Content-Type:" with nothing after it drops libcurl's form type.
  bool ok = appendHeader(headers, "Expect:");
  if (withBody) {
    const std::string contentType =
        hop.body && !hop.contentType.empty() ? "Content-Type: " + hop.contentType : "Content-Type:";
    ok = ok && appendHeader(headers, contentType);
  }
  // "Host;" is libcurl's form of a header sent with an empty value.
  if (options.hostHeader) {
    ok = ok && appendHeader(headers,
                            options.hostHeader->empty() ? "Host;" : "Host: " + *options.hostHeader);
  }
  for (const std::string& header : extraHeaders) ok = ok && appendHeader(headers, header);
  if (!ok) return false;
  set(CURLOPT_HTTPHEADER, headers.get());
  return true;
}

}  // namespace

CURLcode HttpClient::Impl::configure(const HttpClientOptions& options, const Hop& hop,
                                     bool atOrigin, long timeoutMs, Exchange& ex, Slist& headers) {
  OptionSetter set{easy};
  setTransfer(set, options, hop, timeoutMs, ex, errorBuffer);
  if (set.rc != CURLE_OK) return set.rc;
  // Without HTTP/2 support in libcurl this fails; HTTP/1.1 is then fine.
  (void)curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  setTrust(set, options);
  setClientCertificate(set, options, atOrigin);
  setRoute(set, options, hop);
  static const std::vector<std::string> kNoHeaders;
  const auto& extraHeaders = atOrigin ? options.credentialHeaders : kNoHeaders;
  if (!setMethodAndBody(set, options, hop, extraHeaders, headers)) return CURLE_OUT_OF_MEMORY;
  return set.rc;
}

CURLcode HttpClient::Impl::run(const HttpClientOptions& options, Exchange& ex, bool& dropped,
                               std::string& failure) {
  dropped = false;
  CURLMcode mc = curl_multi_add_handle(multi, easy);
  if (mc != CURLM_OK) {
    failure = curl_multi_strerror(mc);
    return CURLE_FAILED_INIT;
  }
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) break;
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) rc = msg->data.result;
      }
      break;
    }
    // The transfer's own time limit (CURLOPT_TIMEOUT_MS) ends it inside
    // curl_multi_perform; only the settling of an unwanted rest is timed here.
    int waitMs = 1000;
    if (ex.settled) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            ex.settledAt + kSettleTime - Clock::now())
                            .count();
      if (!options.keepAlive || left <= 0) {
        dropped = true;
        break;
      }
      waitMs = static_cast<int>(std::min<long long>(waitMs, left));
    }
    mc = curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    if (mc != CURLM_OK) break;
  }
  // Removing an unfinished transfer closes its connection (or resets its
  // stream on a multiplexed one).
  curl_multi_remove_handle(multi, easy);
  if (mc != CURLM_OK) {
    failure = curl_multi_strerror(mc);
    return CURLE_FAILED_INIT;
  }
  return rc;
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  initHttp();
  impl_->easy = curl_easy_init();
}

HttpClient::~HttpClient() = default;

namespace {

std::string lowerScheme(std::string_view url) {
  const size_t sep = url.find("://");
  return sep == std::string_view::npos ? std::string() : toLower(url.substr(0, sep));
}

// A control character shown as %XX, so that an error line stays one line.
std::string printableURL(std::string_view url) {
  std::string out;
  for (const char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += fmt::format("%{:02X}", b);
    } else {
      out += c;
    }
  }
  return out;
}

// An errno as the agent's transport errors word it: "connection refused",
// "no such file or directory".
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Causes of a failed socket() that the library's own text hides.
bool isResourceShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Why a socket or file could not be opened; a full descriptor table also
// names the limit that was reached.
std::string openFailureText(int err) {
  if (err == EMFILE) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      return fmt::format("too many open files (the process limit RLIMIT_NOFILE, {}, is reached)",
                         static_cast<unsigned long long>(limit.rlim_cur));
    }
    return "too many open files (the process limit RLIMIT_NOFILE is reached)";
  }
  if (err == ENFILE) return "too many open files in system (the limit fs.file-max is reached)";
  return errnoText(err);
}

}  // namespace

std::optional<std::string> caFileProblem(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fmt::format("open: {}", openFailureText(errno));
  struct stat st {};
  const bool statted = ::fstat(fd, &st) == 0;
  char first = 0;
  const ssize_t n = statted && S_ISREG(st.st_mode) ? ::read(fd, &first, 1) : -1;
  const int readErr = errno;
  ::close(fd);
  if (!statted) return fmt::format("stat: {}", errnoText(readErr));
  if (S_ISDIR(st.st_mode)) return fmt::format("read: {}", errnoText(EISDIR));
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (n < 0) return fmt::format("read: {}", errnoText(readErr));
  // The same reading the TLS library does: PEM blocks, certificates counted.
  size_t certificates = 0;
  if (BIO* bio = BIO_new_file(path.c_str(), "r"); bio != nullptr) {
    if (STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr)) {
      for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        if (sk_X509_INFO_value(infos, i)->x509 != nullptr) ++certificates;
      }
      sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    BIO_free(bio);
  }
  ERR_clear_error();
  if (certificates == 0) return "no PEM certificate in it";
  return std::nullopt;
}

namespace {

// Whether a directory entry is named as hashed certificates are
// ("5ed36f99.0"), which is all the TLS library looks up.
bool isHashedCertName(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot != 8 || name.size() == dot + 1) return false;
  return std::all_of(name.begin(), name.begin() + 8,
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
         std::all_of(name.begin() + 9, name.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// What is wrong with a CA directory, or nothing when it holds a hashed
// certificate.
std::optional<std::string> caDirProblem(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fmt::format("open: {}", openFailureText(errno));
  bool hashed = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (isHashedCertName(entry->d_name)) {
      hashed = true;
      break;
    }
  }
  ::closedir(dir);
  if (!hashed) return "no hashed certificate in it (openssl rehash makes them)";
  return std::nullopt;
}

// The CA settings behind a refused certificate, each with what is wrong
// with it; empty when none of them shows a fault.
std::string trustProblems(CURLcode rc, const HttpClientOptions& options) {
  std::vector<std::string> problems;
  if (rc == CURLE_SSL_CACERT_BADFILE) {
    if (!options.caFile.empty()) {
      if (auto why = caFileProblem(options.caFile)) {
        problems.push_back(fmt::format("CA file {}: {}", options.caFile, *why));
      }
    }
    if (const std::string file(env("SSL_CERT_FILE")); !file.empty()) {
      if (auto why = caFileProblem(file)) {
        problems.push_back(fmt::format("SSL_CERT_FILE {}: {}", file, *why));
      }
    }
  } else if (rc == CURLE_PEER_FAILED_VERIFICATION && options.caFile.empty()) {
    // A directory is looked into only when a chain needs it: a missing one
    // shows only as an unknown issuer.
    const std::string_view dirs = env("SSL_CERT_DIR");
    size_t start = 0;
    while (start < dirs.size()) {
      size_t colon = dirs.find(':', start);
      if (colon == std::string_view::npos) colon = dirs.size();
      const std::string dir(dirs.substr(start, colon - start));
      start = colon + 1;
      if (dir.empty()) continue;
      if (auto why = caDirProblem(dir)) {
        problems.push_back(fmt::format("SSL_CERT_DIR {}: {}", dir, *why));
      }
    }
  }
  std::string out;
  for (const std::string& p : problems) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// The reason of a transfer that got no reply, naming what to fix: the
// socket or address that could not be reached and why (as the kernel said
// it), the proxy and the variable that chose it, the CA setting and its
// fault. Other failures keep the library's text.
std::string transportFailure(CURL* easy, CURLcode rc, const std::string& libraryText,
                             const HttpClientOptions& options, const Hop& hop, const Exchange& ex) {
  long osErrno = 0;
  (void)curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  long connectCode = 0;
  (void)curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  const std::string dial = ex.dialTarget.empty() && !options.unixSocketPath.empty()
                               ? "unix " + options.unixSocketPath
                               : ex.dialTarget;

  std::string reason = libraryText;
  bool proxyFault = false;
  if (isResourceShortage(ex.socketErrno)) {
    reason = fmt::format("dial {}: socket: {}", dial, openFailureText(ex.socketErrno));
    proxyFault = true;
  } else if (rc == CURLE_COULDNT_CONNECT && osErrno != 0 && !dial.empty()) {
    reason = fmt::format("dial {}: connect: {}", dial, errnoText(static_cast<int>(osErrno)));
    proxyFault = true;
  } else if (rc == CURLE_COULDNT_RESOLVE_PROXY) {
    proxyFault = true;
  } else if (!hop.route.proxy.empty() && connectCode >= 300) {
    const auto parts = parseURL(hop.url);
    reason = fmt::format("CONNECT {}:{} refused: HTTP {}", parts ? parts->host : "",
                         parts ? parts->port : "", connectCode);
    proxyFault = true;
  } else if (const std::string trust = trustProblems(rc, options); !trust.empty()) {
    reason = rc == CURLE_SSL_CACERT_BADFILE ? trust : fmt::format("{} ({})", libraryText, trust);
  }
  if (proxyFault && !hop.route.proxy.empty()) {
    return fmt::format("proxy {} (from {}): {}", redactURL(hop.route.proxy), hop.route.variable,
                       reason);
  }
  return reason;
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string op = methodTitle(request.method.empty() ? "GET" : request.method);
  const auto fail = [&op](std::string_view url, std::string_view reason) {
    return Error{fmt::format("{} \"{}\": {}", op, printableURL(redactURL(url)), reason)};
  };
  // Made at the first request: a client that never sends (the daily
  // check's, most of the day) holds no descriptors for it.
  if (impl_->multi == nullptr) impl_->multi = curl_multi_init();
  if (impl_->easy == nullptr || impl_->multi == nullptr) {
    return fail(request.url, "could not create a transfer handle");
  }

  const bool limited = options_.timeout.count() > 0;
  const auto deadline = saturatingAdd(Clock::now(), options_.timeout);
  const bool startedOnHTTPS = lowerScheme(request.url) == "https";
  // A header line with a line break would add headers of its own choosing.
  // The line itself is a secret: the error does not show it.
  for (const std::string& header : options_.credentialHeaders) {
    if (std::any_of(header.begin(), header.end(), [](char c) {
          const auto b = static_cast<unsigned char>(c);
          return b < 0x20 || b == 0x7f;
        })) {
      return fail(request.url, "invalid control character in header");
    }
  }
  Hop hop{request.method.empty() ? "GET" : request.method, request.url,
          request.body ? &*request.body : nullptr, request.contentType, ProxyChoice{}};
  // The engine's socket and explicit opt-outs are always direct.
  const bool mayProxy = !options_.noProxy && options_.unixSocketPath.empty();

  for (int redirects = 0;; ++redirects) {
    if (Status usable = checkRequestURL(hop.url); !usable) {
      return fail(hop.url, usable.error().message);
    }
    long timeoutMs = 0;  // 0: no limit
    if (limited) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return fail(hop.url, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
      timeoutMs = static_cast<long>(left);
    }

    // reset() drops every option but keeps the session and DNS caches; the
    // multi handle keeps the live connection for the next request.
    curl_easy_reset(impl_->easy);
    impl_->errorBuffer[0] = '\0';
    Exchange ex;
    ex.request = &request;
    ex.liveSockets = &impl_->liveSockets;
    if (options_.peerCheck) ex.peerCheck = &options_.peerCheck;
    ex.followRedirects = options_.followRedirects;
    ex.headRequest = hop.method == "HEAD";
    // A redirected hop of an outside service must reach a public address;
    // behind a proxy the address connected to is the proxy's own.
    hop.route = mayProxy ? chooseProxy(hop.url) : ProxyChoice{};
    ex.publicPeersOnly = request.publicRedirectsOnly && redirects > 0 && hop.route.proxy.empty();
    Slist headers;
    // The credentials stay with the origin the request was made for.
    const bool atOrigin = redirects == 0 || sameOrigin(hop.url, request.url);
    CURLcode rc = impl_->configure(options_, hop, atOrigin, timeoutMs, ex, headers);
    bool dropped = false;
    std::string failure;
    if (rc == CURLE_OK) rc = impl_->run(options_, ex, dropped, failure);
    if (failure.empty()) {
      failure = impl_->errorBuffer[0] != '\0' ? impl_->errorBuffer : curl_easy_strerror(rc);
    }
    if (!ex.refusedAddress.empty()) {
      return fail(hop.url,
                  fmt::format("redirect to a local address ({}) refused", ex.refusedAddress));
    }
    if (ex.peerRefused) return fail(hop.url, *ex.peerRefused);
    if (ex.tooLarge) {
      return fail(hop.url, fmt::format("reply larger than {} bytes", request.bodyLimit));
    }
    if (!ex.finalHead) {
      if (rc == CURLE_OK) return fail(hop.url, "the server sent no reply head");
      return fail(hop.url, transportFailure(impl_->easy, rc, failure, options_, hop, ex));
    }

    // A redirect is decided at its head; its body is never needed.
    if (options_.followRedirects && isFollowedRedirect(ex.status) && !ex.location.empty()) {
      if (const auto next = resolveRedirect(hop.url, ex.location)) {
        if (redirects == kMaxRedirects) {
          return fail(*next, fmt::format("stopped after {} redirects", kMaxRedirects));
        }
        if (startedOnHTTPS && lowerScheme(*next) == "http") {
          return fail(*next, "redirect from https to http refused");
        }
        if (request.publicRedirectsOnly) {
          if (const auto parts = parseURL(*next)) {
            const std::string& host = parts->host;
            if (host == "localhost" || host.ends_with(".localhost") || isLocalAddress(host)) {
              return fail(*next, "redirect to a local address refused");
            }
          }
        }
        if (request.redirectCheck) {
          if (Status allowed = request.redirectCheck(*next); !allowed) {
            return fail(*next, allowed.error().message);
          }
        }
        hop.url = *next;
        // 307/308 repeat the request as it was; the others become a GET
        // without body (a HEAD stays a HEAD).
        if (ex.status != 307 && ex.status != 308) {
          if (hop.method != "HEAD") hop.method = "GET";
          hop.body = nullptr;
        }
        continue;
      }
      // Without a usable Location the redirect itself is the reply.
    }

    HttpResponse response;
    response.status = ex.status;
    response.body = std::move(ex.body);
    // A reply let go once the caller had what it needs is complete for it.
    if (rc != CURLE_OK && !ex.settled && !dropped) response.bodyError = failure;
    return response;
  }
}

Result<HttpResponse> HttpClient::get(std::string_view url) {
  HttpRequest request;
  request.url = url;
  return send(request);
}

Result<HttpResponse> HttpClient::postJson(std::string_view url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = std::move(body);
  return send(request);
}

HttpClientOptions oneShotClientOptions(std::chrono::milliseconds timeout, PeerPlace peer) {
  HttpClientOptions options;
  options.timeout = timeout;
  options.noProxy = peer == PeerPlace::ThisHost;
  options.keepAlive = false;
  return options;
}

}  // namespace tarvok
