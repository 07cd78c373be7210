#pragma once
// Reading JSON replies by the agent's rules: a body is one value (of the
// control plane's replies, only the first value counts); keys match exactly,
// else without regard to case (Unicode simple case folding); unknown keys are
// ignored; null leaves a member empty; a value of the wrong type is skipped,
// the rest is still read, and the read reports failure. A repeated key is
// read each time it comes, in order.

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarvok {

// Objects keep their members in the order of the text, so that a later
// member that matches the same field wins, as it appears.
using Json = nlohmann::ordered_json;

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string sanitizeUtf8(std::string_view s);

// Parses the first JSON value of `body` (after sanitising UTF-8); whatever
// follows it is ignored. Fails on an empty body, one that does not start
// with a complete JSON value, or one nested more than 512 levels deep.
// Objects keep every member as written, a repeated key each time it comes,
// so that JsonObjectBinder reads each occurrence (find() on such an object
// gives the first).
Result<Json> parseFirstJsonValue(std::string_view body);

// As parseFirstJsonValue, but the body must be that one value: anything after
// it other than JSON white space (space, \t, \n, \r) fails the parse. A
// repeated key keeps only its last value, placed where it last appeared.
// With `keepNumberText`, every number is held as its text exactly as written,
// in a binary value of subtype kNumberTextSubtype, instead of as a number.
Result<Json> parseJsonValue(std::string_view body, bool keepNumberText = false);
inline constexpr Json::binary_t::subtype_type kNumberTextSubtype = 0x6e;

// Binds the members of a JSON object to fields. Each field is registered with
// its key and a reader; `read` walks the object's members in order, matching
// each key exactly first, else by Unicode simple case folding ("ſtatus" is
// "status"), and reads every member it matches, so a later one wins over an
// earlier one. Returns false when `obj` is not an object or any matched value
// had the wrong type, wherever it stood (the others are still read).
class JsonObjectBinder {
 public:
  JsonObjectBinder& text(std::string_view key, std::string* out);
  JsonObjectBinder& boolean(std::string_view key, bool* out);
  JsonObjectBinder& number(std::string_view key, double* out);
  // A map of text values; `present` (optional) is set when the member held an
  // object. A non-text value inside the object fails the read.
  JsonObjectBinder& textMap(std::string_view key, std::map<std::string, std::string>* out,
                            bool* present = nullptr);

  [[nodiscard]] bool read(const Json& obj) const;

 private:
  enum class Kind { Text, Bool, Number, TextMap };
  struct Field {
    std::string key;
    Kind kind;
    void* out;
    bool* present;
  };
  const Field* find(std::string_view key) const;
  std::vector<Field> fields_;
};

}  // namespace tarvok
