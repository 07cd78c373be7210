#pragma once
// The built agent as a child process, with its standard error captured.
// Killed (SIGKILL) and reaped when the object goes.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvok::testing {

class AgentProcess {
 public:
  // Runs `binary` with `args` and this process's environment plus `env`
  // ("NAME=value"; later entries win). Unless `env` names them,
  // STATE_DIRECTORY and RUNTIME_DIRECTORY point into a scratch directory
  // removed with the object, so the agent's healthy marker and update files
  // stay out of the host's /run and /var/lib.
  AgentProcess(const std::string& binary, std::vector<std::string> env,
               std::vector<std::string> args = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  std::string output();
  bool alive();
  // Waits up to `timeout` for the process to end; its wait status
  // (waitpid's), or nothing while it still runs.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

 private:
  // Reaps the process if it has ended; true once it has.
  bool reap(int flags);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int readFd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string output_;
  std::string scratch_;
};

}  // namespace tarvok::testing
