/*
 * Parses the agent's command line and carries out the commands that print something and exit.
 * Arguments become a CommandLine, whose kind selects a function that fills a CommandOutput with
 * text for stdout, text for stderr and an exit status; writing those texts out is left to the end
 * of runCommandLine. The check command is the exception, as its output and status come from
 * runCheck. The status report is built from the state file by small formatters, one per row, which
 * share a single `now` so that the ages in a report agree with one another.
 */
#include "main/command_line.h"

#include <signal.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/json_writer.h"
#include "base/text.h"
#include "base/time_util.h"
#include "main/check.h"
#include "tarvok/build_config.h"
#include "update/update_state.h"

namespace tarvok {
namespace {

// A text from outside (a command's target, an error) as one harmless piece
// of a terminal line: control characters, C0 or C1, would move the cursor or
// end the line.
std::string printable(std::string_view text) {
  return replaceControls(text, '?');
}

// Timestamp plus distance from `now`, in either direction, because the daily check's next run
// normally lies ahead. The age is cut to whole seconds toward zero, so a time 400 ms ahead counts
// as 0 and reads "ago", while one 90 s ahead gives -90 and is negated for the "in" form.
std::string ago(SystemTime t, SystemTime now) {
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - t);
  if (age.count() < 0)
    return fmt::format("{} (in {})", formatLogTimestamp(t), formatDuration(-age));
  return fmt::format("{} ({} ago)", formatLogTimestamp(t), formatDuration(age));
}

std::string postLine(const std::optional<PostStatus>& post, SystemTime now) {
  if (!post) return "none yet";
  // An error outcome shows its message in place of an HTTP status.
  if (post->outcome == "error") {
    return fmt::format("{}: error: {}", ago(post->at, now), printable(post->error));
  }
  return fmt::format("{}: {}, HTTP {}", ago(post->at, now), printable(post->outcome),
                     post->httpStatus);
}

std::string commandRow(const std::optional<CommandStatus>& c, SystemTime now) {
  if (!c) return "none since start";
  return fmt::format("{}: {} {} (id {}): {} in {}", ago(c->at, now), printable(c->action),
                     printable(c->target), printable(c->id), printable(c->outcome),
                     formatDuration(std::chrono::milliseconds(c->durationMs)));
}

std::string monitorLine(const std::optional<MonitorStatus>& m, SystemTime now) {
  // An absent monitor status and a disabled one read the same.
  if (!m || !m->enabled) return "off (AGENT_MONITOR is not 1)";
  std::string line =
      fmt::format("every {}, escalates after {} tries: ",
                  formatDuration(std::chrono::seconds(m->intervalSeconds)), m->maxTries);
  // The counts and names describe a pass, so they are left out until one has been made.
  if (!m->lastPass) return line + "no pass yet";
  line += fmt::format("{} watched, {} failing, {} escalated", m->watched, m->failing, m->escalated);
  if (!m->escalatedNames.empty()) {
    line += " (";
    for (size_t i = 0; i < m->escalatedNames.size(); ++i) {
      if (i > 0) line += ", ";
      line += printable(m->escalatedNames[i]);
    }
    // The name list may be shorter than the count: two names with `escalated` at 5 print as " (a,
    // b, ...)". With no names at all the parentheses are dropped, and only the count shows.
    if (static_cast<int64_t>(m->escalatedNames.size()) < m->escalated) line += ", ...";
    line += ")";
  }
  line += fmt::format("; last pass {}", ago(*m->lastPass, now));
  if (m->listingFailed) line += ", which could not list the containers";
  return line;
}

// Joins two independent halves, the next check and the last one. Either may be absent, so a status
// with neither reads "no next check; none done since start".
std::string dailyLine(const std::optional<DailyCheckStatus>& d, SystemTime now) {
  if (!d) return "not scheduled yet";
  std::string line = d->next ? fmt::format("next {}", ago(*d->next, now)) : "no next check";
  if (!d->last) return line + "; none done since start";
  line += fmt::format("; last {}: ", ago(*d->last, now));
  if (d->lastResult == "error") {
    line += "error: " + printable(d->lastError);
  } else if (d->lastResult == "current") {
    line += fmt::format("up to date (latest {})",
                        d->lastVersion.empty() ? "not given" : printable(d->lastVersion));
  } else if (d->lastResult == "newer") {
    line += fmt::format("found {}, installing", printable(d->lastVersion));
  } else if (d->lastResult == "skipped") {
    line += fmt::format("{} skipped (rolled back on this host)", printable(d->lastVersion));
  } else {
    // A result word not handled above is shown as it stands, so a new one still reaches the
    // operator.
    line += printable(d->lastResult);
  }
  return line;
}

std::string updateLine(const std::optional<UpdateStatus>& u, SystemTime now) {
  if (!u) return "none";
  const std::string version = u->version.empty() ? "(unknown version)" : printable(u->version);
  // A rollback has its own wording and returns early, so its outcome and error are not printed.
  if (u->source == "rollback") {
    return fmt::format("{}: {} was rolled back: it did not report healthy", ago(u->at, now),
                       version);
  }
  return fmt::format("{}: {} by the {}: {}{}", ago(u->at, now), version,
                     u->source == "daily" ? "daily check" : printable(u->source),
                     printable(u->outcome), u->error.empty() ? "" : ": " + printable(u->error));
}

// Pads the label to 13 columns, so "daily check" (11 characters) gets two spaces after it. Padding
// never truncates: a label of 13 or more would run straight into the text.
std::string row(std::string_view label, const std::string& text) {
  return fmt::format("{:<13}{}\n", label, text);
}

bool processExists(int64_t pid) {
  // To kill(), 0 means the caller's own process group and negative values mean groups or every
  // process, so these must not get through as if they named one process.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests whether the process can be signalled. EPERM means it
  // exists but belongs to someone else, which matters when status is run by an ordinary user
  // against a root service.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  if (args.empty()) return cl;
  const std::string& first = args[0];
  // Counts the leading arguments that were understood, so args[used] is the first one that was
  // not. "status --json x" ends with 2 and reports "x"; "check -v" ends with 1 and reports "-v";
  // an unknown first word sets it to 0 and is itself reported.
  size_t used = 1;
  if (first == "--version") {
    cl.kind = CommandLine::Kind::Version;
  } else if (first == "--help" || first == "-h") {
    cl.kind = CommandLine::Kind::Help;
  } else if (first == "check" || first == "status") {
    cl.kind = first == "check" ? CommandLine::Kind::Check : CommandLine::Kind::Status;
    if (args.size() > 1 && args[1] == "--json") {
      cl.json = true;
      used = 2;
    }
  } else {
    used = 0;
  }
  // Anything left over overrides the kind already chosen, so "--version x" is an error and prints
  // no version.
  if (used < args.size()) {
    cl.kind = CommandLine::Kind::Invalid;
    cl.json = false;
    cl.argument = args[used];
  }
  return cl;
}

std::string versionText() {
  return fmt::format("tarvok-agent {} ({})\n", build::kVersion, build::kPlatform);
}

// The state file path is derived from the same directory that runCommandLine hands to
// statusCommand, so the help names the file that is really read. The text is a format string: a
// literal brace added to it must be doubled.
std::string helpText() {
  return fmt::format(
      "Usage: tarvok-agent [COMMAND]\n"
      "\n"
      "Reports this host to its control plane and carries out the control plane's\n"
      "commands. The tarvok-agent service runs it without arguments, as root.\n"
      "\n"
      "Commands:\n"
      "  (none)           run the agent\n"
      "  check [--json]   check the settings and what the agent must reach, then exit\n"
      "  status [--json]  show what the running agent last did (from {})\n"
      "  --version        print the version and exit\n"
      "  --help           print this help and exit\n"
      "\n"
      "Settings are environment variables, described in the README (in\n"
      "/usr/share/doc/tarvok-agent/) and in the comments of /etc/default/tarvok-agent,\n"
      "the file the service reads them from.\n",
      statusFilePath(systemUpdatePlaces().runDir));
}

// The clock and the process test are passed in, so the result depends only on the arguments and
// the state file. A file that cannot be read yields an error on `err`, and with `json` an object
// on `out` as well, so a JSON consumer still gets a document to parse.
CommandOutput statusCommand(bool json, const std::string& runDir, SystemTime now,
                            bool (*pidAlive)(int64_t pid)) {
  CommandOutput result;
  const std::string path = statusFilePath(runDir);
  bool missing = false;
  auto status = readStatusFile(runDir, &missing);
  if (!status) {
    result.exitCode = missing ? kStatusMissing : kStatusUnreadable;
    result.err = missing ? fmt::format(
                               "tarvok-agent: no state file at {}: the agent is not running, or "
                               "has not written it yet (systemctl status tarvok-agent)\n",
                               path)
                         : fmt::format("tarvok-agent: cannot read the state file: {}\n",
                                       status.error().message);
    if (json) {
      JsonWriter w;
      w.beginObject().member("state_file", path).member("running", false);
      w.member("error", missing ? "no state file" : status.error().message).endObject();
      result.out = std::move(w).str() + "\n";
    }
    return result;
  }
  StatusAge age = statusAge(*status, now);
  // Liveness is filled in before either the exit status or the JSON is produced, since both use
  // it.
  age.pidAlive = pidAlive(status->pid);
  // A stale or orphaned state sets the exit status but is still printed in full, in both formats.
  if (age.stale || !age.pidAlive) result.exitCode = kStatusStale;
  if (json) {
    result.out = encodeAgentStatus(*status, &age) + "\n";
    return result;
  }

  const AgentStatus& s = *status;
  std::string& out = result.out;
  out += fmt::format("tarvok-agent {} (pid {}), started {}\n", printable(s.version), s.pid,
                     ago(s.startedAt, now));
  out += fmt::format("state of {} ({})\n", ago(s.writtenAt, now), path);
  // A dead process takes precedence over staleness, as it already explains why the file is no
  // longer rewritten.
  if (!age.pidAlive) {
    out += fmt::format("NOT RUNNING: the agent that wrote it (pid {}) is gone\n", s.pid);
  } else if (age.stale) {
    out += fmt::format(
        "STALE: not rewritten for more than {} periods of {}: the agent hangs or has stopped\n",
        kStalePeriods, formatDuration(std::chrono::seconds(s.periodSeconds)));
  }
  out += "\n";
  out += row("heartbeat", postLine(s.heartbeat, now));
  out += row("metrics", postLine(s.metrics, now));
  out += row("command", commandRow(s.command, now));
  out += row("monitor", monitorLine(s.monitor, now));
  out += row("daily check", dailyLine(s.dailyCheck, now));
  out += row("update", updateLine(s.update, now));
  return result;
}

int runCommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const CommandLine cl = parseCommandLine(args);
  CommandOutput result;
  switch (cl.kind) {
    case CommandLine::Kind::Agent:  // not reached: main runs the agent itself
      return 0;
    case CommandLine::Kind::Version:
      result.out = versionText();
      break;
    case CommandLine::Kind::Help:
      result.out = helpText();
      break;
    case CommandLine::Kind::Check:
      // Returns directly because runCheck does its own output, so the writing and flush below do
      // not apply to it.
      return runCheck(cl.json);
    case CommandLine::Kind::Status:
      result = statusCommand(cl.json, systemUpdatePlaces().runDir, std::chrono::system_clock::now(),
                             processExists);
      break;
    case CommandLine::Kind::Invalid:
      result.exitCode = 2;
      result.err =
          fmt::format("tarvok-agent: unknown argument '{}'; see --help\n", printable(cl.argument));
      break;
  }
  std::fputs(result.out.c_str(), stdout);
  std::fputs(result.err.c_str(), stderr);
  // Buffered output may fail only when flushed, for instance on a full disk. Status 1 then
  // replaces the command's own, so a script does not take cut-off output for a complete result.
  return std::fflush(stdout) == 0 ? result.exitCode : 1;
}

}  // namespace tarvok
