#pragma once
// Captures the agent's log lines for the life of the object.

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
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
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
    for (const auto& l : lines()) {
      std::string m = l.size() > 20 ? l.substr(20) : l;
      if (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(std::move(m));
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tarvok::testing
