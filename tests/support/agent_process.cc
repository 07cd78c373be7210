/*
 * Starts a program with posix_spawn, its standard error tied to a pipe, and collects what it
 * writes on a background thread. The constructor builds the environment and spawns, the thread
 * appends to output_ under mu_, and output() copies it under the same lock. alive(), waitExit()
 * and the destructor go through reap(), which stores the wait status once.
 */
#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace tarvok::testing {

AgentProcess::AgentProcess(const std::string& binary, std::vector<std::string> env,
                           std::vector<std::string> args) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy dup2 makes on standard
  // error lacks the flag and survives.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  // One entry per name (getenv takes the first), the given ones winning.
  std::vector<std::string> envStrings;
  const auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  const auto overridden = [&](const std::string& e) {
    for (const auto& mine : env) {
      if (nameOf(mine) == nameOf(e)) return true;
    }
    return false;
  };
  for (const char* dir : {"STATE_DIRECTORY", "RUNTIME_DIRECTORY"}) {
    if (overridden(std::string(dir) + "=")) continue;
    // One scratch directory serves both names. Only this parent is created here, not the two paths
    // below it.
    if (scratch_.empty()) {
      char pattern[] = "/tmp/tarvok-agent-dirs-XXXXXX";
      if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
      scratch_ = pattern;
    }
    env.push_back(std::string(dir) + "=" + scratch_ + "/" + dir);
  }
  for (char** e = environ; *e; ++e) {
    if (!overridden(*e)) envStrings.emplace_back(*e);
  }
  for (auto& e : env) envStrings.push_back(std::move(e));
  // These pointers refer into envStrings, which must not change again before the spawn.
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = binary;
  std::vector<char*> argv{path.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("spawn failed");
  }
  readFd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(readFd_, buf, sizeof buf)) > 0) {
      std::lock_guard lock(mu_);
      output_.append(buf, static_cast<size_t>(n));
    }
  });
}

AgentProcess::~AgentProcess() {
  // A reaped pid may already belong to another process, so the kill is sent only while no status
  // is stored.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    reap(0);
  }
  // The reader ends at end of file, so the join follows the kill, and the descriptor is closed
  // only once nobody reads it.
  reader_.join();
  ::close(readFd_);
  if (!scratch_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }
}

std::string AgentProcess::output() {
  std::lock_guard lock(mu_);
  return output_;
}

// With WNOHANG waitpid returns 0 while the child runs, hence false; with 0 it blocks. The status
// is kept because a child can be waited for only once.
bool AgentProcess::reap(int flags) {
  if (status_) return true;
  int status = 0;
  if (::waitpid(pid_, &status, flags) != pid_) return false;
  status_ = status;
  return true;
}

bool AgentProcess::alive() {
  return !reap(WNOHANG);
}

std::optional<int> AgentProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Polls before looking at the clock, so a zero timeout still notices a finished process.
  while (!reap(WNOHANG) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

}  // namespace tarvok::testing
