/*
 * Maps absolute host paths below a root and reads whole files there. The constructor strips the
 * root's trailing slashes, which path() relies on when joining, and read() opens whatever path()
 * builds.
 */
#include "probes/host_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarvok {

HostFiles::HostFiles(std::string root) : root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::string HostFiles::path(std::string_view absolutePath) const {
  std::string path;
  path.reserve(root_.size() + absolutePath.size() + 1);
  path += root_;
  // Below "/fix", both "etc/x" and "/etc/x" become "/fix/etc/x".
  if (absolutePath.empty() || absolutePath.front() != '/') path += '/';
  path += absolutePath;
  return path;
}

std::optional<std::string> HostFiles::read(std::string_view absolutePath) const {
  int fd = ::open(path(absolutePath).c_str(), O_RDONLY | O_CLOEXEC);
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
      // What was read so far is dropped, so a caller gets a whole file or nothing.
      return std::nullopt;
    }
  }
  ::close(fd);
  return content;
}

}  // namespace tarvok
