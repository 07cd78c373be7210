#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstddef>

#include "base/text.h"

namespace tarvok {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Hands `emit` the encoded form of `s`, quotes left out, as pieces: runs of
// bytes that stay as they are, and escapes. Both the writer and the length
// count go through here, so they cannot disagree.
template <typename Emit>
void encodeJsonString(std::string_view s, Emit&& emit) {
  size_t run = 0;  // start of the bytes not yet emitted
  const auto escape = [&](size_t at, size_t len, std::string_view replacement) {
    if (at > run) emit(s.substr(run, at - run));
    emit(replacement);
    run = at + len;
  };
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t len = validUtf8Length(s.substr(i));
      if (len == 0) {
        escape(i, 1, "\\ufffd");
        ++i;
        continue;
      }
      // U+2028 and U+2029 (E2 80 A8/A9) end lines in script parsers.
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        escape(i, 3, s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"':
        escape(i, 1, "\\\"");
        break;
      case '\\':
        escape(i, 1, "\\\\");
        break;
      case '\b':
        escape(i, 1, "\\b");
        break;
      case '\f':
        escape(i, 1, "\\f");
        break;
      case '\n':
        escape(i, 1, "\\n");
        break;
      case '\r':
        escape(i, 1, "\\r");
        break;
      case '\t':
        escape(i, 1, "\\t");
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          escape(i, 1, std::string_view(u, sizeof u));
        }
    }
    ++i;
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
