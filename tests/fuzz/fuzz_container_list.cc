// The container listing read as a stream, against the whole-body reading of
// the same reply: both agree on whether it is a listing and, element by
// element, on the members the agent takes; the count agrees with the array's
// size; and the cut into pieces changes nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/text.h"
#include "engine/engine.h"
#include "fuzz_check.h"
#include "probes/metrics.h"

using namespace tarvok;

namespace {

// A member by its exact key, else the last one whose key differs only in
// ASCII case.
const Json* member(const Json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  const Json* found = nullptr;
  for (const auto& [k, v] : obj.items()) {
    if (equalFoldASCII(k, key)) found = &v;
  }
  return found;
}

std::string textOf(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::vector<ListedContainer>> fromTree(const Json& tree) {
  if (!tree.is_array()) return std::nullopt;
  std::vector<ListedContainer> out;
  for (const Json& e : tree) {
    if (!e.is_object()) return std::nullopt;
    ListedContainer c;
    c.State = textOf(e, "State");
    c.Status = textOf(e, "Status");
    c.Id = textOf(e, "Id");
    const Json* names = member(e, "Names");
    if (names != nullptr && names->is_array() && !names->empty()) {
      c.HasNames = true;
      if (names->front().is_string()) c.FirstName = names->front().get<std::string>();
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const Result<Json> tree = parseJsonValue(body);
  const std::optional<std::vector<ListedContainer>> want =
      tree ? fromTree(*tree) : std::optional<std::vector<ListedContainer>>();
  const auto whole = containerListFromReply(body);
  FUZZ_CHECK(whole == want);
  FUZZ_CHECK(countContainersInReply(body) ==
             (tree && tree->is_array() ? static_cast<int64_t>(tree->size()) : 0));

  // Pieces of sizes taken from the input itself, from 1 to 16 bytes.
  ContainerListReader reader;
  size_t at = 0;
  for (size_t i = 0; at < body.size(); ++i) {
    const size_t n = 1 + static_cast<unsigned char>(body[i % body.size()]) % 16;
    if (!reader.feed(body.substr(at, n))) break;
    at += n;
  }
  FUZZ_CHECK(reader.finish() == want);
  return 0;
}
