#include "base/log.h"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include "base/files.h"
#include "base/text.h"
#include "base/time_util.h"

namespace tarvok {
namespace {

std::mutex sinkMu;
LogSink& sink() {
  static LogSink s;
  return s;
}

}  // namespace

void logLine(std::string_view message) {
  std::string line = formatLogTimestamp(std::chrono::system_clock::now());
  line += ' ';
  line += escapeControls(message);
  line += '\n';
  std::lock_guard lock(sinkMu);
  if (sink()) {
    sink()(line);
  } else {
    // EPIPE and the like: the line is dropped, nowhere to report it.
    (void)writeAll(STDERR_FILENO, line);
  }
}

void setLogSink(LogSink s) {
  std::lock_guard lock(sinkMu);
  sink() = std::move(s);
}

}  // namespace tarvok
