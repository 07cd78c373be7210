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

#include "base/result.h"

namespace tarvok {

// Must run once before any thread starts (curl_global_init is not
// thread-safe). Later calls do nothing.
void initHttp();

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
  // are resolved before sending.
  bool pathAsIs = false;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  explicit HttpClient(std::chrono::milliseconds timeout) : HttpClient(withTimeout(timeout)) {}
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request. An Error means no reply head was received (no
  // connection, TLS failure, time limit, too many redirects, bad URL); its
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

// The URL with any password of its user-info replaced by "xxxxx"; other
// URLs are returned unchanged.
std::string redactURL(std::string_view url);

// The proxy URL to use for `url` by the environment's rules, or empty for a
// direct connection. Loopback hosts and "localhost" are never proxied.
std::string proxyForURL(std::string_view url);

}  // namespace tarvok
