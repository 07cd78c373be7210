// Stands in for the check command until it is built.

#include <cstdio>

#include "main/command_line.h"

namespace tarvok {

int runCheck(bool /*json*/) {
  std::fputs("tarvok-agent: check is not built yet\n", stderr);
  return 2;
}

}  // namespace tarvok
