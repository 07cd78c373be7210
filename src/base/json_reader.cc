#include "base/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/case_fold.h"
#include "base/text.h"

namespace tarvok {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Deeper nesting than this is refused rather than followed. The parse
// itself keeps its own stack, but the trees it yields are copied and
// written out by code that recurses once per level (nlohmann's copy, the
// loose JSON writer), so the bound keeps those well inside a thread's stack.
// Real replies nest a handful of levels.
constexpr size_t kMaxDepth = 512;

// Reads the first JSON value of a (valid UTF-8) text into a Json tree.
// Our own parser rather than nlohmann's, because our reading rules differ
// from it where real replies can reach:
//  - a lone surrogate escape (\ud800) reads as U+FFFD instead of failing;
//  - a number too large for a double still parses (held as infinity), so
//    only a field that wants that number fails, not the whole body;
//  - "-0" stays a negative zero;
//  - a repeated key keeps its last value, placed where it last appeared, so
//    a walk in member order sees the members in the order that decides; or,
//    with `keepRepeatedKeys`, every occurrence as written, for a reader that
//    takes each in turn.
class Parser {
 public:
  explicit Parser(std::string_view text, bool keepNumberText = false, bool keepRepeatedKeys = false)
      : s_(text), keepNumberText_(keepNumberText), keepRepeatedKeys_(keepRepeatedKeys) {}

  Result<Json> parse() {
    std::vector<Frame> stack;
    for (;;) {
      skipSpace();
      if (atEnd()) return eofError();
      Json value;
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (stack.size() + 1 > kMaxDepth) return Error{"JSON aninhado demais"};
        ++pos_;
        skipSpace();
        const bool isObject = c == '{';
        if (!atEnd() && s_[pos_] == (isObject ? '}' : ']')) {
          ++pos_;
          value = isObject ? Json::object() : Json::array();
        } else {
          stack.emplace_back();
          stack.back().isObject = isObject;
          if (isObject) {
            if (auto err = readKey(stack.back().key)) return std::move(*err);
          }
          continue;  // parse the first element
        }
      } else if (auto err = readScalar(value)) {
        return std::move(*err);
      }

      // A value is complete: hand it to its container, closing every
      // container that ends right after it.
      for (;;) {
        if (stack.empty()) return Result<Json>(std::move(value));
        Frame& f = stack.back();
        if (f.isObject) {
          f.members.emplace_back(std::move(f.key), std::move(value));
          f.key.clear();
        } else {
          f.elements.push_back(std::move(value));
        }
        skipSpace();
        if (atEnd()) return eofError();
        const char next = s_[pos_];
        if (next == ',') {
          ++pos_;
          if (f.isObject) {
            if (auto err = readKey(f.key)) return std::move(*err);
          }
          break;  // parse the next element
        }
        if (next == (f.isObject ? '}' : ']')) {
          ++pos_;
          value =
              f.isObject ? buildObject(f.members, keepRepeatedKeys_) : Json(std::move(f.elements));
          stack.pop_back();
          continue;
        }
        return unexpected(f.isObject ? "depois de um membro de objeto"
                                     : "depois de um elemento de lista");
      }
    }
  }

  // After parse(): fails unless only white space follows the value.
  std::optional<Error> expectEnd() {
    skipSpace();
    if (atEnd()) return std::nullopt;
    return unexpected("depois do valor JSON");
  }

 private:
  struct Frame {
    bool isObject = false;
    std::string key;  // key of the member being read
    std::vector<std::pair<std::string, Json>> members;
    Json::array_t elements;
  };

  // Keeps the last occurrence of each key, or all of them, in text order.
  static Json buildObject(std::vector<std::pair<std::string, Json>>& members, bool keepAll) {
    std::vector<bool> keep(members.size(), true);
    size_t kept = members.size();
    if (members.size() > 1 && !keepAll) {
      std::unordered_set<std::string_view> seen;
      seen.reserve(members.size());
      for (size_t i = members.size(); i-- > 0;) {
        if (!seen.insert(members[i].first).second) {
          keep[i] = false;
          --kept;
        }
      }
    }
    Json obj = Json::object();
    auto& map = obj.get_ref<Json::object_t&>();
    // Appended directly: the map's own insertion would search it linearly
    // for every member, and would not take a key twice.
    map.reserve(kept);
    for (size_t i = 0; i < members.size(); ++i) {
      if (keep[i]) map.emplace_back(std::move(members[i].first), std::move(members[i].second));
    }
    return obj;
  }

  bool atEnd() const { return pos_ >= s_.size(); }

