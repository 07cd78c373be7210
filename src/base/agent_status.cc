/*
 * Collects the latest reports of an agent's tasks, stores them as one JSON file, and reads that
 * file back to judge how old it is. Reports go through StatusRecorder, which trims long texts and
 * keeps the newest report of each kind under one mutex. A snapshot of it is encoded and put in
 * place by writeStatusFile, while readStatusFile bounds the input and hands it to
 * decodeAgentStatus. Encoder and decoder share nothing but their key names, so a key renamed on
 * one side silently reads as empty on the other. Times travel as RFC 3339 text, which parseRFC3339
 * turns back into a SystemTime.
 */
#include "base/agent_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace tarvok {
namespace {

// At most kStatusTextLimit bytes, cut before a character, not inside one.
std::string capped(std::string text) {
  if (text.size() <= kStatusTextLimit) return text;
  // Here the text is longer than the limit, so text[end] exists. It is the first byte to be
  // dropped; while it is a UTF-8 continuation byte (10xxxxxx), the cut would split a character and
  // moves back. With a two-byte character at bytes 511 and 512, end goes from 512 to 511 and the
  // whole character is dropped.
  size_t end = kStatusTextLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// Only the error text is trimmed; the outcome is stored as given.
PostStatus cappedPost(PostStatus post) {
  post.error = capped(std::move(post.error));
  return post;
}

void writeTime(JsonWriter& w, std::string_view key, const std::optional<SystemTime>& t) {
  w.key(key);
  if (t) {
    w.string(formatRFC3339Local(*t));
  } else {
    w.null();
  }
}

// An object member that is null while its part has not happened yet.
template <typename T, typename Fill>
void writeSection(JsonWriter& w, std::string_view key, const std::optional<T>& value, Fill fill) {
  // The key is written before the test, so an empty section still appears by name. The fill
  // callback writes members only, since the braces are placed here.
  w.key(key);
  if (!value) {
    w.null();
    return;
  }
  w.beginObject();
  fill(*value);
  w.endObject();
}

void writePost(JsonWriter& w, std::string_view key, const std::optional<PostStatus>& post) {
  writeSection(w, key, post, [&w](const PostStatus& p) {
    writeTime(w, "at", p.at);
    w.member("outcome", p.outcome);
    w.member("http_status", static_cast<int64_t>(p.httpStatus));
    w.member("error", p.error);
  });
}

// Members read leniently: a missing member or one of another type reads as
// empty, so a file from a newer or older build still shows what it can.
std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t integer(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

bool boolean(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A missing or non-string member becomes an empty text, whose length parseRFC3339 refuses, so it
// ends as nullopt like a malformed time does.
std::optional<SystemTime> time(const Json& j, const char* key) {
  return parseRFC3339(text(j, key));
}

// The section `key` when it is an object.
const Json* section(const Json& j, const char* key) {
  auto it = j.find(key);
  // The pointer refers into `j` and is valid only as long as that value lives unchanged.
  return it != j.end() && it->is_object() ? &*it : nullptr;
}

// A null or missing section gives nullopt, which keeps "no post yet" apart from a post with empty
// fields.
std::optional<PostStatus> readPost(const Json& j, const char* key) {
  const Json* s = section(j, key);
  if (s == nullptr) return std::nullopt;
  PostStatus post;
  // An unreadable time falls back to the clock's epoch instead of discarding the rest of the
  // section.
  post.at = time(*s, "at").value_or(SystemTime{});
  post.outcome = text(*s, "outcome");
  post.httpStatus = static_cast<int>(integer(*s, "http_status"));
  post.error = text(*s, "error");
  return post;
}

}  // namespace

StatusRecorder::StatusRecorder(std::string version, int64_t pid, SystemTime startedAt,
                               std::chrono::seconds period) {
  status_.version = std::move(version);
  status_.pid = pid;
  status_.startedAt = startedAt;
  status_.periodSeconds = period.count();
}

// Replaces the previous post, so no history is kept. The trimming comes before the lock, which
// keeps the mutex held just for the move; the other reporting methods follow the same order.
void StatusRecorder::heartbeat(PostStatus post) {
  post = cappedPost(std::move(post));
  std::lock_guard lock(mu_);
  status_.heartbeat = std::move(post);
}

void StatusRecorder::metrics(PostStatus post) {
  post = cappedPost(std::move(post));
  std::lock_guard lock(mu_);
  status_.metrics = std::move(post);
}

void StatusRecorder::command(CommandStatus command) {
  command.id = capped(std::move(command.id));
  command.action = capped(std::move(command.action));
  command.target = capped(std::move(command.target));
  std::lock_guard lock(mu_);
  status_.command = std::move(command);
}

void StatusRecorder::monitor(MonitorStatus monitor) {
  // Only the list of names is shortened. The `escalated` count stays as reported, so it can be
  // larger than the number of names in the file.
  if (monitor.escalatedNames.size() > kStatusEscalatedNames) {
    monitor.escalatedNames.resize(kStatusEscalatedNames);
  }
  for (auto& name : monitor.escalatedNames) name = capped(std::move(name));
  std::lock_guard lock(mu_);
  status_.monitor = std::move(monitor);
}

void StatusRecorder::nextDailyCheck(SystemTime next) {
  std::lock_guard lock(mu_);
  // The section is shared with dailyCheck(), so it is created only when absent; a plain assignment
  // here would wipe the last result.
  if (!status_.dailyCheck) status_.dailyCheck.emplace();
  status_.dailyCheck->next = next;
}

void StatusRecorder::dailyCheck(SystemTime at, std::string result, std::string version,
                                std::string error) {
  version = capped(std::move(version));
  error = capped(std::move(error));
  std::lock_guard lock(mu_);
  // Either method may come first. This one fills the `last` fields and leaves `next` as
  // nextDailyCheck() set it.
  if (!status_.dailyCheck) status_.dailyCheck.emplace();
  DailyCheckStatus& d = *status_.dailyCheck;
  d.last = at;
  d.lastResult = std::move(result);
  d.lastVersion = std::move(version);
  d.lastError = std::move(error);
}

void StatusRecorder::update(UpdateStatus update) {
  update.version = capped(std::move(update.version));
  update.error = capped(std::move(update.error));
  std::lock_guard lock(mu_);
  status_.update = std::move(update);
}

AgentStatus StatusRecorder::snapshot(SystemTime now) const {
  std::lock_guard lock(mu_);
  AgentStatus copy = status_;
  // The stamp goes on the copy alone; the recorder's own writtenAt is not touched, which lets this
  // method be const.
  copy.writtenAt = now;
  return copy;
}

std::string encodeAgentStatus(const AgentStatus& s, const StatusAge* age) {
  JsonWriter w;
  w.reserve(1024);
  w.beginObject();
  w.member("version", s.version);
  w.member("pid", s.pid);
  writeTime(w, "started_at", s.startedAt);
  writeTime(w, "written_at", s.writtenAt);
  w.member("period_seconds", s.periodSeconds);
  writePost(w, "heartbeat", s.heartbeat);
  writePost(w, "metrics", s.metrics);

  writeSection(w, "command", s.command, [&w](const CommandStatus& c) {
    writeTime(w, "at", c.at);
    w.member("id", c.id).member("action", c.action).member("target", c.target);
    w.member("outcome", c.outcome).member("duration_ms", c.durationMs);
  });
  writeSection(w, "monitor", s.monitor, [&w](const MonitorStatus& m) {
    w.member("enabled", m.enabled);
    w.member("interval_seconds", m.intervalSeconds).member("max_tries", m.maxTries);
    writeTime(w, "last_pass", m.lastPass);
    w.member("listing_failed", m.listingFailed);
    w.member("watched", m.watched).member("failing", m.failing);
    w.member("escalated", m.escalated).member("escalated_names", m.escalatedNames);
  });
  writeSection(w, "daily_check", s.dailyCheck, [&w](const DailyCheckStatus& d) {
    writeTime(w, "next", d.next);
    writeTime(w, "last", d.last);
    w.member("last_result", d.lastResult).member("last_version", d.lastVersion);
    w.member("last_error", d.lastError);
  });
  writeSection(w, "update", s.update, [&w](const UpdateStatus& u) {
    writeTime(w, "at", u.at);
    w.member("source", u.source).member("version", u.version);
    w.member("outcome", u.outcome).member("error", u.error);
  });

  // These members describe the moment of reading, not the agent's state. writeStatusFile passes no
  // age, so they are absent from the file, and decodeAgentStatus ignores them.
  if (age != nullptr) {
    w.member("age_seconds", age->seconds).member("stale", age->stale);
    w.member("pid_alive", age->pidAlive);
  }
  w.endObject();
  return std::move(w).str();
}

Result<AgentStatus> decodeAgentStatus(std::string_view body) {
  auto parsed = parseJsonValue(body);
  if (!parsed) return Error{parsed.error().message};
  const Json& j = *parsed;
  if (!j.is_object()) return Error{"not a JSON object"};
  AgentStatus s;
  // The one member that must be present and valid, because statusAge measures from it and a
  // made-up time would give a meaningless age.
  const std::optional<SystemTime> written = time(j, "written_at");
  if (!written) return Error{"no \"written_at\" time"};
  s.writtenAt = *written;
  s.version = text(j, "version");
  s.pid = integer(j, "pid");
  s.startedAt = time(j, "started_at").value_or(SystemTime{});
  s.periodSeconds = integer(j, "period_seconds");
  s.heartbeat = readPost(j, "heartbeat");
  s.metrics = readPost(j, "metrics");
  // A section that is an object is created even if all its members are missing; those then read as
  // empty texts, zeros, false or the epoch.
  if (const Json* c = section(j, "command")) {
    CommandStatus& cmd = s.command.emplace();
    cmd.at = time(*c, "at").value_or(SystemTime{});
    cmd.id = text(*c, "id");
    cmd.action = text(*c, "action");
    cmd.target = text(*c, "target");
    cmd.outcome = text(*c, "outcome");
    cmd.durationMs = integer(*c, "duration_ms");
  }
  if (const Json* m = section(j, "monitor")) {
    MonitorStatus& mon = s.monitor.emplace();
    mon.enabled = boolean(*m, "enabled");
    mon.intervalSeconds = integer(*m, "interval_seconds");
    mon.maxTries = integer(*m, "max_tries");
    mon.lastPass = time(*m, "last_pass");
    mon.listingFailed = boolean(*m, "listing_failed");
    mon.watched = integer(*m, "watched");
    mon.failing = integer(*m, "failing");
    mon.escalated = integer(*m, "escalated");
    // Anything but an array leaves the list empty, and elements that are not strings are skipped
    // one by one. The limit on names is applied when recording, not here.
    if (auto it = m->find("escalated_names"); it != m->end() && it->is_array()) {
      for (const Json& name : *it) {
        if (name.is_string()) mon.escalatedNames.push_back(name.get<std::string>());
      }
    }
  }
  if (const Json* d = section(j, "daily_check")) {
    DailyCheckStatus& daily = s.dailyCheck.emplace();
    daily.next = time(*d, "next");
    daily.last = time(*d, "last");
    daily.lastResult = text(*d, "last_result");
    daily.lastVersion = text(*d, "last_version");
    daily.lastError = text(*d, "last_error");
  }
  if (const Json* u = section(j, "update")) {
    UpdateStatus& up = s.update.emplace();
    up.at = time(*u, "at").value_or(SystemTime{});
    up.source = text(*u, "source");
    up.version = text(*u, "version");
    up.outcome = text(*u, "outcome");
    up.error = text(*u, "error");
  }
  return s;
}

std::string statusFilePath(const std::string& runDir) {
  return runDir + "/status.json";
}

Status writeStatusFile(const std::string& runDir, const AgentStatus& status) {
  // Outside systemd nobody made the directory.
  if (::mkdir(runDir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Error{fmt::format("mkdir {}: {}", runDir, std::strerror(errno))};
  }
  const std::string path = statusFilePath(runDir);
  // The temporary file sits beside the final one because rename works only within one filesystem.
  // mkostemp overwrites the X's in place, so afterwards `temp` holds the real name.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Error{fmt::format("{}: {}", temp, std::strerror(errno))};
  // Readable by every local user whatever the service's umask: it is what
  // `tarvok-agent status` shows them.
  int err = ::fchmod(fd, 0644) != 0 ? errno : 0;
  // From here on `err` keeps the first failure, and each later step runs only while it is 0,
  // except close, which must happen in any case.
  if (err == 0) err = writeAll(fd, encodeAgentStatus(status) + "\n");
  // Some filesystems report a failed write only at close, so its result counts before the rename
  // makes the file visible.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  // On failure the temporary file is removed and the previous status file, if there was one, stays
  // as it was.
  if (err != 0) {
    ::unlink(temp.c_str());
    return Error{fmt::format("{}: {}", path, std::strerror(err))};
  }
  return {};
}

Result<AgentStatus> readStatusFile(const std::string& runDir, bool* missing) {
  if (missing != nullptr) *missing = false;
  const std::string path = statusFilePath(runDir);
  // Whatever stands in the file's place is not waited on (a FIFO would hold
  // the open, then the read, until someone writes) and not followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // errno is saved at once, since building the message may change it.
    const int err = errno;
    if (missing != nullptr) *missing = err == ENOENT;
    return Error{fmt::format("{}: {}", path, std::strerror(err))};
  }
  struct stat st {};
  // The check is made on the open descriptor, not the path, so it concerns the very file that is
  // read below even if the path is replaced meanwhile.
  const int statErr = ::fstat(fd, &st) != 0 ? errno : 0;
  if (statErr != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{
        fmt::format("{}: {}", path, statErr != 0 ? std::strerror(statErr) : "not a regular file")};
  }
  // One byte more than the limit, so that an oversized file shows itself: 65536 bytes are
  // accepted, while a 65537th makes `got` exceed the limit. This bounds the memory used whatever
  // the file's size.
  std::string body(kStatusFileLimit + 1, '\0');
  size_t got = 0;
  int err = 0;
  // A read may return less than asked, so pieces are gathered until the end of file (0), an error
  // or a full buffer. A call interrupted by a signal is repeated.
  while (got < body.size()) {
    const ssize_t n = ::read(fd, body.data() + got, body.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (err != 0) return Error{fmt::format("{}: {}", path, std::strerror(err))};
  if (got > kStatusFileLimit) {
    return Error{fmt::format("{}: larger than {} bytes", path, kStatusFileLimit)};
  }
  body.resize(got);
  auto status = decodeAgentStatus(body);
  if (!status) return Error{fmt::format("{}: {}", path, status.error().message)};
  return status;
}

// pidAlive keeps its default of true, as the process is not probed here. A writtenAt later than
// `now` gives a negative age, which is not stale.
StatusAge statusAge(const AgentStatus& status, SystemTime now) {
  StatusAge age;
  age.seconds = std::chrono::duration_cast<std::chrono::seconds>(now - status.writtenAt).count();
  // A period that is missing from the file decodes as 0 and would make nearly any age stale, so 30
  // stands in. With 30 the threshold is 5 * 30 = 150: an age of 150 is still fresh, 151 is stale.
  const int64_t period = status.periodSeconds > 0 ? status.periodSeconds : 30;
  age.stale = age.seconds > kStalePeriods * period;
  return age;
}

std::optional<SystemTime> parseRFC3339(std::string_view text) {
  // 2025-03-14T09:26:53Z or 2025-03-14T09:26:53-03:00
  if (text.size() != 20 && text.size() != 25) return std::nullopt;
  const std::string s(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  // %n stores how many characters were consumed and is not counted in the result, hence 6 and not
  // 7. Requiring 19 makes the zone start exactly at index 19; a shorter field, as in 2025-3-14, is
  // refused.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &used) != 6 ||
      used != 19) {
    return std::nullopt;
  }
  long offset = 0;
  const std::string_view zone = text.substr(19);
  if (zone == "Z") {
    offset = 0;
  } else {
    int oh = 0, om = 0;
    if ((zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        std::sscanf(s.c_str() + 20, "%2d", &oh) != 1 ||
        std::sscanf(s.c_str() + 23, "%2d", &om) != 1) {
      return std::nullopt;
    }
    offset = (oh * 3600L + om * 60L) * (zone[0] == '-' ? -1 : 1);
  }
  // Second 60 is let through for leap seconds; timegm carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm takes the fields as UTC, where mktime would apply the machine's own zone.
  const time_t utc = ::timegm(&tm);
  // The offset is local time minus UTC, so it is subtracted: 09:26:53-03:00 has offset -10800 and
  // gives 12:26:53 UTC.
  return std::chrono::system_clock::from_time_t(utc - offset);
}

}  // namespace tarvok
