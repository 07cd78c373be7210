#pragma once
// The built agent as a child process, with its standard error captured.
// Killed (SIGKILL) and reaped when the object goes.

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvok::testing {

class AgentProcess {
 public:
  // Runs `binary` with this process's environment plus `env` ("NAME=value";
  // later entries win).
  AgentProcess(const std::string& binary, std::vector<std::string> env);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  std::string output();
  bool alive();

 private:
  pid_t pid_ = -1;
  int readFd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string output_;
};

}  // namespace tarvok::testing