  void skipSpace() {
    while (!atEnd()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  static Error eofError() { return Error{"fim inesperado do JSON"}; }

  Error unexpected(std::string_view where) const {
    if (atEnd()) return eofError();
    std::string msg = "caractere inesperado ";
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c >= 0x20 && c < 0x7F) {
      msg += '\'';
      msg += static_cast<char>(c);
      msg += '\'';
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      msg += "0x";
      msg += kHex[c >> 4];
      msg += kHex[c & 0xF];
    }
    msg += ' ';
    msg += where;
    msg += " (posição " + std::to_string(pos_) + ")";
    return Error{std::move(msg)};
  }

  // Reads `"key"` and the colon after it.
  std::optional<Error> readKey(std::string& key) {
    skipSpace();
    if (atEnd() || s_[pos_] != '"') return unexpected("no lugar de uma chave de objeto");
    if (auto err = readString(key)) return err;
    skipSpace();
    if (atEnd() || s_[pos_] != ':') return unexpected("depois de uma chave de objeto");
    ++pos_;
    return std::nullopt;
  }

  std::optional<Error> readScalar(Json& value) {
    const size_t start = pos_;
    const char c = s_[pos_];
    if (c == '"') {
      std::string text;
      if (auto err = readString(text)) return err;
      value = std::move(text);
      return std::nullopt;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return readNumber(value);
    constexpr std::string_view kWords[] = {"true", "false", "null"};
    for (size_t w = 0; w < 3; ++w) {
      const std::string_view word = kWords[w];
      if (word[0] != c) continue;
      if (s_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        if (w == 2) {
          value = nullptr;
        } else {
          value = w == 0;
        }
        return std::nullopt;
      }
      // A literal cut off by the end of the input is reported as such.
      if (word.starts_with(s_.substr(pos_))) return eofError();
      // Point at the first byte that breaks the literal.
      while (pos_ < s_.size() && s_[pos_] == word[pos_ - start]) ++pos_;
      return unexpected("num literal");
    }
    return unexpected("no início de um valor");
  }

  // Four hex digits at `at`, or -1.
  int32_t hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int32_t v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      const int h = hexDigitValue(s_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  std::optional<Error> readString(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (atEnd()) return eofError();
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return std::nullopt;
      }
      if (c < 0x20) return unexpected("dentro de um texto");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (atEnd()) return eofError();
      const char e = s_[pos_];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          int32_t cp = hex4(pos_ + 1);
          if (cp < 0) {
            // Point at the offending digit, or report the cut-off.
            size_t at = pos_ + 1;
            while (at < s_.size() && at < pos_ + 5 && hexDigitValue(s_[at]) >= 0) ++at;
            pos_ = at;
            return unexpected("numa sequência \\u");
          }
          pos_ += 4;
          if (cp >= 0xD800 && cp < 0xE000) {
            // A surrogate must be a high one followed by an escaped low one;
            // anything else reads as U+FFFD and the next escape stands alone.
            const int32_t low =
                (pos_ + 2 < s_.size() && s_[pos_ + 1] == '\\' && s_[pos_ + 2] == 'u')
                    ? hex4(pos_ + 3)
                    : -1;
            if (cp < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            } else {
              cp = 0xFFFD;
            }
          }
          appendUtf8(out, static_cast<uint32_t>(cp));
          break;
        }
        default:
          return unexpected("numa sequência de escape");
      }
      ++pos_;
    }
  }

  std::optional<Error> readNumber(Json& value) {
    const size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (atEnd()) return eofError();
    const size_t intStart = pos_;
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (isDigit(s_[pos_])) {
      while (!atEnd() && isDigit(s_[pos_])) ++pos_;
    } else {
      return unexpected("num número");
    }
    const std::string_view intPart = s_.substr(intStart, pos_ - intStart);
    std::string_view fracPart;
    bool isFloat = false;
    if (!atEnd() && s_[pos_] == '.') {
      isFloat = true;
      ++pos_;
      const size_t fracStart = pos_;
      while (!atEnd() && isDigit(s_[pos_])) ++pos_;
      if (pos_ == fracStart) return unexpected("depois do ponto decimal");
      fracPart = s_.substr(fracStart, pos_ - fracStart);
    }
    int64_t exp = 0;
    if (!atEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      isFloat = true;
      ++pos_;
      bool expNegative = false;
      if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) {
        expNegative = s_[pos_] == '-';
        ++pos_;
      }
      const size_t expStart = pos_;
      while (!atEnd() && isDigit(s_[pos_])) {
        if (exp < 1'000'000'000) exp = exp * 10 + (s_[pos_] - '0');
        ++pos_;
      }
      if (pos_ == expStart) return unexpected("no expoente de um número");
      if (expNegative) exp = -exp;
    }
    const std::string_view token = s_.substr(start, pos_ - start);
    if (keepNumberText_) {
      value = Json::binary(Json::binary_t::container_type(token.begin(), token.end()),
                           kNumberTextSubtype);
      return std::nullopt;
    }
    const char* first = token.data();
    const char* last = token.data() + token.size();

    if (!isFloat) {
      if (negative) {
        int64_t i = 0;
        if (intPart == "0") {
          value = -0.0;
          return std::nullopt;
        }
        if (std::from_chars(first, last, i).ec == std::errc{}) {
          value = i;
          return std::nullopt;
        }
      } else {
        uint64_t u = 0;
        if (std::from_chars(first, last, u).ec == std::errc{}) {
          value = u;
          return std::nullopt;
        }
      }
    }

    double d = 0;
    const auto res = std::from_chars(first, last, d);
    if (res.ec == std::errc::result_out_of_range) {
      // Decide between overflow and underflow from the decimal exponent of
      // the first significant digit.
      int64_t magnitude = 0;
      const size_t lead = intPart.find_first_not_of('0');
      if (lead != std::string_view::npos) {
        magnitude = static_cast<int64_t>(intPart.size() - lead) - 1 + exp;
      } else {
        const size_t fracLead = fracPart.find_first_not_of('0');
        magnitude =
            -static_cast<int64_t>(fracLead == std::string_view::npos ? 0 : fracLead + 1) + exp;
      }
      d = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
      if (negative) d = -d;
    } else if (res.ec != std::errc{}) {
      return unexpected("num número");
    }
    value = d;
    return std::nullopt;
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool keepNumberText_ = false;
  bool keepRepeatedKeys_ = false;
};

}  // namespace

