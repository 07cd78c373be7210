// tarvok-agent: reports this host to the control plane and carries out its
// commands. Takes no arguments; configured by environment variables.

#include <malloc.h>
#include <signal.h>

#include <thread>

#include "base/clock.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/service_notify.h"
#include "controlplane/access.h"
#include "engine/engine.h"
#include "main/agent_loop.h"
#include "monitor/monitor.h"
#include "probes/inventory.h"
#include "update/daily_update.h"
#include "update/update_state.h"

int main() {
  using namespace tarvok;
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
  // Said before the daily check can say it skips that version.
  const UpdatePlaces updatePlaces = systemUpdatePlaces();
  logRolledBackVersion(updatePlaces);
  std::thread([] { dailyUpdateLoop(sharedClient, clock); }).detach();
  std::thread([] { containerMonitorLoop(controlPlane, engine, clock); }).detach();

  AgentLoopOptions options;
  options.policy = CommandPolicy::fromEnvironment();
  options.updatePlaces = updatePlaces;
  options.access = controlPlane;
  // systemd's notify socket (a Type=notify unit): ready once the loop runs,
  // then the loop's watchdog pings. Without one nothing is sent.
  auto notifier = ServiceNotifier::fromEnvironment();
  if (!notifier) logf("[Agent] {}", notifier.error().message);
  const ServiceNotifier serviceManager = notifier ? std::move(*notifier) : ServiceNotifier{};
  options.notifier = &serviceManager;
  runAgentLoop(clock, engine, options, std::stop_token{});
  return 0;
}
