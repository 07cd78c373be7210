#pragma once
// The agent's only road to the local container engine: one HTTP/1.1 request
// over the engine's Unix socket, on a fresh connection, never proxied. The
// reply's status is not looked at: an engine error object is an ordinary
// result.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/result.h"

namespace tarvok {

// The most a container listing may hold: thousands of containers, or one
// with a huge label. Past it there is no listing.
inline constexpr size_t kContainerListLimit = 64 * 1024 * 1024;

// What the agent reads of one element of the engine's container listing.
// Each member is taken by its exact key, else by a key equal to it but for
// ASCII case (the last such member wins); all other members are skipped
// unread.
struct ListedContainer {
  std::string State;   // "State" when it is text, else empty
  std::string Status;  // "Status" when it is text, else empty
  std::string Id;      // "Id" when it is text, else empty
  // "Names" is an array with at least one element...
  bool HasNames = false;
  // ...and this is its first one, when that is text.
  std::optional<std::string> FirstName;
  bool operator==(const ListedContainer&) const = default;
};

// Reads a listing reply as it arrives. The reply must be one JSON array of
// objects, with nothing after it but white space; anything else, or more
// than `limit` bytes, gives no listing. Only one element's members are held
// at a time while reading, besides the elements already read.
class ContainerListReader {
 public:
  explicit ContainerListReader(size_t limit = kContainerListLimit);
  // Hands each element to `each` as soon as it is read, before the reply is
  // known to be a listing, instead of gathering them: finish() then gives an
  // empty list when it is one.
  explicit ContainerListReader(std::function<void(ListedContainer&&)> each,
                               size_t limit = kContainerListLimit);
  ~ContainerListReader();
  ContainerListReader(const ContainerListReader&) = delete;
  ContainerListReader& operator=(const ContainerListReader&) = delete;

  // The next piece of the reply; false once it cannot be a listing.
  bool feed(std::string_view piece);
  // The reply has ended: its elements, in order, or no listing.
  std::optional<std::vector<ListedContainer>> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Time limits for one engine request. Reads (GET) are short; actions (POST,
// DELETE) must leave room for a stop within the engine's grace period and a
// start after it.
struct EngineLimits {
  std::chrono::milliseconds read{std::chrono::seconds(15)};
  std::chrono::milliseconds action{std::chrono::seconds(75)};
};

// The most one engine reply may hold (a listing of thousands of containers,
// a large log).
inline constexpr size_t kEngineReplyLimit = 64 * 1024 * 1024;

// One engine reply: its HTTP status and whole body.
struct EngineReply {
  long status = 0;
  std::string body;
};

// What an engine request may carry beyond its method and path.
struct EngineRequest {
  std::optional<std::string> body;
  // The most the reply body may hold; past it the request fails.
  size_t bodyLimit = kEngineReplyLimit;
  // When set, the reply body goes here in pieces (the reply's body stays
  // empty); returning false stops the transfer, which then fails.
  std::function<bool(long status, std::string_view piece)> bodySink;
  // A shorter time limit than the method's own (a caller's deadline).
  std::optional<std::chrono::milliseconds> timeout;
};

// The engine socket that a DOCKER_HOST value names, as the engine's own tools
// read it: the path of "unix://<path>"; unset (null), or any other form,
// means "/var/run/docker.sock".
std::string engineSocketFor(const char* dockerHost);

// The way to one container engine: its socket and the time limits of each
// request. A value, cheap to copy; its owner makes it once and hands it to
// whoever talks to the engine.
class EngineClient {
 public:
  // The engine of this host: the socket DOCKER_HOST names, read now.
  static EngineClient fromEnvironment(EngineLimits limits = {});
  explicit EngineClient(std::string socketPath, EngineLimits limits = {});

  const std::string& socketPath() const { return socketPath_; }
  const EngineLimits& limits() const { return limits_; }

  // Sends `method` to "http://localhost<path>" over the socket and returns
  // the whole reply body, whatever its status, or the transport's error
  // (also when the body broke off). Content-Type "application/json" is sent
  // only with a body.
  Result<std::string> body(std::string_view method, std::string_view path,
                           std::optional<std::string> requestBody = std::nullopt) const;

  // The same request, for callers that must tell an engine refusal (status
  // 400 and up) from success: the reply's status and whole body.
  Result<EngineReply> reply(std::string_view method, std::string_view path,
                            std::optional<std::string> body = std::nullopt) const;
  Result<EngineReply> reply(std::string_view method, std::string_view path,
                            EngineRequest request) const;

  // All containers, running or not, as the engine lists them; no list when
  // the request fails or the reply is not one JSON array of objects (JSON
  // null, or data after the array, too), or is larger than
  // kContainerListLimit.
  std::optional<std::vector<ListedContainer>> listContainers() const;
  // The same listing, each element handed to `each` as it is read, so that
  // only one is held at a time. True when the listing was complete; until
  // then what was handed over may belong to no listing at all.
  bool forEachContainer(const std::function<void(ListedContainer&&)>& each) const;

 private:
  std::string socketPath_;
  EngineLimits limits_;
};

// How a listing that the engine may refuse came out.
enum class ListingOutcome {
  Complete,  // every element was handed over
  Refused,   // the engine answered, but not with a listing (an error status: a filter it lacks)
  Failed,    // no reply, or the reply broke off
};

// The running containers whose health check fails, as the engine filters its
// own listing (health=unhealthy), each handed to `each` as it is read; for
// engines whose listing does not tell a failing check in "Status". Until the
// outcome is Complete, what was handed over may belong to no listing at all.
ListingOutcome forEachUnhealthyContainer(const EngineClient& engine,
                                         const std::function<void(ListedContainer&&)>& each);

// The reading of listContainers() over a whole list reply body (the request
// left out).
std::optional<std::vector<ListedContainer>> containerListFromReply(std::string_view body);

// Which engine answers on the socket, as its version reply ("GET /version")
// names it. Hosts run either engine behind the same API; where they differ
// (a route one of them lacks), the caller asks.
struct EngineIdentity {
  // A component named "Podman Engine" (any case).
  bool podman = false;
  // That component's "Version", else the reply's own "Version"; empty when
  // neither is text.
  std::string version;
  bool operator==(const EngineIdentity&) const = default;
};
// The identity a version reply body gives; a body that is not a JSON object
// gives the default (not Podman, no version).
EngineIdentity engineIdentityFromVersion(std::string_view body);

// A container name or ID from a command, percent-encoded so that it stays one
// path segment (or one query value); engine-made names come out unchanged.
std::string escapeContainerRef(std::string_view ref);

}  // namespace tarvok
