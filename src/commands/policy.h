#pragma once
// What an operator lets the control plane do on this host: which actions
// run, and which paths of the web server's admin API the relay may reach.
// With neither setting everything is allowed, as it always was.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok {

struct CommandPolicy {
  // AGENT_ALLOWED_ACTIONS: the action names that may run, matched exactly
  // and with case; nullopt allows every action.
  std::optional<std::vector<std::string>> allowedActions;
  // AGENT_CADDY_PATHS: the admin-API path prefixes the relay may reach;
  // nullopt allows every path.
  std::optional<std::vector<std::string>> caddyPaths;

  // Both settings as comma-separated lists: entries are trimmed of white
  // space and empty ones dropped. A setting that is present but lists
  // nothing allows nothing.
  static CommandPolicy fromEnvironment();

  bool allowsAction(std::string_view action) const;
  // The path (with its query, as the command gives it or as a request
  // sends it; empty is "/") must hold no "#", since a fragment is never
  // sent; it is decoded and must then hold no "." or ".." segment and begin
  // with one of the prefixes, ending at a segment's edge
  // ("/config/apps/http" allows "/config/apps/http/x", not
  // "/config/apps/https").
  bool allowsCaddyPath(std::string_view path) const;
};

// A comma-separated setting: its entries, trimmed, the empty ones dropped.
std::vector<std::string> settingList(std::string_view text);

}  // namespace tarvok
