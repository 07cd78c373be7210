#include "base/json_stream.h"

#include <bit>
#include <cstring>

#include "base/text.h"

namespace tarvok {

namespace {

constexpr uint32_t kReplacementChar = 0xFFFD;
// A string read whole may be large; its buffer is not kept beyond this.
constexpr size_t kKeptCapacity = 64 * 1024;

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The escapes other than \u, by the byte after the backslash.
bool isShortEscape(unsigned char c) {
  return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
         c == 't';
}

// A byte that stands for itself inside a string: no quote, backslash or
// control byte; when the text is kept, ASCII only (the rest is decoded).
bool plainByte(unsigned char c, bool keep) {
  return c >= 0x20 && c != '"' && c != '\\' && (!keep || c < 0x80);
}

// The bytes from `p` that plainByte() lets through, eight at a time while
// eight remain.
inline const unsigned char* plainRun(const unsigned char* p, const unsigned char* end, bool keep) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    const uint64_t quote = x ^ (kOnes * '"');
    const uint64_t backslash = x ^ (kOnes * '\\');
    // (v - 1) & ~v sets the top bit of each zero byte, and (x - 0x20) & ~x
    // that of each byte below 0x20; a borrow can set it wrongly too, but only
    // in a byte above one rightly set, so the lowest is always right.
    uint64_t special =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((x - kOnes * 0x20) & ~x);
    if (keep) special |= x;
    special &= kHigh;
    if (special == 0) {
      p += 8;
      continue;
    }
    if constexpr (std::endian::native == std::endian::little) {
      return p + std::countr_zero(special) / 8;
    }
    break;
  }
  while (p < end && plainByte(*p, keep)) ++p;
  return p;
}

// The bytes from `p` that a skipped string may hold as they are, whole
// escapes included.
const unsigned char* skippedRun(const unsigned char* p, const unsigned char* end) {
  for (;;) {
    p = plainRun(p, end, false);
    if (p == end || *p != '\\') return p;
    if (end - p >= 6 && p[1] == 'u' && hexDigitValue(p[2]) >= 0 && hexDigitValue(p[3]) >= 0 &&
        hexDigitValue(p[4]) >= 0 && hexDigitValue(p[5]) >= 0) {
      p += 6;
    } else if (end - p >= 2 && isShortEscape(p[1])) {
      p += 2;
    } else {
      return p;
    }
  }
}

}  // namespace

// Inside a skipped object or array nothing is reported, so the common bytes
// (white space, punctuation, whole strings, digits) are taken here in one
// loop; anything else is left to step(), at the byte returned.
const unsigned char* JsonStream::skipRun(const unsigned char* p, const unsigned char* end) {
  while (p < end && depth_ > readDepth_) {
    const unsigned char c = *p;
    switch (state_) {
      case State::String:
        if (utf8Have_ != 0 || keep_) return p;
        p = skippedRun(p, end);
        if (p == end || *p != '"') return p;
        ++p;
        if (isKey_) {
          state_ = State::Colon;
        } else {
          valueDone();
        }
        continue;
      case State::Value:
      case State::ValueOrClose:
        if (c == '"') {
          beginString(false, false);
        } else if ((c == '{' || c == '[') && depth_ < kJsonStreamMaxDepth) {
          isObject_[depth_] = c == '{';
          ++depth_;
          state_ = c == '{' ? State::KeyOrClose : State::ValueOrClose;
        } else if (isDigit(c)) {
          num_ = c == '0' ? Num::Zero : Num::Int;
          state_ = State::Number;
        } else if (!isSpace(c)) {
          return p;
        }
        ++p;
        continue;
      case State::Key:
      case State::KeyOrClose:
        if (c == '"') {
          beginString(true, false);
        } else if (!isSpace(c)) {
          return p;
        }
        ++p;
        continue;
      case State::Colon:
        if (c == ':') {
          state_ = State::Value;
        } else if (!isSpace(c)) {
          return p;
        }
        ++p;
        continue;
      case State::AfterValue: {
        const bool inObject = isObject_[depth_ - 1];
        if (c == ',') {
          state_ = inObject ? State::Key : State::Value;
        } else if (c == (inObject ? '}' : ']')) {
          --depth_;  // a skipped level: nothing to report
          valueDone();
        } else if (!isSpace(c)) {
          return p;
        }
        ++p;
        continue;
      }
      case State::Number:
        if (!isDigit(c) || num_ == Num::Zero || num_ == Num::Dot || num_ == Num::E ||
            num_ == Num::ESign || num_ == Num::Minus) {
          return p;
        }
        ++p;
        continue;
      default:
        return p;
    }
  }
  return p;
}

