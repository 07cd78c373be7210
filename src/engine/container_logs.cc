#include "engine/container_logs.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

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

}  // namespace

LogTail::LogTail(Framing framing, size_t limit)
    // Room for at least one header and a byte of payload.
    : limit_(std::max(limit, kHeaderSize + 1)), raw_(framing == Framing::Raw) {}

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
  std::string out;
  out.reserve((cut ? kLogCutNote.size() : 0) + static_cast<size_t>(total_ - from));
  if (cut) out += kLogCutNote;
  appendKept(out, from, total_);
  return out;
}

std::string LogTail::finish() const {
  // Fewer bytes than a frame header cannot be a frame: a short log from a
  // container with a terminal comes as it is.
  if (raw_ || !anyFrame_) return finishRaw();
  // A header the stream ended in is dropped; a payload it ended in is kept as
  // far as it came.
  const uint64_t end = total_ - headerLen_;
  const auto lastKept = static_cast<uint32_t>(lastLength_ - payloadLeft_);
  const bool cut = windowStart() > 0;
  const std::string note = cut ? frameHeader(kStderr, static_cast<uint32_t>(kLogCutNote.size())) +
                                     std::string(kLogCutNote)
                               : std::string();

  std::string out;
  if (!starts_.empty()) {
    // The frames from the first one that starts within the window.
    const uint64_t from = starts_.front();
    out.reserve(note.size() + static_cast<size_t>(end - from));
    out += note;
    appendKept(out, from, end);
    if (payloadLeft_ > 0) {
      out.replace(note.size() + static_cast<size_t>(lastStart_ - from), kHeaderSize,
                  frameHeader(lastStream_, lastKept));
    }
    return out;
  }
  // The last frame alone is larger than the window: its last bytes.
  const uint64_t keepBytes = std::min<uint64_t>(limit_ - kHeaderSize, lastKept);
  out.reserve(note.size() + kHeaderSize + static_cast<size_t>(keepBytes));
  out += note;
  out += frameHeader(lastStream_, static_cast<uint32_t>(keepBytes));
  appendKept(out, end - keepBytes, end);
  return out;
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
