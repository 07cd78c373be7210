// Which engine a version reply names.

#include <gtest/gtest.h>

#include <string>

#include "engine/engine.h"

namespace tarvok {
namespace {

// The function works on the reply text alone, so no engine is needed, and a body that is not JSON
// gives the same result as one without usable fields: not Podman, empty version.
TEST(EngineIdentity, TheVersionReplyNamesTheEngine) {
  struct Case {
    const char* body;
    EngineIdentity want;
  };
  // A component called "Podman Engine", in any letter case, decides the podman flag. Its own
  // version comes first, so "5.0.0" beats the outer "x"; without one the outer version is used, as
  // with 4.9.3. A version that is not text, such as 3, counts as none.
  const Case cases[] = {
      // Podman 4.3's reply: its component's version wins.
      {R"({"Platform":{"Name":"linux/amd64/debian-12"},"Components":[{"Name":"Podman Engine",)"
       R"("Version":"4.3.1","Details":{"APIVersion":"4.3.1"}},{"Name":"Conmon",)"
       R"("Version":"conmon version 2.1.6"}],"Version":"4.3.1","ApiVersion":"1.41"})",
       {true, "4.3.1"}},
      {R"({"Components":[{"Name":"podman engine","Version":"5.0.0"}],"Version":"x"})",
       {true, "5.0.0"}},
      {R"({"Components":[{"Name":"Podman Engine"}],"Version":"4.9.3"})", {true, "4.9.3"}},
      {R"({"Platform":{"Name":"Docker Engine - Community"},"Components":[{"Name":"Engine",)"
       R"("Version":"20.10.24"},{"Name":"containerd","Version":"1.6.20"}],)"
       R"("Version":"20.10.24","ApiVersion":"1.41"})",
       {false, "20.10.24"}},
      // Odd shapes: no Podman component, no version.
      {R"({"Components":"Podman Engine","Version":3})", {false, ""}},
      {R"({"Components":[null,1,{"Name":5}]})", {false, ""}},
      {"Not Found", {false, ""}},
      {"", {false, ""}},
  };
  for (const auto& c : cases) {
    const EngineIdentity got = engineIdentityFromVersion(c.body);
    EXPECT_EQ(got.podman, c.want.podman) << c.body;
    EXPECT_EQ(got.version, c.want.version) << c.body;
  }
}

}  // namespace
}  // namespace tarvok