std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = validUtf8Length(s.substr(i));
    if (len == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

Result<Json> parseFirstJsonValue(std::string_view body) {
  try {
    const std::string text = sanitizeUtf8(body);
    return Parser(text, /*keepNumberText=*/false, /*keepRepeatedKeys=*/true).parse();
  } catch (const std::exception& e) {  // allocation failure is all that can get here
    return Error{std::string("falha ao ler JSON: ") + e.what()};
  }
}

Result<Json> parseJsonValue(std::string_view body, bool keepNumberText) {
  try {
    const std::string text = sanitizeUtf8(body);
    Parser parser(text, keepNumberText);
    Result<Json> value = parser.parse();
    if (!value.ok()) return value;
    if (auto err = parser.expectEnd()) return std::move(*err);
    return value;
  } catch (const std::exception& e) {  // allocation failure is all that can get here
    return Error{std::string("falha ao ler JSON: ") + e.what()};
  }
}

JsonObjectBinder& JsonObjectBinder::text(std::string_view key, std::string* out) {
  fields_.push_back(Field{std::string(key), Kind::Text, out, nullptr});
  return *this;
}

JsonObjectBinder& JsonObjectBinder::boolean(std::string_view key, bool* out) {
  fields_.push_back(Field{std::string(key), Kind::Bool, out, nullptr});
  return *this;
}

JsonObjectBinder& JsonObjectBinder::number(std::string_view key, double* out) {
  fields_.push_back(Field{std::string(key), Kind::Number, out, nullptr});
  return *this;
}

JsonObjectBinder& JsonObjectBinder::textMap(std::string_view key,
                                            std::map<std::string, std::string>* out,
                                            bool* present) {
  fields_.push_back(Field{std::string(key), Kind::TextMap, out, present});
  return *this;
}

const JsonObjectBinder::Field* JsonObjectBinder::find(std::string_view key) const {
  for (const auto& f : fields_) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields_) {
    if (equalCaseFolded(f.key, key)) return &f;
  }
  return nullptr;
}

bool JsonObjectBinder::read(const Json& obj) const {
  if (!obj.is_object()) return false;
  bool ok = true;
  try {
    for (const auto& [key, value] : obj.items()) {
      const Field* f = find(key);
      if (f == nullptr) continue;
      // null leaves scalars as they are; for a map it means "no map".
      if (value.is_null()) {
        if (f->kind == Kind::TextMap) {
          static_cast<std::map<std::string, std::string>*>(f->out)->clear();
          if (f->present != nullptr) *f->present = false;
        }
        continue;
      }
      switch (f->kind) {
        case Kind::Text:
          if (value.is_string()) {
            *static_cast<std::string*>(f->out) = value.get_ref<const std::string&>();
          } else {
            ok = false;
          }
          break;
        case Kind::Bool:
          if (value.is_boolean()) {
            *static_cast<bool*>(f->out) = value.get<bool>();
          } else {
            ok = false;
          }
          break;
        case Kind::Number: {
          // A literal too large for a double is held as infinity: it does
          // not fit the field, like a value of the wrong type.
          const double d = value.is_number() ? value.get<double>() : 0.0;
          if (value.is_number() && std::isfinite(d)) {
            *static_cast<double*>(f->out) = d;
          } else {
            ok = false;
          }
          break;
        }
        case Kind::TextMap: {
          if (!value.is_object()) {
            ok = false;
            break;
          }
          // Members add to what an earlier matching key put there, a later
          // one replacing an earlier one of the same name, as they are read
          // in order. A value that is not text leaves its key with empty
          // text, like null.
          auto& map = *static_cast<std::map<std::string, std::string>*>(f->out);
          for (const auto& [mk, mv] : value.items()) {
            if (mv.is_string()) {
              map[mk] = mv.get_ref<const std::string&>();
            } else {
              if (!mv.is_null()) ok = false;
              map[mk].clear();
            }
          }
          if (f->present != nullptr) *f->present = true;
          break;
        }
      }
    }
  } catch (const std::exception&) {
    return false;
  }
  return ok;
}

}  // namespace tarvok