bool JsonStream::feed(std::string_view piece) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const auto* end = p + piece.size();
  while (p < end && state_ != State::Failed) {
    if (depth_ > readDepth_) {
      p = skipRun(p, end);
      if (p == end) break;
    }
    if (state_ == State::String && utf8Have_ == 0) {
      // The bulk of a string in one go: a skipped label of megabytes costs
      // a scan, nothing more. A skipped string's escapes need only be
      // well formed, which whole ones inside this piece are checked for
      // here; the rest goes byte by byte below.
      const auto* run = p;
      p = keep_ ? plainRun(p, end, true) : skippedRun(p, end);
      if (keep_ && p > run) put(std::string_view(reinterpret_cast<const char*>(run), p - run));
      if (p == end) break;
    }
    step(*p++);
  }
  return state_ != State::Failed;
}

bool JsonStream::finish() {
  if (state_ == State::Number &&
      (num_ == Num::Zero || num_ == Num::Int || num_ == Num::Frac || num_ == Num::Exp)) {
    valueDone();
  }
  if (state_ != State::Done) fail();
  return state_ == State::Done;
}

void JsonStream::step(unsigned char c) {
  switch (state_) {
    case State::Value:
    case State::ValueOrClose:
      if (isSpace(c)) return;
      if (c == ']' && state_ == State::ValueOrClose) return closeContainer();
      return beginValue(c);
    case State::Key:
    case State::KeyOrClose:
      if (isSpace(c)) return;
      if (c == '}' && state_ == State::KeyOrClose) return closeContainer();
      if (c != '"') return fail();
      return beginString(true, reported());
    case State::Colon:
      if (isSpace(c)) return;
      if (c != ':') return fail();
      state_ = State::Value;
      return;
    case State::AfterValue: {
      if (isSpace(c)) return;
      const bool inObject = isObject_[depth_ - 1];
      if (c == ',') {
        state_ = inObject ? State::Key : State::Value;
        return;
      }
      if (c == (inObject ? '}' : ']')) return closeContainer();
      return fail();
    }
    case State::Done:
      if (!isSpace(c)) fail();
      return;
    case State::String:
      return stringByte(c);
    case State::Escape:
      return escapeByte(c);
    case State::Hex:
    case State::LowHex:
      return hexByte(c);
    case State::HighSurrogate:
      if (c == '\\') {
        state_ = State::HighBackslash;
        return;
      }
      // Not followed by an escape: the surrogate alone reads as U+FFFD.
      putCodePoint(kReplacementChar);
      state_ = State::String;
      return stringByte(c);
    case State::HighBackslash:
      if (c == 'u') {
        hex_ = 0;
        hexDigits_ = 0;
        state_ = State::LowHex;
        return;
      }
      putCodePoint(kReplacementChar);
      state_ = State::Escape;
      return escapeByte(c);
    case State::Number:
      return numberByte(c);
    case State::Literal:
      if (c != static_cast<unsigned char>(literal_[literalAt_])) return fail();
      if (literal_[++literalAt_] == '\0') valueDone();
      return;
    case State::Failed:
      return;
  }
}

