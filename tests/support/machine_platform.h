#pragma once
// The platform this process runs as, from the kernel (or the emulator that
// stands for it), in the names the agent gives builds: what --version must
// print, whichever build runs the test.

#include <sys/utsname.h>

#include <string>

namespace tarvok::testing {

inline std::string machinePlatform() {
  utsname u{};
  ::uname(&u);
  const std::string machine = u.machine;
  if (machine == "x86_64") return "linux/amd64";
  if (machine == "aarch64") return "linux/arm64";
  return "linux/" + machine;
}

}  // namespace tarvok::testing
