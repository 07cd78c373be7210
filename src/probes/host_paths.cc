#include "probes/host_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarvok {
namespace {

// Kept without its trailing slashes; empty means the real root.
std::string& rootPrefix() {
  static std::string root;
  return root;
}

}  // namespace

void setRootPrefix(std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  rootPrefix() = std::move(root);
}

std::string hostPath(std::string_view absolutePath) {
  const std::string& root = rootPrefix();
  std::string path;
  path.reserve(root.size() + absolutePath.size() + 1);
  path += root;
  if (absolutePath.empty() || absolutePath.front() != '/') path += '/';
  path += absolutePath;
  return path;
}

std::optional<std::string> readHostFile(std::string_view absolutePath) {
  int fd = ::open(hostPath(absolutePath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Pseudo-files under /proc and /sys report a size of 0, so read to EOF
  // instead of trusting fstat.
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return content;
}

}  // namespace tarvok
