#include "base/loose_json.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <vector>

#include "base/json_writer.h"

namespace tarvok {
namespace {

// The binary subtype that marks a loose number ('n').
constexpr Json::binary_t::subtype_type kNumberSubtype = 0x6e;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether the first byte after JSON white space from `pos` is ':'.
bool colonFollows(std::string_view s, size_t pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) {
    ++pos;
  }
  return pos < s.size() && s[pos] == ':';
}

// The length of the number at the start of `s` as JSON's grammar (and the
// reader) takes it, or 0 when it is not one.
size_t numberLength(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return 0;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && isDigit(s[i])) ++i;
  } else {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    const size_t digits = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == digits) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t digits = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == digits) return 0;
  }
  return i;
}

// The reader holds numbers as int64, uint64 or double; to keep their text,
// the text is first rewritten so that every number is a string "n<number>"
// and every other string value "s<text>" (keys, followed by ':', stay as
// they are), read by the reader itself, and the marks are then taken off
// the tree. Both texts are valid or not alike: a string is allowed wherever
// a number is, and a number that cannot be one (a bad token, or one followed
// by ':') ends the rewriting, leaving the rest as it stands for the reader
// to refuse. Only ASCII is added, next to quotes, so UTF-8 repair is alike.
std::string markValues(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 8);
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, text.size());  // past the closing quote
      out += '"';
      if (!colonFollows(text, end)) out += 's';
      out.append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '-' || isDigit(c)) {
      const size_t len = numberLength(text.substr(i));
      if (len == 0 || colonFollows(text, i + len)) {
        out.append(text.substr(i));
        break;
      }
      out += "\"n";
      out.append(text.substr(i, len));
      out += '"';
      i += len;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

void unmarkValues(Json& value) {
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    if (s.starts_with('n')) {
      value = Json::binary(Json::binary_t::container_type(s.begin() + 1, s.end()), kNumberSubtype);
    } else {
      s.erase(0, 1);
    }
  } else if (value.is_structured()) {
    for (auto& element : value) unmarkValues(element);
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
  try {
    auto parsed = parseJsonValue(markValues(body));
    if (!parsed) {
      // The reader's own message, positions in the text as received.
      auto plain = parseJsonValue(body);
      return plain ? parsed.error() : plain.error();
    }
    unmarkValues(*parsed);
    return parsed;
  } catch (const std::exception& e) {  // allocation failure is all that can get here
    return Error{std::string("falha ao ler JSON: ") + e.what()};
  }
}

bool isLooseNumber(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kNumberSubtype;
}

std::string_view looseNumberText(const Json& value) {
  if (!isLooseNumber(value)) return {};
  const auto& bytes = value.get_binary();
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
