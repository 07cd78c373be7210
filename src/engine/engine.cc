#include "engine/engine.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/http_client.h"
#include "base/json_stream.h"
#include "base/text.h"

namespace tarvok {
namespace {

constexpr std::string_view kDefaultSocket = "/var/run/docker.sock";
constexpr std::string_view kUnixScheme = "unix://";

// "POST" -> "Post": how the HTTP client names a method in its errors.
std::string methodTitle(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

}  // namespace

std::string engineSocketFor(const char* dockerHost) {
  if (dockerHost != nullptr) {
    const std::string_view v(dockerHost);
    if (v.size() > kUnixScheme.size() && v.substr(0, kUnixScheme.size()) == kUnixScheme) {
      return std::string(v.substr(kUnixScheme.size()));
    }
  }
  return std::string(kDefaultSocket);
}

EngineClient EngineClient::fromEnvironment(EngineLimits limits) {
  return EngineClient(engineSocketFor(std::getenv("DOCKER_HOST")), limits);
}

EngineClient::EngineClient(std::string socketPath, EngineLimits limits)
    : socketPath_(std::move(socketPath)), limits_(limits) {}

Result<EngineReply> EngineClient::reply(std::string_view method, std::string_view path,
                                        std::optional<std::string> body) const {
  EngineRequest request;
  request.body = std::move(body);
  return reply(method, path, std::move(request));
}

Result<EngineReply> EngineClient::reply(std::string_view method, std::string_view path,
                                        EngineRequest engineRequest) const {
  std::chrono::milliseconds timeout = method == "GET" ? limits_.read : limits_.action;
  if (engineRequest.timeout && *engineRequest.timeout < timeout) {
    // At least a millisecond: zero would mean no limit at all.
    timeout = std::max(*engineRequest.timeout, std::chrono::milliseconds(1));
  }
  HttpClientOptions options = oneShotClientOptions(timeout, PeerPlace::ThisHost);
  options.unixSocketPath = socketPath_;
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
  // A body that broke off is worded like any other failure of the request:
  // method, URL, cause.
  if (reply->bodyError) {
    return Error{fmt::format("{} \"{}\": {}", methodTitle(method), request.url, *reply->bodyError)};
  }
  EngineReply out;
  out.status = reply->status;
  out.body = std::move(reply->body);
  return out;
}

Result<std::string> EngineClient::body(std::string_view method, std::string_view path,
                                       std::optional<std::string> requestBody) const {
  auto got = reply(method, path, std::move(requestBody));
  if (!got) return got.error();
  return std::move(got->body);
}

namespace {

// Gathers the members of each listing element that the agent reads; every
// other member, and every element of "Names" after the first, is skipped.
class ListingHandler final : public JsonStreamHandler {
 public:
  std::vector<ListedContainer> elements;
  std::function<void(ListedContainer&&)> each;  // else gathered in `elements`

  Take onValue(JsonKind kind) override {
    switch (level_) {
      case Level::Top:
        if (kind != JsonKind::Array) return Take::Stop;  // JSON null too
        level_ = Level::List;
        return Take::Read;
      case Level::List:
        if (kind != JsonKind::Object) return Take::Stop;
        for (Slot& s : exact_) s = Slot{};
        for (Slot& s : folded_) s = Slot{};
        level_ = Level::Element;
        return Take::Read;
      case Level::Element: {
        if (member_ == nullptr) return Take::Skip;
        *member_ = Slot{};
        member_->present = true;
        member_->kind = kind;
        const bool names = member_ == &exact_[kNames] || member_ == &folded_[kNames];
        if (names) {
          if (kind != JsonKind::Array) return Take::Skip;
          level_ = Level::Names;
          return Take::Read;
        }
        return kind == JsonKind::String ? Take::Read : Take::Skip;
      }
      case Level::Names:
        if (member_->elements++ > 0) return Take::Skip;
        member_->firstIsText = kind == JsonKind::String;
        return member_->firstIsText ? Take::Read : Take::Skip;
    }
    return Take::Stop;
  }

  bool onKey(std::optional<std::string_view> key) override {
    member_ = nullptr;
    if (!key) return true;
    for (size_t i = 0; i < kMembers.size(); ++i) {
      if (*key == kMembers[i]) {
        member_ = &exact_[i];
        return true;
      }
    }
    for (size_t i = 0; i < kMembers.size(); ++i) {
      if (equalFoldASCII(*key, kMembers[i])) {
        member_ = &folded_[i];
        return true;
      }
    }
    return true;
  }

  bool onString(std::string_view text) override {
    member_->text.assign(text);
    return true;
  }

  bool onEnd() override {
    switch (level_) {
      case Level::Names:
        level_ = Level::Element;
        return true;
      case Level::Element:
        if (each) {
          each(element());
        } else {
          elements.push_back(element());
        }
        member_ = nullptr;
        level_ = Level::List;
        return true;
      default:
        level_ = Level::Top;
        return true;
    }
  }

 private:
  enum class Level { Top, List, Element, Names };
  static constexpr std::array<std::string_view, 4> kMembers = {"State", "Status", "Id", "Names"};
  static constexpr size_t kState = 0, kStatus = 1, kId = 2, kNames = 3;

