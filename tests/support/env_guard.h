#pragma once
// Sets or unsets environment variables for one scope and restores them.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvok::testing {

class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  EnvGuard& set(const std::string& name, const std::string& value);
  EnvGuard& unset(const std::string& name);
  // Every proxy variable, both cases, points at `proxyURL`; NO_PROXY unset.
  EnvGuard& proxyAll(const std::string& proxyURL);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tarvok::testing
