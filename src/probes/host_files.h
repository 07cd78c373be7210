#pragma once
// The host's files as the probes read them: below a root, "/" on a host and
// a fixture tree in tests.

#include <optional>
#include <string>
#include <string_view>

namespace tarvok {

class HostFiles {
 public:
  // The host's own files.
  HostFiles() = default;
  // The files below `root`, given with or without trailing slashes; "/" is
  // the host's own.
  explicit HostFiles(std::string root);

  // path("/proc/meminfo") is "/proc/meminfo" on a host, "<root>/proc/meminfo"
  // below a fixture root.
  std::string path(std::string_view absolutePath) const;
  // Reads a whole file below the root; nullopt when it cannot be read.
  std::optional<std::string> read(std::string_view absolutePath) const;

 private:
  std::string root_;  // without trailing slashes: empty is the host's root
};

}  // namespace tarvok