void JsonStream::beginValue(unsigned char c) {
  JsonKind kind;
  if (c == '{') {
    kind = JsonKind::Object;
  } else if (c == '[') {
    kind = JsonKind::Array;
  } else if (c == '"') {
    kind = JsonKind::String;
  } else if (c == '-' || isDigit(c)) {
    kind = JsonKind::Number;
  } else if (c == 't' || c == 'f') {
    kind = JsonKind::Bool;
  } else if (c == 'n') {
    kind = JsonKind::Null;
  } else {
    return fail();
  }
  const bool container = kind == JsonKind::Object || kind == JsonKind::Array;
  if (container && depth_ >= kJsonStreamMaxDepth) return fail();

  JsonStreamHandler::Take take = JsonStreamHandler::Take::Skip;
  if (reported()) {
    take = handler_.onValue(kind);
    if (take == JsonStreamHandler::Take::Stop) return fail();
  }
  const bool read = take == JsonStreamHandler::Take::Read;
  switch (kind) {
    case JsonKind::Object:
    case JsonKind::Array:
      isObject_[depth_] = kind == JsonKind::Object;
      ++depth_;
      if (read) readDepth_ = depth_;
      state_ = kind == JsonKind::Object ? State::KeyOrClose : State::ValueOrClose;
      return;
    case JsonKind::String:
      return beginString(false, read);
    case JsonKind::Number:
      num_ = c == '-' ? Num::Minus : c == '0' ? Num::Zero : Num::Int;
      state_ = State::Number;
      return;
    case JsonKind::Bool:
    case JsonKind::Null:
      literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
      literalAt_ = 1;
      state_ = State::Literal;
      return;
  }
}

void JsonStream::closeContainer() {
  const bool wasRead = readDepth_ == depth_;
  --depth_;
  if (wasRead) {
    --readDepth_;
    if (!handler_.onEnd()) return fail();
  }
  valueDone();
}

void JsonStream::beginString(bool isKey, bool keep) {
  isKey_ = isKey;
  keep_ = keep;
  keyTooLong_ = false;
  text_.clear();
  utf8Have_ = 0;
  state_ = State::String;
}

void JsonStream::stringByte(unsigned char c) {
  if (utf8Have_ > 0) {
    const bool continues = utf8Have_ == 1 ? c >= utf8Lo_ && c <= utf8Hi_ : c >= 0x80 && c <= 0xBF;
    if (continues) {
      utf8_[utf8Have_++] = c;
      if (utf8Have_ == utf8Need_) {
        utf8Have_ = 0;
        put(std::string_view(reinterpret_cast<const char*>(utf8_), utf8Need_));
      }
      return;
    }
    flushPendingUtf8();  // and `c` starts afresh
  }
  if (c == '"') return endString();
  if (c == '\\') {
    state_ = State::Escape;
    return;
  }
  if (c < 0x20) return fail();
  if (c < 0x80 || !keep_) {
    const char b = static_cast<char>(c);
    put(std::string_view(&b, 1));
    return;
  }
  // The first byte of a multi-byte sequence: overlong forms, surrogates and
  // values above U+10FFFF are ruled out by the range of the second byte.
  const Utf8Lead lead = utf8Lead(c);
  if (lead.length == 0) return putCodePoint(kReplacementChar);
  utf8Need_ = static_cast<int>(lead.length);
  utf8Lo_ = lead.secondLo;
  utf8Hi_ = lead.secondHi;
  utf8_[0] = c;
  utf8Have_ = 1;
}

// A sequence cut short: each of its bytes reads as U+FFFD (after the first,
// they are continuation bytes, none of which begins a sequence).
void JsonStream::flushPendingUtf8() {
  for (int i = 0; i < utf8Have_; ++i) putCodePoint(kReplacementChar);
  utf8Have_ = 0;
}

