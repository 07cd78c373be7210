#include "base/loose_json.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/json_writer.h"

namespace tarvok {
namespace {

void holdNumbersAsDoubles(Json& value) {
  if (value.is_number_integer()) {
    // Unsigned and signed alike; the conversion rounds to the nearest
    // double, as reading the digits as a double would.
    value = value.is_number_unsigned() ? static_cast<double>(value.get<uint64_t>())
                                       : static_cast<double>(value.get<int64_t>());
  } else if (value.is_structured()) {
    for (auto& element : value) holdNumbersAsDoubles(element);
  }
}

template <typename Int>
void appendInteger(std::string& out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

Result<Json> parseLooseJson(std::string_view body) {
  auto parsed = parseJsonValue(body);
  if (parsed) holdNumbersAsDoubles(*parsed);
  return parsed;
}

void appendLooseJson(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_float:
      appendJsonDouble(out, value.get<double>());
      return;
    case Json::value_t::number_integer:
      appendInteger(out, value.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      appendInteger(out, value.get<uint64_t>());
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
      // null, and kinds a parse never yields (binary, discarded).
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
