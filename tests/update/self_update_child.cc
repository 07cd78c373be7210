// Runs one installation in a process of its own, for the tests that need to
// see the process end: TARVOK_TEST_EXE is the target, TARVOK_TEST_URL the
// download, TARVOK_TEST_VERSION the announced version; the workspace is the
// one systemd's variables name. Exits 3 if the installer returns.

#include <cstdio>
#include <cstdlib>

#include "base/http_client.h"
#include "update/self_update.h"

int main() {
  tarvok::initHttp();
  const char* exe = std::getenv("TARVOK_TEST_EXE");
  const char* url = std::getenv("TARVOK_TEST_URL");
  const char* version = std::getenv("TARVOK_TEST_VERSION");
  const tarvok::Status st = tarvok::applySelfUpdateTo(exe ? exe : "", tarvok::systemUpdatePlaces(),
                                                      url ? url : "", "", version ? version : "");
  std::fprintf(stderr, "installer returned: %s\n", st.ok() ? "ok" : st.error().message.c_str());
  return 3;
}
