#pragma once
// Reading one JSON value as it arrives, piece by piece, without building it.
// The text is checked by the rules of parseJsonValue (invalid UTF-8 reads as
// U+FFFD, a lone surrogate escape as U+FFFD, at most 512 levels of nesting,
// nothing but JSON white space after the value), and a handler is told only
// about the values it asks for. A value it skips (a long string, a nested
// object or array) is checked and forgotten: skipping costs no memory beyond
// a bit per level of nesting, whatever its size.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvok {

enum class JsonKind { Null, Bool, Number, String, Object, Array };

// Receives what a JsonStream reads. Events come as the text arrives, before
// the reader knows whether the whole input is valid: act on what was
// gathered only once JsonStream::finish() has said yes.
class JsonStreamHandler {
 public:
  // What to do with a value that begins.
  enum class Take {
    Read,  // a string is delivered whole; an object's or array's contents are reported
    Skip,  // checked, nothing reported
    Stop,  // the read fails here
  };
  virtual ~JsonStreamHandler() = default;

  // A value begins: the top value, or a member or element of an object or
  // array being read. Numbers, booleans and null are checked, never
  // delivered: their kind is all there is to know of them here.
  virtual Take onValue(JsonKind kind) = 0;
  // The key of the next member of an object being read, decoded; nullopt
  // for a key longer than kJsonStreamMaxKey bytes, which is not kept.
  // Returning false fails the read (likewise below).
  virtual bool onKey(std::optional<std::string_view> key) = 0;
  // A string value that was read, decoded.
  virtual bool onString(std::string_view text) = 0;
  // An object or array being read has closed.
  virtual bool onEnd() = 0;
};

inline constexpr size_t kJsonStreamMaxDepth = 512;
inline constexpr size_t kJsonStreamMaxKey = 1024;

class JsonStream {
 public:
  explicit JsonStream(JsonStreamHandler& handler) : handler_(handler) {}

  // Reads the next piece of the input. False once the input cannot be one
  // JSON value, or the handler stopped the read; later pieces are ignored.
  bool feed(std::string_view piece);
  // The input has ended: true when it held exactly one JSON value, with
  // nothing but JSON white space around it.
  [[nodiscard]] bool finish();
  bool failed() const { return state_ == State::Failed; }

 private:
  enum class State : uint8_t {
    Value,         // a value must come
    ValueOrClose,  // just after '['
    Key,           // after ',' in an object
    KeyOrClose,    // just after '{'
    Colon,
    AfterValue,  // ',' or the close of the innermost container
    Done,        // the top value is complete
    String,
    Escape,
    Hex,            // \u and its digits
    HighSurrogate,  // a high surrogate escape was read, its pair may follow
    HighBackslash,
    LowHex,
    Number,
    Literal,
    Failed,
  };
  // Where a number is: after '-', after a leading 0, in the integer digits,
  // after '.', in the fraction, after 'e', after its sign, in the exponent.
  enum class Num : uint8_t { Minus, Zero, Int, Dot, Frac, E, ESign, Exp };

  void step(unsigned char c);
  const unsigned char* skipRun(const unsigned char* p, const unsigned char* end);
  void fail() { state_ = State::Failed; }
  void beginValue(unsigned char c);
  void closeContainer();
  void valueDone() { state_ = depth_ == 0 ? State::Done : State::AfterValue; }
  bool reported() const { return readDepth_ == depth_; }

  void beginString(bool isKey, bool keep);
  void stringByte(unsigned char c);
  void escapeByte(unsigned char c);
  void hexByte(unsigned char c);
  void endString();
  void codePoint(uint32_t cp);
  void put(std::string_view bytes);
  void putCodePoint(uint32_t cp);
  void checkKeySize();
  void flushPendingUtf8();

  void numberByte(unsigned char c);

  JsonStreamHandler& handler_;
  State state_ = State::Value;

  std::bitset<kJsonStreamMaxDepth> isObject_;  // per open level
  size_t depth_ = 0;                           // open objects and arrays
  size_t readDepth_ = 0;                       // how many of them, from the outermost, are read

  // The string being read.
  bool isKey_ = false;
  bool keep_ = false;  // decoded and kept (a key of an object being read, or a string read)
  bool keyTooLong_ = false;
  std::string text_;
  uint32_t hex_ = 0;
  int hexDigits_ = 0;
  uint32_t high_ = 0;
  // A UTF-8 sequence begun but not yet complete, with the range its second
  // byte must fall in.
  unsigned char utf8_[4] = {};
  int utf8Have_ = 0;
  int utf8Need_ = 0;
  unsigned char utf8Lo_ = 0x80, utf8Hi_ = 0xBF;

  Num num_ = Num::Int;
  const char* literal_ = nullptr;
  size_t literalAt_ = 0;
};

}  // namespace tarvok