  // The last value of one member in an element: its kind, its text, and for
  // "Names" its element count and whether the first one was text (the text
  // is then that first one).
  struct Slot {
    bool present = false;
    JsonKind kind = JsonKind::Null;
    std::string text;
    size_t elements = 0;
    bool firstIsText = false;
  };

  const Slot& chosen(size_t i) const { return exact_[i].present ? exact_[i] : folded_[i]; }

  std::string textOf(size_t i) const {
    const Slot& s = chosen(i);
    return s.present && s.kind == JsonKind::String ? s.text : std::string();
  }

  ListedContainer element() const {
    ListedContainer c;
    c.State = textOf(kState);
    c.Status = textOf(kStatus);
    c.Id = textOf(kId);
    const Slot& names = chosen(kNames);
    if (names.present && names.kind == JsonKind::Array && names.elements > 0) {
      c.HasNames = true;
      if (names.firstIsText) c.FirstName = names.text;
    }
    return c;
  }

  Level level_ = Level::Top;
  // Exact keys and keys equal but for case are kept apart, so that an exact
  // one wins wherever it stands.
  std::array<Slot, 4> exact_, folded_;
  Slot* member_ = nullptr;  // where the current member's value goes, if anywhere
};

}  // namespace

struct ContainerListReader::Impl {
  explicit Impl(size_t limit) : limit(limit) {}
  size_t limit;
  size_t taken = 0;
  bool tooLarge = false;
  ListingHandler handler;
  JsonStream stream{handler};
};

ContainerListReader::ContainerListReader(size_t limit) : impl_(std::make_unique<Impl>(limit)) {}
ContainerListReader::ContainerListReader(std::function<void(ListedContainer&&)> each, size_t limit)
    : ContainerListReader(limit) {
  impl_->handler.each = std::move(each);
}
ContainerListReader::~ContainerListReader() = default;

bool ContainerListReader::feed(std::string_view piece) {
  if (impl_->tooLarge) return false;
  if (piece.size() > impl_->limit - impl_->taken) {
    impl_->tooLarge = true;
    return false;
  }
  impl_->taken += piece.size();
  return impl_->stream.feed(piece);
}

std::optional<std::vector<ListedContainer>> ContainerListReader::finish() {
  if (impl_->tooLarge || !impl_->stream.finish()) return std::nullopt;
  return std::move(impl_->handler.elements);
}

namespace {

// Reads the listing into `reader` as it arrives: it can be tens of megabytes
// (a tenant's huge label), of which a few members per container are wanted.
bool readContainerListing(const EngineClient& engine, ContainerListReader& reader) {
  EngineRequest request;
  request.bodyLimit = kContainerListLimit;
  request.bodySink = [&reader](long /*status*/, std::string_view piece) {
    return reader.feed(piece);
  };
  return static_cast<bool>(
      engine.reply("GET", "/containers/json?all=true&size=false", std::move(request)));
}

}  // namespace

std::optional<std::vector<ListedContainer>> EngineClient::listContainers() const {
  ContainerListReader reader;
  if (!readContainerListing(*this, reader)) return std::nullopt;
  return reader.finish();
}

bool EngineClient::forEachContainer(const std::function<void(ListedContainer&&)>& each) const {
  ContainerListReader reader(each);
  return readContainerListing(*this, reader) && reader.finish().has_value();
}

ListingOutcome forEachUnhealthyContainer(const EngineClient& engine,
                                         const std::function<void(ListedContainer&&)>& each) {
  ContainerListReader reader(each);
  bool refused = false;
  EngineRequest request;
  request.bodyLimit = kContainerListLimit;
  request.bodySink = [&](long status, std::string_view piece) {
    // An error object (an engine without the filter) is not read at all.
    refused = status >= 400 || !reader.feed(piece);
    return !refused;
  };
  // filters={"health":["unhealthy"]}; running containers only, the only ones
  // a health check can fail.
  auto got =
      engine.reply("GET", "/containers/json?filters=%7B%22health%22%3A%5B%22unhealthy%22%5D%7D",
                   std::move(request));
  if (refused) return ListingOutcome::Refused;
  if (!got) return ListingOutcome::Failed;
  if (got->status >= 400 || !reader.finish()) return ListingOutcome::Refused;
  return ListingOutcome::Complete;
}

std::optional<std::vector<ListedContainer>> containerListFromReply(std::string_view body) {
  ContainerListReader reader;
  if (!reader.feed(body)) return std::nullopt;
  return reader.finish();
}

EngineIdentity engineIdentityFromVersion(std::string_view body) {
  EngineIdentity out;
  auto parsed = parseJsonValue(body);
  if (!parsed || !parsed->is_object()) return out;
  const auto textOf = [](const Json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto components = parsed->find("Components");
      components != parsed->end() && components->is_array()) {
    for (const Json& c : *components) {
      if (!c.is_object()) continue;
      if (auto name = textOf(c, "Name"); name && equalFoldASCII(*name, "Podman Engine")) {
        out.podman = true;
        out.version = textOf(c, "Version").value_or("");
        break;
      }
    }
  }
  if (out.version.empty()) out.version = textOf(*parsed, "Version").value_or("");
  return out;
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
