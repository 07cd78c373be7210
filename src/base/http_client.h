#pragma once
// HTTP(S) client over libcurl with the agent's rules: one time limit for the
// whole exchange (connect, redirects, body), up to 10 redirects (301/302/303
// turn the request into a GET without body, 307/308 repeat it), proxies from
// the environment (HTTPS_PROXY, HTTP_PROXY, NO_PROXY and lower-case forms;
// loopback and Unix sockets never proxied), gzip replies decoded, HTTP/2 over
// TLS, system CAs plus SSL_CERT_FILE / SSL_CERT_DIR, never unverified TLS.
//
// A client keeps its connection between requests. It may be shared between
// threads; requests on one client run one at a time.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarvok {

// Must run once before any thread starts (curl_global_init is not
// thread-safe). Later calls do nothing.
void initHttp();

// How much of a reply's body the caller needs.
enum class BodyUse {
  // All of it, up to the request's body limit.
  Whole,
  // Only the first JSON value: reading stops as soon as it is complete,
  // and the rest of the reply is dropped.
  FirstJsonValue,
  // None of it: the body is dropped unread. The connection is kept only when
  // the rest of the reply arrives within kSettleBytes and kSettleTime of its
  // head; otherwise (and always on a client that keeps no connection) the
  // reply is closed at once.
  Unread,
};

// Bounds on reading the unwanted rest of a reply so that a connection can
// still be kept (a reply whose content is not needed, a redirect's body).
inline constexpr size_t kSettleBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kSettleTime{50};

// The body limit of a request that sets none.
inline constexpr size_t kDefaultBodyLimit = 1024 * 1024;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // A body is sent only when present; Content-Type is set only with a body.
  // POST, PUT and PATCH without a body send an empty one (Content-Length: 0).
  std::optional<std::string> body;
  std::string contentType = "application/json";
  // When set, the final reply's body goes here in pieces, with the reply's
  // status, instead of into HttpResponse::body (bodies of followed redirects
  // never reach it). Returning false stops the transfer: the reply then has
  // a bodyError.
  std::function<bool(long status, std::string_view piece)> bodySink;
  // Most body bytes the reply may have, counted after decoding (gzip), sink
  // or not. Past it the request fails with "reply larger than N bytes".
  size_t bodyLimit = kDefaultBodyLimit;
  BodyUse bodyUse = BodyUse::Whole;
  // Refuse redirects to loopback, link-local, private or unspecified
  // addresses (an outside service must not lead the agent to a local one).
  bool publicRedirectsOnly = false;
  // When set, a redirect is followed only to a URL this accepts (the
  // absolute URL the next request would go to); a refusal fails the request
  // with the error's message as its reason, and nothing is sent there.
  std::function<Status(const std::string& url)> redirectCheck;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // Set when the reply head arrived but the body broke off (time limit,
  // connection closed early, bad encoding). `body` holds what was read.
  std::optional<std::string> bodyError;
  bool bodyComplete() const { return !bodyError.has_value(); }
};

struct HttpClientOptions {
  // For the whole exchange, redirects included. Zero or less: no limit.
  std::chrono::milliseconds timeout{10000};
  // Reach the server through this Unix socket instead of TCP (the URL's host
  // is then only the Host header). Never proxied.
  std::string unixSocketPath;
  // Never use a proxy, whatever the environment says.
  bool noProxy = false;
  // Keep the connection for the next request on this client.
  bool keepAlive = true;
  // Follow redirects (up to 10); when off, a redirect is the reply.
  bool followRedirects = true;
  // Send the URL's path exactly as given; by default "." and ".." segments
  // are resolved before sending. (Either way a blank goes out as %20, see
  // wireURL.)
  bool pathAsIs = false;
  // When set, runs on every connection once it is made and before anything
  // is sent on it, with the connected socket (TCP or Unix). An error stops
  // the request, nothing sent; send() fails with the error's message as
  // its reason.
  std::function<Status(int fd)> peerCheck;
  // When set, the Host header sent in place of the URL's host and port
  // (empty: an empty Host header, which some servers want over a Unix
  // socket). Kept on redirects.
  std::optional<std::string> hostHeader;

  // Narrowed trust, for a client that talks to one known server. Each hop
  // of a request is held to it, redirects included; a proxy keeps the usual
  // trust.
  //
  // A PEM file of the only CAs the server's certificate may chain to, in
  // place of the system store, SSL_CERT_FILE and SSL_CERT_DIR. Empty: the
  // usual trust.
  std::string caFile;
  // Public-key pins the server's key must match, each "sha256//<base64>",
  // joined by ';'. A mismatch fails the request like an untrusted
  // certificate. Empty: no pin.
  std::string pinnedPublicKeys;

  // Credentials. They go only to the origin (scheme, host with its IPv6
  // zone, and port) of the request's own URL: a redirect to another origin
  // drops them, and they come back on a redirect that returns there.
  //
  // A client certificate and its key (PEM files) for TLS; both or neither.
  std::string clientCertFile;
  std::string clientKeyFile;
  // Whole header lines ("Authorization: Bearer ..."). A line with a control
  // character fails the request before anything is sent.
  std::vector<std::string> credentialHeaders;
};

