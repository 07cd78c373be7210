#pragma once
// The process-wide logger: "YYYY/MM/DD hh:mm:ss message\n" in local time,
// each line handed to the sink whole (by default one write(2) to stderr).
// A message carries text from outside (command fields, versions, container
// names, error texts), so its control characters are escaped as
// escapeControls (base/text.h) writes them: one call is always one line, and
// text without them is written as it is.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace tarvok {

// Writes one log line with the current local time, `message` escaped.
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces where whole lines go (tests capture them); an empty function
// restores stderr. Lines passed to the sink end with "\n".
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);

}  // namespace tarvok