void JsonStream::escapeByte(unsigned char c) {
  char out = 0;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out = static_cast<char>(c);
      break;
    case 'b':
      out = '\b';
      break;
    case 'f':
      out = '\f';
      break;
    case 'n':
      out = '\n';
      break;
    case 'r':
      out = '\r';
      break;
    case 't':
      out = '\t';
      break;
    case 'u':
      hex_ = 0;
      hexDigits_ = 0;
      state_ = State::Hex;
      return;
    default:
      return fail();
  }
  state_ = State::String;
  put(std::string_view(&out, 1));
}

void JsonStream::hexByte(unsigned char c) {
  const int h = hexDigitValue(c);
  if (h < 0) return fail();
  hex_ = hex_ * 16 + static_cast<uint32_t>(h);
  if (++hexDigits_ < 4) return;
  const bool low = state_ == State::LowHex;
  state_ = State::String;
  if (!low) return codePoint(hex_);
  if (hex_ >= 0xDC00 && hex_ < 0xE000) {
    return putCodePoint(0x10000 + ((high_ - 0xD800) << 10) + (hex_ - 0xDC00));
  }
  // Not the low half of a pair: the high one reads as U+FFFD and this
  // escape stands alone.
  putCodePoint(kReplacementChar);
  codePoint(hex_);
}

void JsonStream::codePoint(uint32_t cp) {
  if (!keep_) return;
  if (cp >= 0xD800 && cp < 0xDC00) {
    high_ = cp;
    state_ = State::HighSurrogate;
    return;
  }
  putCodePoint(cp >= 0xDC00 && cp < 0xE000 ? kReplacementChar : cp);
}

void JsonStream::putCodePoint(uint32_t cp) {
  if (!keep_) return;
  appendUtf8(text_, cp);
  checkKeySize();
}

void JsonStream::put(std::string_view bytes) {
  if (!keep_) return;
  text_.append(bytes);
  checkKeySize();
}

void JsonStream::checkKeySize() {
  if (isKey_ && text_.size() > kJsonStreamMaxKey) {
    // Matches no name anyone asks for; the rest of it is only checked.
    keep_ = false;
    keyTooLong_ = true;
    text_.clear();
  }
}

void JsonStream::endString() {
  if (isKey_) {
    state_ = State::Colon;
    if (reported()) {
      std::optional<std::string_view> key;
      if (!keyTooLong_) key = text_;
      if (!handler_.onKey(key)) return fail();
    }
    return;
  }
  valueDone();
  if (keep_) {
    const bool ok = handler_.onString(text_);
    text_.clear();
    if (text_.capacity() > kKeptCapacity) std::string().swap(text_);
    if (!ok) return fail();
  }
}

void JsonStream::numberByte(unsigned char c) {
  switch (num_) {
    case Num::Minus:
      if (c == '0') {
        num_ = Num::Zero;
      } else if (isDigit(c)) {
        num_ = Num::Int;
      } else {
        fail();
      }
      return;
    case Num::Zero:
    case Num::Int:
      if (num_ == Num::Int && isDigit(c)) return;
      if (c == '.') {
        num_ = Num::Dot;
        return;
      }
      if (c == 'e' || c == 'E') {
        num_ = Num::E;
        return;
      }
      break;
    case Num::Dot:
      if (!isDigit(c)) return fail();
      num_ = Num::Frac;
      return;
    case Num::Frac:
      if (isDigit(c)) return;
      if (c == 'e' || c == 'E') {
        num_ = Num::E;
        return;
      }
      break;
    case Num::E:
      if (c == '+' || c == '-') {
        num_ = Num::ESign;
        return;
      }
      if (!isDigit(c)) return fail();
      num_ = Num::Exp;
      return;
    case Num::ESign:
      if (!isDigit(c)) return fail();
      num_ = Num::Exp;
      return;
    case Num::Exp:
      if (isDigit(c)) return;
      break;
  }
  // The number ended just before `c`, which belongs to what follows it.
  valueDone();
  step(c);
}

}  // namespace tarvok
