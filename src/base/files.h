#pragma once
// Small file-system queries and writes.

#include <optional>
#include <string>
#include <string_view>

namespace tarvok {

// The text of a symbolic link, not resolved further; nullopt when `path` is
// missing or not a link.
std::optional<std::string> readLinkText(const std::string& path);

// Writes all of `data` to `fd`, going on after short and interrupted
// writes. Returns 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view data);

}  // namespace tarvok
