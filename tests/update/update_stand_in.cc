// A stand-in for a downloaded build: answers --version as the agent does,
// with TARVOK_STAND_IN_VERSION (1.3.0 by default; "-": as another program
// would), and fails otherwise.

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    const char* version = std::getenv("TARVOK_STAND_IN_VERSION");
    if (version != nullptr && std::strcmp(version, "-") == 0) {
      std::printf("another-program 1.0\n");
      return 0;
    }
    std::printf("tarvok-agent %s (linux/test)\n", version != nullptr ? version : "1.3.0");
    return 0;
  }
  return 1;
}
