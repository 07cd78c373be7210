#pragma once
// The logs action's reading of a container's log: the engine's reply is read
// as a stream and only its last few MiB are kept, so a container that wrote
// one enormous line cannot make the agent hold it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/engine.h"

namespace tarvok {

// The most log bytes a logs command answers with.
inline constexpr size_t kLogOutputLimit = 4 * 1024 * 1024;

// The most bytes the kept log takes as text of the command response's JSON,
// where a byte that is no UTF-8 or a control byte is written as six. Plain
// text up to kLogOutputLimit stays well within it.
inline constexpr size_t kLogEncodedLimit = 8 * 1024 * 1024;

// Put in front of a log that was cut. Being shorter than 32 bytes, its frame
// header is all control bytes, so a reader that drops those shows this line.
inline constexpr std::string_view kLogCutNote = "[log cortado: últimos 4 MiB]\n";
// The same for a log cut further to keep its JSON within kLogEncodedLimit.
inline constexpr std::string_view kLogEncodedCutNote = "[log cortado: 8 MiB em JSON]\n";

// Keeps the end of an engine log stream, at most `limit` bytes of it.
//
// A multiplexed stream (frames of an 8-byte header: stream byte, three zero
// bytes, big-endian payload length) keeps the last frames that fit whole.
// When the last frame alone does not fit, it is kept alone, cut to its last
// bytes, with its header giving the kept length. A frame the stream broke off
// in is kept as far as it came, its header saying so. When anything was left
// out, a frame on standard error holding kLogCutNote comes first, so the
// output stays one valid stream.
//
// A raw stream (a container with a terminal, an engine error body, a body
// too short to hold a frame), or bytes that stop following the framing,
// keeps its last `limit` bytes, starting after the first line break among
// them when it was cut, behind kLogCutNote as plain text.
//
// What is kept then also fits `encodedLimit` bytes as text of a JSON string
// (control bytes and bytes that are no UTF-8 are written six times as long):
// when it does not, it is cut further the same way, frames or lines from the
// front, and kLogEncodedCutNote stands in front instead. A character is never
// cut in two.
class LogTail {
 public:
  enum class Framing { Multiplexed, Raw };
  explicit LogTail(Framing framing, size_t limit = kLogOutputLimit,
                   size_t encodedLimit = kLogEncodedLimit);

  void feed(std::string_view piece);
  // The kept log, with the note in front when anything was left out.
  std::string finish() const;

 private:
  // The last `cap_` bytes of the stream, as a ring once it is full.
  void keep(std::string_view piece);
  // Where the stream byte at `offset` (within the kept window) lies in ring_.
  size_t indexOf(uint64_t offset) const;
  // Appends stream bytes [from, to), which must lie within the kept window.
  void appendKept(std::string& out, uint64_t from, uint64_t to) const;
  uint64_t windowStart() const { return total_ - ring_.size(); }
  std::string finishRaw() const;

  size_t limit_;
  size_t encodedLimit_;
  bool raw_;
  std::string ring_;
  size_t head_ = 0;  // index of the oldest byte once the ring is full
  uint64_t total_ = 0;

  // Frame parsing: the header being read, the payload still to come, and the
  // starts of the frames that begin within the window.
  unsigned char header_[8] = {};
  size_t headerLen_ = 0;
  uint64_t payloadLeft_ = 0;
  std::deque<uint64_t> starts_;
  bool anyFrame_ = false;
  uint64_t lastStart_ = 0;
  uint32_t lastLength_ = 0;
  unsigned char lastStream_ = 0;
};

// GET of the container's last 100 log lines (both streams), read as a stream
// within the engine's read limit and kept by LogTail; the engine's reply body
// whatever its status. An error when the request fails or breaks off.
Result<std::string> readContainerLogs(const EngineClient& engine, std::string_view target);

}  // namespace tarvok
