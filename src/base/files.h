#pragma once
// Small file-system queries.

#include <optional>
#include <string>

namespace tarvok {

// The text of a symbolic link, not resolved further; nullopt when `path` is
// missing or not a link.
std::optional<std::string> readLinkText(const std::string& path);

}  // namespace tarvok
