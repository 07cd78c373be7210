// Runs one installation in a process of its own, for the tests that need to
// see the process end: TARVOK_TEST_EXE is the target, TARVOK_TEST_URL the
// download. Exits 3 if the installer returns.

#include <cstdio>
#include <cstdlib>

#include "base/http_client.h"
#include "update/self_update.h"

int main() {
  tarvok::initHttp();
  const char* exe = std::getenv("TARVOK_TEST_EXE");
  const char* url = std::getenv("TARVOK_TEST_URL");
  const tarvok::Status st = tarvok::applySelfUpdateTo(exe ? exe : "", url ? url : "", "");
  std::fprintf(stderr, "installer returned: %s\n", st.ok() ? "ok" : st.error().message.c_str());
  return 3;
}
