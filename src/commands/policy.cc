/*
 * Reads two comma-separated environment settings into optional lists and answers whether an action
 * or a path is covered by them. An absent list allows everything, while a present one allows only
 * what it names. A path is first refused for a fragment, then decoded, then refused for dot
 * segments, and finally matched against the prefixes. Decoding has to come before the last two
 * steps, because "%2e%2e" shows itself as ".." only afterwards.
 */
#include "commands/policy.h"

#include <algorithm>
#include <cstdlib>

#include "base/text.h"

namespace tarvok {
namespace {

std::optional<std::vector<std::string>> listSetting(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return settingList(v);
}

// The path part (the query dropped) with its %XX escapes decoded; nullopt
// for a broken escape.
std::optional<std::string> decodedPath(std::string_view path) {
  path = path.substr(0, path.find('?'));
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // Both digits must lie inside the path: "/a%4" has size 4 with the "%" at 2, so 2 + 2 reaches
    // the end and the escape is broken.
    if (i + 2 >= path.size()) return std::nullopt;
    const int hi = hexDigitValue(path[i + 1]);
    const int lo = hexDigitValue(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool hasDotSegment(std::string_view path) {
  for (std::string_view segment : splitAll(path, '/')) {
    if (segment == "." || segment == "..") return true;
  }
  return false;
}

bool underPrefix(std::string_view path, std::string_view prefix) {
  if (prefix.empty() || path.substr(0, prefix.size()) != prefix) return false;
  // The index is read only once the sizes are known to differ, so it stays in range. "/config"
  // covers "/config/x" but not "/configs"; a prefix written "/config/" does not cover "/config".
  return path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/';
}

}  // namespace

std::vector<std::string> settingList(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view entry : splitAll(text, ',')) {
    entry = trimSpace(entry);
    if (!entry.empty()) out.emplace_back(entry);
  }
  return out;
}

CommandPolicy CommandPolicy::fromEnvironment() {
  CommandPolicy p;
  p.allowedActions = listSetting("AGENT_ALLOWED_ACTIONS");
  p.caddyPaths = listSetting("AGENT_CADDY_PATHS");
  return p;
}

bool CommandPolicy::allowsAction(std::string_view action) const {
  if (!allowedActions) return true;
  return std::find(allowedActions->begin(), allowedActions->end(), action) != allowedActions->end();
}

bool CommandPolicy::allowsCaddyPath(std::string_view path) const {
  if (!caddyPaths) return true;
  // A fragment never reaches the server: "/allowed/..#" would be checked as
  // one path and sent as another.
  if (path.find('#') != std::string_view::npos) return false;
  std::optional<std::string> decoded = decodedPath(path.empty() ? "/" : path);
  if (!decoded || hasDotSegment(*decoded)) return false;
  return std::any_of(caddyPaths->begin(), caddyPaths->end(),
                     [&](const std::string& prefix) { return underPrefix(*decoded, prefix); });
}

}  // namespace tarvok
