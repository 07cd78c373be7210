// What the logs action keeps of an engine log stream, with a small limit so
// that every cut fits in a few bytes.

#include "engine/container_logs.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"

#include <string>
#include <vector>

namespace tarvok {
namespace {

std::string header(char stream, uint32_t length) {
  std::string h{stream, 0, 0, 0};
  for (int shift : {24, 16, 8, 0}) h += static_cast<char>(length >> shift);
  return h;
}
std::string frame(char stream, const std::string& payload) {
  return header(stream, static_cast<uint32_t>(payload.size())) + payload;
}
std::string note() {
  return frame(2, std::string(kLogCutNote));
}
std::string encodedNote() {
  return frame(2, std::string(kLogEncodedCutNote));
}

// The stream fed whole, a byte at a time and in uneven pieces: every way of
// arriving must keep the same bytes.
std::vector<std::string> keptBySplits(LogTail::Framing framing, size_t limit,
                                      const std::string& stream,
                                      size_t encodedLimit = kLogEncodedLimit) {
  std::vector<std::string> out;
  for (size_t step : {stream.size() + 1, size_t{1}, size_t{3}, size_t{7}}) {
    LogTail tail(framing, limit, encodedLimit);
    for (size_t i = 0; i < stream.size(); i += step)
      tail.feed(std::string_view(stream).substr(i, step));
    out.push_back(tail.finish());
  }
  return out;
}

TEST(LogTail, KeepsTheLastWholeFramesWithinTheLimit) {
  constexpr size_t kLimit = 32;
  const std::string a = frame(1, std::string(10, 'a'));  // 18 bytes
  const std::string b = frame(2, std::string(8, 'b'));   // 16
  const std::string c = frame(1, std::string(8, 'c'));   // 16
  const std::string d = frame(1, std::string(12, 'd'));  // 20
  const std::string big(100, 'Z');
  struct Case {
    const char* name;
    std::string stream, kept;
  };
  const std::vector<Case> cases = {
      {"nothing", "", ""},
      {"within the limit, byte for byte", frame(1, "hello\n") + frame(2, "oops\n"),
       frame(1, "hello\n") + frame(2, "oops\n")},
      {"exactly the limit", b + c, b + c},
      {"older frames left out", a + b + c, note() + b + c},
      {"a frame only partly within the limit is left out", a + d + c, note() + c},
      {"a large frame before small ones is left out", frame(1, big) + b + c, note() + b + c},
      {"a large frame with some room left beside the last", frame(1, big) + c, note() + c},
      {"a last frame larger than the limit keeps its last bytes", a + frame(2, big),
       note() + header(2, kLimit - 8) + big.substr(big.size() - (kLimit - 8))},
      {"a frame the stream broke off in says what came", frame(1, "hi\n") + header(1, 10) + "abcd",
       frame(1, "hi\n") + header(1, 4) + "abcd"},
      {"a large broken-off frame keeps its last bytes", header(2, 1000) + big,
       note() + header(2, kLimit - 8) + big.substr(big.size() - (kLimit - 8))},
      {"a header the stream broke off in is dropped", frame(1, "hi\n") + std::string("\x01\0\0", 3),
       frame(1, "hi\n")},
  };
  for (const Case& c : cases) {
    for (const std::string& kept : keptBySplits(LogTail::Framing::Multiplexed, kLimit, c.stream)) {
      EXPECT_EQ(kept, c.kept) << c.name;
    }
  }
}

TEST(LogTail, AStreamWithoutFramingKeepsItsLastLines) {
  constexpr size_t kLimit = 32;
  std::string lines;
  for (char i = '0'; i <= '4'; ++i) lines += std::string("line ") + i + "...\n";  // 10 bytes each
  struct Case {
    const char* name;
    LogTail::Framing framing;
    std::string stream, kept;
  };
  const std::vector<Case> cases = {
      // A container with a terminal: its log comes without frame headers.
      {"terminal output", LogTail::Framing::Multiplexed, "hello\r\nworld\r\n",
       "hello\r\nworld\r\n"},
      {"terminal output shorter than a frame header", LogTail::Framing::Multiplexed, "ok\r\n",
       "ok\r\n"},
      {"seven bytes of terminal output", LogTail::Framing::Multiplexed, "1234567", "1234567"},
      {"an engine error object", LogTail::Framing::Raw, R"({"message":"no such container"})",
       R"({"message":"no such container"})"},
      {"framing that breaks off", LogTail::Framing::Multiplexed, frame(1, "ok\n") + "garbage!",
       frame(1, "ok\n") + "garbage!"},
      // The last 32 bytes begin inside line 1: lines 2 to 4 are kept.
      {"cut at a line start", LogTail::Framing::Multiplexed, lines,
       std::string(kLogCutNote) + lines.substr(20)},
      {"one long line cut anywhere", LogTail::Framing::Raw, std::string(50, 'x') + "\n",
       std::string(kLogCutNote) + std::string(31, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    for (const std::string& kept : keptBySplits(c.framing, kLimit, c.stream)) {
      EXPECT_EQ(kept, c.kept) << c.name;
    }
  }
}

// Bytes that are no UTF-8 are written as \ufffd, six bytes each: what is
// kept is bounded as JSON text too, newest first. Here the JSON may take 200
// bytes; the frame note takes 78 of them (a header of control bytes, 48),
// and a header takes 48 at most.
TEST(LogTail, KeepsItsJsonWithinTheEncodedLimit) {
  constexpr size_t kLimit = 64, kEncodedLimit = 200;
  const auto ff = [](size_t n) { return std::string(n, '\xFF'); };
  struct Case {
    const char* name;
    LogTail::Framing framing;
    std::string stream, kept;
  };
  const std::vector<Case> cases = {
      {"text within both limits, byte for byte", LogTail::Framing::Multiplexed,
       frame(1, "hello\n") + frame(2, "<b>&</b>\n"), frame(1, "hello\n") + frame(2, "<b>&</b>\n")},
      // 104 + 66 + 52 bytes as JSON; the last two fit beside the note.
      {"older whole frames left out", LogTail::Framing::Multiplexed,
       frame(1, ff(10)) + frame(1, ff(3)) + frame(1, "ok\n"),
       encodedNote() + frame(1, ff(3)) + frame(1, "ok\n")},
      // 200 - 78 - 48 leaves 74 bytes: 12 of the last bytes.
      {"a last frame too large keeps its last bytes", LogTail::Framing::Multiplexed,
       frame(1, ff(56)), encodedNote() + header(1, 12) + ff(12)},
      {"cut to the byte limit, then further", LogTail::Framing::Multiplexed,
       frame(1, ff(10)) + frame(1, ff(100)), encodedNote() + header(1, 12) + ff(12)},
      // 170 bytes beside the note reach into the binary run; the kept part
      // starts after the next line break.
      {"terminal output from a line start", LogTail::Framing::Raw,
       "x\n" + ff(30) + "\n" + std::string(20, 'y'),
       std::string(kLogEncodedCutNote) + std::string(20, 'y')},
      {"terminal output without a line break", LogTail::Framing::Raw, ff(60),
       std::string(kLogEncodedCutNote) + ff(28)},
  };
  for (const Case& c : cases) {
    for (const std::string& kept : keptBySplits(c.framing, kLimit, c.stream, kEncodedLimit)) {
      EXPECT_EQ(kept, c.kept) << c.name;
      EXPECT_LE(jsonStringLength(kept) - 2, kEncodedLimit) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarvok
