#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstddef>

#include "base/text.h"

namespace tarvok {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The \u00XX escapes of the bytes below 0x80 that have no shorter one.
struct HexEscapes {
  char text[0x80][6] = {};
  constexpr HexEscapes() {
    for (unsigned c = 0; c < 0x80; ++c) {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      for (int i = 0; i < 6; ++i) text[c][i] = u[i];
    }
  }
};
constexpr HexEscapes kHexEscapes;

// One character of a JSON string as the writer takes it: the bytes of the
// input it covers and what replaces them (empty: they stay as they are).
struct Unit {
  size_t bytes;
  std::string_view escape;
  size_t written() const { return escape.empty() ? bytes : escape.size(); }
};

// The character that begins at `s[i]`. Each step depends only on the bytes
// from `i` on, so a walk that starts at any unit's start meets the same
// units after it as a walk from the beginning.
Unit unitAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c >= 0x80) {
    const size_t len = validUtf8Length(s.substr(i));
    if (len == 0) return {1, "\\ufffd"};
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in script parsers.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      return {3, s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029"};
    }
    return {len, {}};
  }
  switch (c) {
    case '"':
      return {1, "\\\""};
    case '\\':
      return {1, "\\\\"};
    case '\b':
      return {1, "\\b"};
    case '\f':
      return {1, "\\f"};
    case '\n':
      return {1, "\\n"};
    case '\r':
      return {1, "\\r"};
    case '\t':
      return {1, "\\t"};
    default:
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        return {1, std::string_view(kHexEscapes.text[c], 6)};
      }
      return {1, {}};
  }
}

// Hands `emit` the encoded form of `s`, quotes left out, as pieces: runs of
// bytes that stay as they are, and escapes. The writer, the length count and
// the tail search all go through unitAt, so they cannot disagree.
template <typename Emit>
void encodeJsonString(std::string_view s, Emit&& emit) {
  size_t run = 0;  // start of the bytes not yet emitted
  for (size_t i = 0; i < s.size();) {
    // Most bytes are ASCII that stays as it is.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    const Unit u = unitAt(s, i);
    if (!u.escape.empty()) {
      if (i > run) emit(s.substr(run, i - run));
      emit(u.escape);
      run = i + u.bytes;
    }
    i += u.bytes;
  }
  if (s.size() > run) emit(s.substr(run));
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  encodeJsonString(s, [&out](std::string_view piece) { out.append(piece); });
  out += '"';
}

size_t jsonStringLength(std::string_view s) {
  size_t n = 2;  // the quotes
  encodeJsonString(s, [&n](std::string_view piece) { n += piece.size(); });
  return n;
}

size_t jsonStringTailStart(std::string_view s, size_t budget) {
  size_t left = jsonStringLength(s) - 2;
  size_t i = 0;
  while (left > budget && i < s.size()) {
    const Unit u = unitAt(s, i);
    left -= u.written();
    i += u.bytes;
  }
  return i;
}

namespace {

template <typename Int>
void appendDecimal(std::string& out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void appendJsonInteger(std::string& out, int64_t v) {
  appendDecimal(out, v);
}

void appendJsonInteger(std::string& out, uint64_t v) {
  appendDecimal(out, v);
}

void appendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += '0';
    return;
  }
  // Shortest round-trip digits, as d.ddde±XX.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));

  const double mag = std::fabs(v);
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    // Keep the exponent form but drop the padding zero of a negative one:
    // 1e-07 becomes 1e-7; positive exponents here always have two digits.
    const size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return;
  }

  // Plain layout from the same digits; fixed formatting would print the
  // exact binary value of large numbers rather than the shortest digits.
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t ePos = sci.find('e');
  const std::string_view mantissa = sci.substr(0, ePos);
  int exp = 0;
  std::string_view expText = sci.substr(ePos + 1);
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  std::string digits;
  digits += mantissa[0];
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));  // skip the point
  const int n = static_cast<int>(digits.size());
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
}

void JsonWriter::separate() {
  if (needComma_) out_ += ',';
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_ += '{';
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_ += '[';
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  appendJsonString(out_, k);
  out_ += ':';
  // The value that follows belongs to this key: no comma before it.
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  separate();
  appendJsonString(out_, s);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::number(double v) {
  separate();
  appendJsonDouble(out_, v);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t v) {
  separate();
  appendJsonInteger(out_, v);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::member(std::string_view k, const std::vector<std::string>& v) {
  key(k).beginArray();
  for (const auto& s : v) string(s);
  return endArray();
}

JsonWriter& JsonWriter::member(std::string_view k, const std::map<std::string, std::string>& v) {
  // std::map<std::string, ...> iterates in byte order already.
  key(k).beginObject();
  for (const auto& [mk, mv] : v) key(mk).string(mv);
  return endObject();
}

}  // namespace tarvok
