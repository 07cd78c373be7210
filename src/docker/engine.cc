#include "docker/engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "base/http_client.h"

namespace tarvok {
namespace {

constexpr std::string_view kDefaultSocket = "/var/run/docker.sock";
constexpr std::string_view kUnixScheme = "unix://";

std::atomic<int64_t> readLimitMs{EngineLimits{}.read.count()};
std::atomic<int64_t> actionLimitMs{EngineLimits{}.action.count()};

}  // namespace

std::string dockerSocketPath() {
  const char* host = std::getenv("DOCKER_HOST");
  if (host != nullptr) {
    const std::string_view v(host);
    if (v.size() > kUnixScheme.size() && v.substr(0, kUnixScheme.size()) == kUnixScheme) {
      return std::string(v.substr(kUnixScheme.size()));
    }
  }
  return std::string(kDefaultSocket);
}

EngineLimits engineLimits() {
  EngineLimits l;
  l.read = std::chrono::milliseconds(readLimitMs.load());
  l.action = std::chrono::milliseconds(actionLimitMs.load());
  return l;
}

void setEngineLimits(EngineLimits limits) {
  readLimitMs.store(limits.read.count());
  actionLimitMs.store(limits.action.count());
}

Result<EngineReply> dockerSocketRequest(std::string_view method, std::string_view path,
                                        std::optional<std::string> body) {
  EngineRequest request;
  request.body = std::move(body);
  return dockerSocketRequest(method, path, std::move(request));
}

Result<EngineReply> dockerSocketRequest(std::string_view method, std::string_view path,
                                        EngineRequest engineRequest) {
  const EngineLimits limits = engineLimits();
  HttpClientOptions options;
  options.timeout = method == "GET" ? limits.read : limits.action;
  if (engineRequest.timeout && *engineRequest.timeout < options.timeout) {
    // At least a millisecond: zero would mean no limit at all.
    options.timeout = std::max(*engineRequest.timeout, std::chrono::milliseconds(1));
  }
  options.unixSocketPath = dockerSocketPath();
  options.noProxy = true;
  options.keepAlive = false;
  // The engine never redirects a well-formed request; it answers a path with
  // dot segments ("/containers/..%2Fimages/...") with a redirect to the
  // cleaned path. Following it would let a command's target reach another
  // endpoint, so the redirect itself is the reply.
  options.followRedirects = false;
  HttpClient client(options);

  HttpRequest request;
  request.method = std::string(method);
  request.url = "http://localhost" + std::string(path);
  request.body = std::move(engineRequest.body);
  request.bodyLimit = engineRequest.bodyLimit;
  request.bodySink = std::move(engineRequest.bodySink);
  auto reply = client.send(request);
  if (!reply) return reply.error();
  if (reply->bodyError) return Error{*reply->bodyError};
  EngineReply out;
  out.status = reply->status;
  out.body = std::move(reply->body);
  return out;
}

Result<std::string> dockerSocketHTTP(std::string_view method, std::string_view path,
                                     std::optional<std::string> body) {
  auto reply = dockerSocketRequest(method, path, std::move(body));
  if (!reply) return reply.error();
  return std::move(reply->body);
}

std::optional<std::vector<Json>> listDockerContainers() {
  auto body = dockerSocketHTTP("GET", "/containers/json?all=true&size=false");
  if (!body) return std::nullopt;
  return containerListFromReply(*body);
}

std::optional<std::vector<Json>> containerListFromReply(std::string_view body) {
  auto parsed = parseJsonValue(body);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<Json> list;
  list.reserve(parsed->size());
  for (auto& element : *parsed) {
    if (!element.is_object()) return std::nullopt;
    list.push_back(std::move(element));
  }
  return list;
}

std::string escapeContainerRef(std::string_view ref) {
  // Everything but the unreserved characters is encoded, which suits both a
  // path segment and a query value. A whole "." or ".." would be taken as a
  // dot segment and folded away by URL normalisation, so its dots are
  // encoded too.
  if (ref == "." || ref == "..") return ref.size() == 1 ? "%2E" : "%2E%2E";
  // curl reads a length of 0 as "up to the NUL", which a view need not have.
  if (ref.empty()) return std::string();
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, ref.data(), static_cast<int>(ref.size())), &curl_free);
  return escaped ? std::string(escaped.get()) : std::string();
}

}  // namespace tarvok
