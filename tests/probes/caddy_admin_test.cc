// Where the web server's admin API is, as AGENT_CADDY_ADMIN says.

#include "probes/caddy_admin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/env_guard.h"

namespace tarvok {
namespace {

TEST(CaddyAdminAddress, WebServerNotation) {
  struct Case {
    std::string text, baseURL, unixSocket, error;
  };
  const std::vector<Case> cases = {
      {"", "http://localhost:2019", "", ""},
      {"localhost:2019", "http://localhost:2019", "", ""},
      {":2020", "http://localhost:2020", "", ""},
      {"tcp/127.0.0.1:2019", "http://127.0.0.1:2019", "", ""},
      {"tcp6/[::1]:2019", "http://[::1]:2019", "", ""},
      {"unix//run/caddy/admin.sock", "http://localhost", "/run/caddy/admin.sock", ""},
      {"localhost", "", "", "endereço \"localhost\" inválido: falta a porta (host:porta)"},
      {"localhost:http", "", "", "endereço \"localhost:http\" inválido: porta \"http\" inválida"},
      {"localhost:+80", "", "", "endereço \"localhost:+80\" inválido: porta \"+80\" inválida"},
      {"localhost:65536", "", "",
       "endereço \"localhost:65536\" inválido: porta \"65536\" inválida"},
      {"u@evil:2019", "", "", "endereço \"u@evil:2019\" inválido: host \"u@evil\" inválido"},
      {"udp/localhost:2019", "", "",
       "endereço \"udp/localhost:2019\" inválido: use host:porta ou unix/<caminho>"},
      {"unix/", "", "", "endereço \"unix/\" inválido: falta o caminho do socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<CaddyAdminAddress> got = parseCaddyAdminAddress(c.text);
    // A case with an error text expects no value, so the loop moves on before the lines that read
    // one.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->baseURL, c.baseURL);
    EXPECT_EQ(got->unixSocket, c.unixSocket);
  }

  // Read from the environment, the same error gets the variable's name in front, so the operator
  // can tell which setting to correct.
  testing::EnvGuard env;
  env.set("AGENT_CADDY_ADMIN", "localhost");
  const Result<CaddyAdminAddress> fromEnv = caddyAdminAddress();
  ASSERT_FALSE(fromEnv.ok());
  EXPECT_EQ(fromEnv.error().message,
            "AGENT_CADDY_ADMIN: endereço \"localhost\" inválido: falta a porta (host:porta)");
}

}  // namespace
}  // namespace tarvok