// Where the peer of a one-shot client is.
enum class PeerPlace {
  // A service of this host (the engine's socket, a web server's admin API):
  // never proxied, whatever the environment says.
  ThisHost,
  // Anywhere: proxies from the environment as usual.
  Anywhere,
};

// The options of a client made for one request, whose connection goes with
// it (keep-alive off): a whole exchange within `timeout`. Callers add what
// is theirs alone (a Unix socket, redirects, paths as is).
HttpClientOptions oneShotClientOptions(std::chrono::milliseconds timeout, PeerPlace peer);

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  explicit HttpClient(std::chrono::milliseconds timeout) : HttpClient(withTimeout(timeout)) {}
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request. An Error means no usable reply was received (no
  // connection, TLS failure, time limit, too many redirects, a refused
  // redirect, a URL that cannot be requested, a body past its limit); its
  // message reads like: Post "https://host/path": <reason>, with any password
  // in the URL shown as xxxxx.
  Result<HttpResponse> send(const HttpRequest& request);

  Result<HttpResponse> get(std::string_view url);
  Result<HttpResponse> postJson(std::string_view url, std::string body);

  std::chrono::milliseconds timeout() const { return options_.timeout; }

 private:
  static HttpClientOptions withTimeout(std::chrono::milliseconds timeout) {
    HttpClientOptions o;
    o.timeout = timeout;
    return o;
  }
  struct Impl;
  HttpClientOptions options_;
  std::mutex mu_;
  std::unique_ptr<Impl> impl_;
};

// Whether a request may be sent to `url` at all: no control characters
// (a NUL would cut it short) and an http or https scheme. The error text is
// the reason alone.
Status checkRequestURL(std::string_view url);

// Whether the address text (IPv4, or IPv6 with or without brackets) is one
// that an outside service must not redirect to: loopback, link-local,
// private, unique-local or unspecified. Not an address: false.
bool isLocalAddress(std::string_view ip);

// Finds where the first JSON value of a body ends while the body arrives in
// pieces, without parsing it: brackets and strings are followed; a bare
// scalar ends at the first byte that cannot continue it.
class JsonValueEnd {
 public:
  // Takes the next piece; returns how many of its bytes belong to the value
  // (all of them while it is not complete yet), and sets done() once it is.
  size_t feed(std::string_view piece);
  bool done() const { return done_; }

 private:
  enum class State { Before, Scalar, String, StringEscape, Nested, NestedString, NestedEscape };
  State state_ = State::Before;
  size_t depth_ = 0;
  bool done_ = false;
};

// The absolute URL that a redirect's Location leads to from `base`, as a
// browser resolves it (relative references included); nothing when it
// cannot be made one.
std::optional<std::string> resolveRedirect(const std::string& base, const std::string& location);

// The status of an HTTP status line ("HTTP/1.1 200 OK"), or 0 when the line
// is not one.
long parseStatusLine(std::string_view line);

// Whether the two URLs have one origin: scheme, host, IPv6 zone (the same
// link-local address on another interface is another peer) and port (a
// default port written out or not). An unparsable URL has no origin.
bool sameOrigin(std::string_view a, std::string_view b);

// The URL with any password of its user-info replaced by "xxxxx", with or
// without a scheme ("user:pass@proxy:3128", as proxies are often written);
// other URLs are returned unchanged. Every URL that is shown goes through it.
std::string redactURL(std::string_view url);

// The URL as it is handed to the transport: a blank after the host (in the
// path, query or fragment), which cannot go on the wire as it is and which
// the transport would refuse, becomes %20. Every other byte stays as
// written (the transport itself encodes bytes past ASCII), so an ordinary
// URL is unchanged.
std::string wireURL(std::string_view url);

// The parts of an absolute URL as libcurl reads it, of any scheme.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets or zone
  std::string zone;    // an IPv6 zone ("eth0" of "[fe80::1%25eth0]"), as written
  std::string port;    // as written, or the scheme's default
  bool portWritten = false;
  bool hasPassword = false;
};
std::optional<URLParts> parseURL(std::string_view url);

// Whether a URL's host is this host itself: "localhost", a name under
// ".localhost", or a loopback address (brackets allowed). Such a host is never
// reached through a proxy.
bool isThisHost(std::string_view host);

// What is wrong with a CA file (cannot be opened or read, not a regular file,
// no PEM certificate in it) in the transport errors' words, or nothing when it
// holds a certificate.
std::optional<std::string> caFileProblem(const std::string& path);

// The proxy the environment's rules choose for a URL, and why.
struct ProxyChoice {
  // The proxy URL, or empty for a direct connection.
  std::string proxy;
  // The variable that names a proxy for the URL's scheme ("HTTPS_PROXY",
  // "https_proxy", ...), empty when none is set.
  std::string variable;
  // Why a named proxy is not used: "localhost", "loopback" or "NO_PROXY".
  std::string bypass;
  // With "NO_PROXY": the entry that covers the host, as written.
  std::string noProxyEntry;
};
ProxyChoice chooseProxy(std::string_view url);

// The proxy URL to use for `url` by the environment's rules, or empty for a
// direct connection. Loopback hosts and "localhost" are never proxied.
std::string proxyForURL(std::string_view url);

}  // namespace tarvok
