#pragma once
// Captures the agent's log lines for the life of the object.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace tarvok::testing {

class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      times_.push_back(now);
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines, time stamp and line break included.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The messages alone: "YYYY/MM/DD hh:mm:ss " and the line break removed.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(messageOf(l));
    return out;
  }
  // The messages with every "duration=<digits>ms" (the commands' audit
  // lines) read as "duration=Nms", so that whole lines can be compared.
  std::vector<std::string> steadyMessages() {
    std::vector<std::string> out = messages();
    for (std::string& m : out) {
      const size_t at = m.find(" duration=");
      if (at == std::string::npos) continue;
      size_t end = at + 10;
      while (end < m.size() && m[end] >= '0' && m[end] <= '9') ++end;
      if (end > at + 10 && m.compare(end, 2, "ms") == 0) m.replace(at + 10, end - at - 10, "N");
    }
    return out;
  }
  // The messages with the moment each line was written.
  struct TimedMessage {
    std::string message;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<TimedMessage> timedMessages() {
    std::lock_guard lock(mu_);
    std::vector<TimedMessage> out;
    for (size_t i = 0; i < lines_.size(); ++i) out.push_back({messageOf(lines_[i]), times_[i]});
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
    times_.clear();
  }

 private:
  static std::string messageOf(const std::string& line) {
    std::string m = line.size() > 20 ? line.substr(20) : line;
    if (!m.empty() && m.back() == '\n') m.pop_back();
    return m;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace tarvok::testing
