#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/time_util.h"

namespace tarvok {
namespace {

std::mutex sinkMu;
LogSink& sink() {
  static LogSink s;
  return s;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EPIPE and the like: the line is dropped, nowhere to report it
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void logLine(std::string_view message) {
  std::string line = formatLogTimestamp(std::chrono::system_clock::now());
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  line += '\n';
  std::lock_guard lock(sinkMu);
  if (sink()) {
    sink()(line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

void setLogSink(LogSink s) {
  std::lock_guard lock(sinkMu);
  sink() = std::move(s);
}

}  // namespace tarvok
