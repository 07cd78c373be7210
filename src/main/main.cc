// tarvok-agent: reports this host to the control plane and carries out its
// commands. Without arguments it is the agent, configured by environment
// variables; with one of the operator's commands (--help) it answers that
// and exits.

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/clock.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/service_notify.h"
#include "controlplane/access.h"
#include "engine/engine.h"
#include "main/agent_loop.h"
#include "main/command_line.h"
#include "monitor/monitor.h"
#include "probes/inventory.h"
#include "tarvok/build_config.h"
#include "update/daily_update.h"
#include "update/update_state.h"

int main(int argc, char** argv) {
  using namespace tarvok;
  // Nothing of the agent runs for a command.
  if (argc > 1) return runCommandLine(argc, argv);

  // A write to a pipe nobody reads (stderr whose reader has gone, a peer that
  // closed) must fail with EPIPE, not end the agent. First of all, so that it
  // holds for every thread started later.
  ::signal(SIGPIPE, SIG_IGN);
  // A fixed threshold: glibc's own rises after each large free, and later big blocks stay resident.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Before any thread starts.
  initHttp();
  getProcessorCount();

  // Read once: a token file refused now is a configuration the operator
  // must fix, not one to run without.
  auto access = ControlPlaneAccess::fromEnvironment();
  if (!access) {
    logf("[Agent] Configuração recusada: {}", access.error().message);
    return 1;
  }
  static const ControlPlaneAccess controlPlane = std::move(*access);

  // The shared client and the clock live as long as the process; the tasks
  // never end them.
  static HttpClient sharedClient(controlPlane.clientOptions(std::chrono::seconds(10)));
  // The engine's socket is read from the environment once, before any task
  // uses it; the process's environment does not change.
  static const EngineClient engine = EngineClient::fromEnvironment();
  static RealClock clock;
  // What the tasks report for `tarvok-agent status`.
  static StatusRecorder status(
      build::kVersion, ::getpid(), clock.wallNow(),
      std::chrono::duration_cast<std::chrono::seconds>(AgentLoopOptions{}.period));
  if (!readMonitorSettings().enabled) status.monitor(MonitorStatus{});
  // Said before the daily check can say it skips that version.
  const UpdatePlaces updatePlaces = systemUpdatePlaces();
  logRolledBackVersion(updatePlaces, &status);
  std::thread([] { dailyUpdateLoop(sharedClient, clock, &status); }).detach();
  std::thread([] { containerMonitorLoop(controlPlane, engine, clock, &status); }).detach();

  AgentLoopOptions options;
  options.policy = CommandPolicy::fromEnvironment();
  options.updatePlaces = updatePlaces;
  options.access = controlPlane;
  options.status = &status;
  // systemd's notify socket (a Type=notify unit): ready once the loop runs,
  // then the loop's watchdog pings. Without one nothing is sent.
  auto notifier = ServiceNotifier::fromEnvironment();
  if (!notifier) logf("[Agent] {}", notifier.error().message);
  const ServiceNotifier serviceManager = notifier ? std::move(*notifier) : ServiceNotifier{};
  options.notifier = &serviceManager;
  runAgentLoop(clock, engine, options, std::stop_token{});
  return 0;
}
