#pragma once
// Every file the probes read goes through a root prefix ("/" on a host) so
// tests can point them at fixture trees.

#include <optional>
#include <string>
#include <string_view>

namespace tarvok {

// Sets the prefix; call before any probe runs (tests, never the agent).
void setRootPrefix(std::string root);
// hostPath("/proc/meminfo") is "/proc/meminfo" on a host, "<root>/proc/meminfo" in a test.
std::string hostPath(std::string_view absolutePath);
// Reads a whole file below the prefix; nullopt when it cannot be read.
std::optional<std::string> readHostFile(std::string_view absolutePath);

}  // namespace tarvok
