#include "commands/caddy_relay.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/result.h"
#include "probes/caddy_admin.h"

namespace tarvok {
namespace {

// Bounds how long the main loop can wait on the web server, whole exchange.
constexpr std::chrono::milliseconds kCaddyTimeout{5000};

// The most a relayed reply may hold: a whole configuration with room to spare.
constexpr size_t kCaddyReplyLimit = 16 * 1024 * 1024;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// A token character of an HTTP method: letters, digits and !#$%&'*+-.^_`|~.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The text in double quotes, with quotes, backslashes and control bytes
// escaped, so that an error message shows exactly what came in.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (isControl(c)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

Status checkMethod(std::string_view method) {
  for (char c : method) {
    if (!isTokenChar(c)) return Error{fmt::format("invalid method {}", quoted(method))};
  }
  return {};
}

// The admin URL for `path` (path and optional query). Spaces and non-ASCII
// bytes are percent-encoded; "." and ".." segments are kept as given, since
// the relay does not interpret the path.
Result<std::string> adminURL(std::string_view caddyURL, std::string_view path) {
  if (path.empty()) path = "/";
  if (path.front() != '/') {
    return Error{fmt::format("path {} does not begin with \"/\"", quoted(path))};
  }
  const std::string text = std::string(caddyURL).append(path);
  const auto fail = [&text](std::string_view reason) {
    return Error{fmt::format("parse {}: {}", quoted(text), reason)};
  };
  for (char c : path) {
    if (isControl(c)) return fail("invalid control character in URL");
  }
  for (size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 1)) {
    if (i + 2 >= path.size() || !isHexDigit(path[i + 1]) || !isHexDigit(path[i + 2])) {
      return fail(fmt::format("invalid URL escape {}", quoted(path.substr(i, 3))));
    }
  }

  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return fail("out of memory");
  CURLUcode rc =
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE | CURLU_PATH_AS_IS);
  char* out = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(url.get(), CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  std::string result(out);
  curl_free(out);
  return result;
}

// The request target that `url` sends: its path and query as the transfer
// reads them (paths as is), without the fragment, which never goes out.
std::optional<std::string> sentTarget(const std::string& url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto part = [&u](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
  };
  std::optional<std::string> target = part(CURLUPART_PATH);
  if (!target) return std::nullopt;
  if (const auto query = part(CURLUPART_QUERY)) *target += "?" + *query;
  return target;
}

// Under a path policy the request must send a target the policy allows
// (what was checked before is what goes out), and a redirect is followed
// only to an allowed target of the same admin API. False when the request
// must not be sent. Without a policy nothing changes.
bool holdToPathPolicy(HttpRequest& request, const CommandPolicy& policy) {
  if (!policy.caddyPaths) return true;
  const auto target = sentTarget(request.url);
  if (!target || !policy.allowsCaddyPath(*target)) return false;
  request.redirectCheck = [policy, origin = request.url](const std::string& next) -> Status {
    const auto nextTarget = sentTarget(next);
    if (!sameOrigin(next, origin) || !nextTarget || !policy.allowsCaddyPath(*nextTarget)) {
      return Error{"redirecionamento para fora de AGENT_CADDY_PATHS recusado"};
    }
    return {};
  };
  return true;
}

}  // namespace

void caddyAPIRequestAction(const CommandRequest& cmd, CommandResponse& out,
                           const CommandPolicy& policy) {
  const std::string method = cmd.arg("method");
  const std::string path = cmd.arg("path");
  const std::string body = cmd.arg("body");

  Result<CaddyAdminAddress> admin = caddyAdminAddress();
  if (!admin) {
    out.Success = false;
    out.Error = fmt::format("Erro ao chamar API do Caddy: {}", admin.error().message);
    return;
  }

  HttpRequest request;
  request.method = method.empty() ? "GET" : method;
  Status methodOK = checkMethod(request.method);
  Result<std::string> url = adminURL(admin->baseURL, path);
  if (!methodOK || !url) {
    out.Success = false;
    out.Error = fmt::format("Erro ao criar request do Caddy: {}",
                            !methodOK ? methodOK.error().message : url.error().message);
    return;
  }
  request.url = std::move(url.value());
  if (!holdToPathPolicy(request, policy)) {
    out.Success = false;
    out.Error = fmt::format("Caminho '{}' não permitido neste host", path);
    return;
  }
  request.bodyLimit = kCaddyReplyLimit;
  if (!body.empty()) {
    request.body = body;
    request.contentType = "application/json";
  }

  // Only a server run by root or the web server's own user gets the
  // request: checked on the very connection it would go over.
  HttpClientOptions options = caddyAdminClientOptions(kCaddyTimeout, *admin, caddyAdminOwners());
  options.pathAsIs = true;
  HttpClient client(options);
  Result<HttpResponse> reply = client.send(request);
  if (!reply) {
    out.Success = false;
    out.Error = fmt::format("Erro ao chamar API do Caddy: {}", reply.error().message);
    return;
  }
  // A body cut short (the time limit struck while reading it) still counts:
  // whatever arrived is the reply.
  if (reply->status < 400) {
    out.Output = std::move(reply->body);
    return;
  }
  out.Success = false;
  out.Error = fmt::format("Caddy respondeu com erro ({}): {}", reply->status, reply->body);
}

}  // namespace tarvok
