/*
 * Reads JSON with number text preserved and writes it back compactly. The parse hands numbers over
 * as binary values marked by their own subtype; the writer recognises that mark and copies the
 * bytes out unquoted, so 1.50 stays 1.50 instead of becoming 1.5. Numbers set later as ordinary
 * JSON numbers take the typed cases. Arrays and objects recurse, every level appending to the same
 * string.
 */
#include "base/loose_json.h"

#include <algorithm>
#include <vector>

#include "base/json_writer.h"

namespace tarvok {
Result<Json> parseLooseJson(std::string_view body) {
  return parseJsonValue(body, /*keepNumberText=*/true);
}

bool isLooseNumber(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kNumberTextSubtype;
}

std::string_view looseNumberText(const Json& value) {
  if (!isLooseNumber(value)) return {};
  const auto& bytes = value.get_binary();
  // The view points into the bytes held by `value`, so it must not outlive that value or a change
  // to it.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void appendLooseJson(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::binary:
      if (isLooseNumber(value)) {
        out += looseNumberText(value);
      } else {
        out += "null";  // never read, never set
      }
      return;
    case Json::value_t::number_float:
      appendJsonDouble(out, value.get<double>());
      return;
    case Json::value_t::number_integer:
      appendJsonInteger(out, value.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      // Kept apart from the signed case because a value above 9223372036854775807 does not fit
      // int64_t.
      appendJsonInteger(out, value.get<uint64_t>());
      return;
    case Json::value_t::string:
      appendJsonString(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        appendLooseJson(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // std::string's ordering compares bytes as unsigned values.
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        members.emplace_back(&it.key(), &it.value());
      }
      // Sorting pointers leaves `value` untouched and copies no key or member. {"b":1,"B":2} comes
      // out as {"B":2,"b":1}, since 0x42 is below 0x62.
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, *key);
        out += ':';
        appendLooseJson(out, *member);
      }
      out += '}';
      return;
    }
    default:
      // null, and kinds a parse never yields (discarded).
      out += "null";
      return;
  }
}

std::string writeLooseJson(const Json& value) {
  std::string out;
  appendLooseJson(out, value);
  return out;
}

}  // namespace tarvok
