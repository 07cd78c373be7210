#pragma once
// The wire format's JSON writer: compact, members in the order written,
// exact string escaping and shortest round-trip numbers.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok {

// Appends `s` as a JSON string: `"` `\` escaped, \b \f \n \r \t, other bytes
// below 0x20 and < > & as \u00xx, U+2028/U+2029 as \u2028/\u2029, every byte
// that is not part of valid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view s);
// How many bytes appendJsonString appends for `s`, quotes included.
size_t jsonStringLength(std::string_view s);
// Where the longest end of `s` begins whose string form, quotes left out,
// takes at most `budget` bytes. It begins where the writer starts a
// character, so no sequence of `s` is cut in two and no byte of it is
// written differently than within the whole of `s`.
size_t jsonStringTailStart(std::string_view s, size_t budget);

// Appends a double with the shortest digits that read back to it: plain for
// 0 and magnitudes in [1e-6, 1e21), else 1e-07 style exponent (1e-7, 1e+21).
// A value that is not finite is written as 0: JSON cannot hold it.
void appendJsonDouble(std::string& out, double v);

// Appends an integer in plain decimal digits.
void appendJsonInteger(std::string& out, int64_t v);
void appendJsonInteger(std::string& out, uint64_t v);

// Builds one JSON text. Commas are placed automatically.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& number(double v);
  JsonWriter& integer(int64_t v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // Room for `bytes` of output, so that a large text is written into one
  // allocation instead of growing through copies.
  JsonWriter& reserve(size_t bytes) {
    out_.reserve(bytes);
    return *this;
  }
  // Inserts already-encoded JSON as one value.
  JsonWriter& raw(std::string_view json);

  // Member helpers: key followed by value.
  JsonWriter& member(std::string_view k, std::string_view v) { return key(k).string(v); }
  JsonWriter& member(std::string_view k, const char* v) { return key(k).string(v); }
  JsonWriter& member(std::string_view k, const std::string& v) { return key(k).string(v); }
  JsonWriter& member(std::string_view k, double v) { return key(k).number(v); }
  JsonWriter& member(std::string_view k, int64_t v) { return key(k).integer(v); }
  JsonWriter& member(std::string_view k, bool v) { return key(k).boolean(v); }
  JsonWriter& member(std::string_view k, const std::vector<std::string>& v);
  // Maps are written with keys in ascending byte order (std::map's order).
  JsonWriter& member(std::string_view k, const std::map<std::string, std::string>& v);

  const std::string& str() const& { return out_; }
  std::string str() && { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool needComma_ = false;
};

}  // namespace tarvok
