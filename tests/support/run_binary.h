/*
 * The child's two streams go to files in a scratch directory under /tmp, so a child that prints a
 * lot cannot block on a full pipe while the parent only polls for its end. One blocking call
 * builds the environment and arguments, spawns, waits within the limit, reads both files back and
 * removes them. No state is kept between calls.
 */
#pragma once
// Runs an executable to its end with its standard output and standard error
// captured apart, for commands that answer and exit.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarvok::testing {

struct BinaryRun {
  // Also none when the spawn fails or a signal ends the child.
  std::optional<int> exitCode;  // none: it did not end in time (then killed)
  std::string out, err;
};

// Runs `binary` with `args`, this process's environment plus `env`
// ("NAME=value", replacing a variable of the same name), for at most
// `limit`.
inline BinaryRun runBinary(const std::string& binary, const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {},
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  char pattern[] = "/tmp/tarvok-run-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  const std::string outPath = dir + "/out", errPath = dir + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> envStrings;
  const auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    // Whole names are compared: PATH=/x replaces PATH=/bin but leaves PATHS=/y alone.
    for (const auto& mine : env) replaced = replaced || nameOf(mine) == nameOf(*e);
    if (!replaced) envStrings.emplace_back(*e);
  }
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // The pointers lead into envStrings, which must not grow from here on, as that could move the
  // text. The same holds for argStrings and argv.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{binary};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  BinaryRun run;
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t done = 0;
    // waitpid gives 0 while the child runs, so its end or an error leaves the loop. It is asked
    // before the clock, so a limit of zero still gets one look.
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The blocking wait after the kill reaps the child, so its files are final when they are read.
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
      run.exitCode = WEXITSTATUS(status);
    }
  }
  const auto slurp = [](const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
  };
  run.out = slurp(outPath);
  run.err = slurp(errPath);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  ::rmdir(dir.c_str());
  return run;
}

}  // namespace tarvok::testing
