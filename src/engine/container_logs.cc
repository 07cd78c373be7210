#include "engine/container_logs.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/json_writer.h"
#include "engine/engine.h"

namespace tarvok {
namespace {

constexpr size_t kHeaderSize = 8;
constexpr unsigned char kStderr = 2;

// Below 0x20 the length byte is a control byte like the rest of the header.
static_assert(kLogCutNote.size() < 0x20);

std::string frameHeader(unsigned char stream, uint32_t length) {
  std::string h(kHeaderSize, '\0');
  h[0] = static_cast<char>(stream);
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>(length >> (24 - 8 * i));
  return h;
}

// A note on standard error, as a frame of its own.
std::string noteFrame(std::string_view note) {
  return frameHeader(kStderr, static_cast<uint32_t>(note.size())) + std::string(note);
}

// The bytes `text` takes inside a JSON string.
size_t jsonTextLength(std::string_view text) {
  return jsonStringLength(text) - 2;
}

// A header's bytes written as JSON: six each at most (\u0000).
constexpr size_t kMaxHeaderJson = kHeaderSize * 6;
// The least room for the JSON of a cut log: the frame of the note (78
// bytes), a header and a character of six.
constexpr size_t kMinEncodedLimit = 160;

}  // namespace

LogTail::LogTail(Framing framing, size_t limit, size_t encodedLimit)
    // Room for at least one header and a byte of payload.
    : limit_(std::max(limit, kHeaderSize + 1)),
      encodedLimit_(std::max(encodedLimit, kMinEncodedLimit)),
      raw_(framing == Framing::Raw) {}

void LogTail::keep(std::string_view piece) {
  total_ += piece.size();
  if (piece.size() >= limit_) {
    ring_.assign(piece.substr(piece.size() - limit_));
    head_ = 0;
    return;
  }
  if (ring_.size() < limit_) {
    const size_t n = std::min(limit_ - ring_.size(), piece.size());
    if (ring_.size() + n > ring_.capacity()) {
      // Grow as a string would, but never past the limit.
      ring_.reserve(std::min(limit_, std::max(ring_.size() + n, 2 * ring_.capacity())));
    }
    ring_.append(piece.substr(0, n));
    piece.remove_prefix(n);
  }
  while (!piece.empty()) {
    const size_t n = std::min(limit_ - head_, piece.size());
    std::copy_n(piece.data(), n, ring_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = (head_ + n) % limit_;
    piece.remove_prefix(n);
  }
}

size_t LogTail::indexOf(uint64_t offset) const {
  // The window's bytes run from the ring's oldest byte on.
  return (head_ + static_cast<size_t>(offset - windowStart())) % ring_.size();
}

void LogTail::appendKept(std::string& out, uint64_t from, uint64_t to) const {
  while (from < to) {
    const size_t i = indexOf(from);
    const auto n = static_cast<size_t>(std::min<uint64_t>(to - from, ring_.size() - i));
    out.append(ring_, i, n);
    from += n;
  }
}

void LogTail::feed(std::string_view piece) {
  const uint64_t base = total_;
  keep(piece);
  for (size_t i = 0; i < piece.size() && !raw_;) {
    if (payloadLeft_ > 0) {
      const auto n = static_cast<size_t>(std::min<uint64_t>(payloadLeft_, piece.size() - i));
      payloadLeft_ -= n;
      i += n;
      continue;
    }
    header_[headerLen_++] = static_cast<unsigned char>(piece[i++]);
    if (headerLen_ < kHeaderSize) continue;
    headerLen_ = 0;
    // Stream 0, 1 or 2 and three zero bytes; anything else is no framing.
    if (header_[0] > kStderr || header_[1] != 0 || header_[2] != 0 || header_[3] != 0) {
      raw_ = true;
      break;
    }
    anyFrame_ = true;
    lastStart_ = base + i - kHeaderSize;
    lastStream_ = header_[0];
    lastLength_ = static_cast<uint32_t>(header_[4]) << 24 |
                  static_cast<uint32_t>(header_[5]) << 16 | static_cast<uint32_t>(header_[6]) << 8 |
                  header_[7];
    payloadLeft_ = lastLength_;
    starts_.push_back(lastStart_);
  }
  while (!starts_.empty() && starts_.front() < windowStart()) starts_.pop_front();
}

std::string LogTail::finishRaw() const {
  uint64_t from = windowStart();
  const bool cut = from > 0;
  if (cut) {
    // Begin with a whole line when the window holds a line break before its
    // last byte.
    for (uint64_t p = from; p + 1 < total_; ++p) {
      if (ring_[indexOf(p)] == '\n') {
        from = p + 1;
        break;
      }
    }
  }
  // Room for either note, so that it goes in front without another copy.
  std::string text;
  text.reserve(std::max(kLogCutNote.size(), kLogEncodedCutNote.size()) +
               static_cast<size_t>(total_ - from));
  appendKept(text, from, total_);
  std::string_view note = cut ? kLogCutNote : std::string_view();
  // The note ends a line and the text is cut where a character begins, so
  // their JSON lengths add up.
  if (jsonTextLength(note) + jsonTextLength(text) > encodedLimit_) {
    note = kLogEncodedCutNote;
    size_t start = jsonStringTailStart(text, encodedLimit_ - jsonTextLength(note));
    if (start > 0 && text[start - 1] != '\n') {
      const size_t lineEnd = text.find('\n', start);
      if (lineEnd != std::string::npos && lineEnd + 1 < text.size()) start = lineEnd + 1;
    }
    text.erase(0, start);
  }
  text.insert(0, note);
  return text;
}

std::string LogTail::finish() const {
  // Fewer bytes than a frame header cannot be a frame: a short log from a
  // container with a terminal comes as it is.
  if (raw_ || !anyFrame_) return finishRaw();
  // A header the stream ended in is dropped; a payload it ended in is kept as
  // far as it came.
  const uint64_t end = total_ - headerLen_;
  const auto lastKept = static_cast<uint32_t>(lastLength_ - payloadLeft_);

  // The frames kept, and where each of them starts among them; with room for
  // a note's frame in front.
  const size_t noteRoom = kHeaderSize + std::max(kLogCutNote.size(), kLogEncodedCutNote.size());
  std::string frames;
  std::vector<size_t> frameStarts;
  if (!starts_.empty()) {
    // The frames from the first one that starts within the window.
    const uint64_t from = starts_.front();
    frames.reserve(noteRoom + static_cast<size_t>(end - from));
    appendKept(frames, from, end);
    if (payloadLeft_ > 0) {
      frames.replace(static_cast<size_t>(lastStart_ - from), kHeaderSize,
                     frameHeader(lastStream_, lastKept));
    }
    frameStarts.reserve(starts_.size());
    for (const uint64_t start : starts_) frameStarts.push_back(static_cast<size_t>(start - from));
  } else {
    // The last frame alone is larger than the window: its last bytes.
    const uint64_t keepBytes = std::min<uint64_t>(limit_ - kHeaderSize, lastKept);
    frames.reserve(noteRoom + kHeaderSize + static_cast<size_t>(keepBytes));
    frames += frameHeader(lastStream_, static_cast<uint32_t>(keepBytes));
    appendKept(frames, end - keepBytes, end);
    frameStarts.push_back(0);
  }

  // A frame begins with its stream byte, which no UTF-8 sequence takes in:
  // the JSON lengths of the note and of each frame add up.
  const std::string note = windowStart() > 0 ? noteFrame(kLogCutNote) : std::string();
  if (jsonTextLength(note) + jsonTextLength(frames) <= encodedLimit_) {
    frames.insert(0, note);
    return frames;
  }

  // Cut further: the last whole frames whose JSON fits beside the other note.
  const std::string encodedNote = noteFrame(kLogEncodedCutNote);
  const size_t budget = encodedLimit_ - jsonTextLength(encodedNote);
  size_t first = frameStarts.size();
  size_t written = 0;
  for (size_t k = frameStarts.size(); k-- > 0;) {
    const size_t frameEnd = k + 1 < frameStarts.size() ? frameStarts[k + 1] : frames.size();
    written +=
        jsonTextLength(std::string_view(frames).substr(frameStarts[k], frameEnd - frameStarts[k]));
    if (written > budget) break;
    first = k;
  }
  if (first < frameStarts.size()) {
    frames.erase(0, frameStarts[first]);
    frames.insert(0, encodedNote);
    return frames;
  }
  // The last frame alone does not fit: its last bytes, behind a header of at
  // most kMaxHeaderJson bytes. A header byte that joins the payload's first
  // bytes into one character only makes the JSON shorter.
  const size_t payloadStart = frameStarts.back() + kHeaderSize;
  const auto stream = static_cast<unsigned char>(frames[frameStarts.back()]);
  const size_t from =
      payloadStart +
      jsonStringTailStart(std::string_view(frames).substr(payloadStart), budget - kMaxHeaderJson);
  frames.erase(0, from);
  frames.insert(0, encodedNote + frameHeader(stream, static_cast<uint32_t>(frames.size())));
  return frames;
}

Result<std::string> readContainerLogs(const EngineClient& engine, std::string_view target) {
  std::optional<LogTail> tail;
  EngineRequest request;
  // The read's time limit bounds the transfer; LogTail bounds what is kept.
  request.bodyLimit = std::numeric_limits<size_t>::max();
  request.bodySink = [&tail](long status, std::string_view piece) {
    // Only a log comes framed; an error object or a redirect is passed on
    // as it is.
    if (!tail) tail.emplace(status == 200 ? LogTail::Framing::Multiplexed : LogTail::Framing::Raw);
    tail->feed(piece);
    return true;
  };
  auto reply = engine.reply(
      "GET", "/containers/" + escapeContainerRef(target) + "/logs?stdout=true&stderr=true&tail=100",
      std::move(request));
  if (!reply) return reply.error();
  return tail ? tail->finish() : std::string();
}

}  // namespace tarvok
