/*
 * Prepares and checks the directories a self-update works in, and handles the small files through
 * which one agent run tells the next how an update went. Paths come from an UpdatePlaces, usually
 * filled from the environment by systemUpdatePlaces. prepareWorkspace has to succeed before update
 * files are put in the workspace, since it refuses directories that others could change. The
 * remaining functions turn environment settings and the host name into the watch time and the
 * daily check's offset.
 */
#include "update/update_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/files.h"
#include "base/log.h"
#include "base/time_util.h"
#include "tarvok/build_config.h"
#include "update/version_compare.h"

namespace tarvok {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStateDir = "/var/lib/tarvok-agent";
constexpr const char* kRunDir = "/run/tarvok-agent";
constexpr std::chrono::seconds kDefaultWatch{180};
constexpr std::chrono::seconds kMaxWatch{3600};
constexpr std::chrono::nanoseconds kMaxSpread = 24h;

// systemd's directory variable when it names one absolute path.
std::string directoryFromEnv(const char* name, const char* fallback) {
  const char* env = std::getenv(name);
  // systemd joins several directories with colons, so a value such as "/a:/b" names no single path
  // and takes the fallback, as does a relative or empty one.
  if (env == nullptr || env[0] != '/' || std::strchr(env, ':') != nullptr) return fallback;
  return env;
}

Status makeDirectory(const std::string& path, mode_t mode) {
  // EEXIST counts as success whatever stands at the path, even a file or a link;
  // checkPrivateDirectory has to follow and judge it.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Error{fmt::format("falha ao criar diretório de atualização: mkdir {}: {}", path,
                             std::strerror(errno))};
  }
  return {};
}

std::string readSmallFile(const std::string& path, bool& found) {
  std::ifstream in(path, std::ios::binary);
  found = static_cast<bool>(in);
  if (!found) return {};
  std::string text(256, '\0');
  // A file shorter than the buffer sets the stream's fail bit, yet gcount still gives the bytes
  // read; a longer one is cut at 256.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

}  // namespace

UpdatePlaces systemUpdatePlaces() {
  return UpdatePlaces{.stateDir = directoryFromEnv("STATE_DIRECTORY", kStateDir),
                      .runDir = directoryFromEnv("RUNTIME_DIRECTORY", kRunDir)};
}

Status checkPrivateDirectory(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself, so a link to a proper directory fails the S_ISDIR test below.
  if (::lstat(path.c_str(), &st) != 0) {
    return Error{
        fmt::format("diretório de atualização recusado: {} ({})", path, std::strerror(errno))};
  }
  const char* why = nullptr;
  std::string owner;
  if (!S_ISDIR(st.st_mode)) {
    why = "não é um diretório";
  } else if (st.st_uid != ::geteuid()) {
    owner = fmt::format("pertence ao uid {}", st.st_uid);
    why = owner.c_str();
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "gravável por grupo ou outros";
  }
  if (why != nullptr)
    return Error{fmt::format("diretório de atualização recusado: {} ({})", path, why)};
  return {};
}

Status prepareWorkspace(const UpdatePlaces& places) {
  if (auto made = makeDirectory(places.stateDir, 0755); !made) return made;
  // The parent is checked before the workspace is made in it: whoever can write to the parent
  // could swap the workspace later.
  if (auto checked = checkPrivateDirectory(places.stateDir); !checked) return checked;
  if (auto made = makeDirectory(places.workspace(), 0700); !made) return made;
  return checkPrivateDirectory(places.workspace());
}

std::optional<std::string> rolledBackVersion(const UpdatePlaces& places) {
  bool found = false;
  std::string text = readSmallFile(places.rolledBackFile(), found);
  if (!found) return std::nullopt;
  // The first line is the version. An empty file gives an empty string, meaning an unknown
  // version, not the absence of a rollback.
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

void logRolledBackVersion(const UpdatePlaces& places, StatusRecorder* status) {
  const std::optional<std::string> version = rolledBackVersion(places);
  if (!version) return;
  logf("[Update] A versao {} foi revertida: nao ficou saudavel depois do update. Rodando {}",
       version->empty() ? "(desconhecida)" : *version, build::kVersion);
  struct stat st {};
  if (status == nullptr || ::stat(places.rolledBackFile().c_str(), &st) != 0) return;
  status->update(UpdateStatus{
      .at = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec),
      .source = "rollback",
      .version = *version,
      .outcome = "rolled-back",
      .error = "",
  });
}

namespace {

// Writes `text` to `path` through a temporary file and a rename; a failure
// is logged.
void writeMarkerFile(const std::string& path, const std::string& text) {
  // The temporary file shares the target's directory, so rename replaces the target in one step.
  // The unlink clears what an interrupted run left behind, on which O_EXCL would make the open
  // fail.
  const std::string temp = path + ".tmp";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    logf("[Update] Falha ao gravar marca de saude: open {}: {}", temp, std::strerror(errno));
    return;
  }
  const int err = writeAll(fd, text);
  ::close(fd);
  // A failed write skips the rename, so an earlier marker stays in place; its error is held in
  // `err` because close may change errno.
  if (err != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    logf("[Update] Falha ao gravar marca de saude: {}: {}", path,
         std::strerror(err != 0 ? err : errno));
    ::unlink(temp.c_str());
  }
}

}  // namespace

void writeHealthyMarker(const UpdatePlaces& places) {
  const std::string text = canonicalVersion(build::kVersion) + "\n";
  // Outside systemd nobody made the directory.
  if (::mkdir(places.runDir.c_str(), 0755) != 0 && errno != EEXIST) {
    logf("[Update] Falha ao gravar marca de saude: mkdir {}: {}", places.runDir,
         std::strerror(errno));
  } else {
    writeMarkerFile(places.healthyMarker(), text);
  }
  // For the start guard, should the update's script not live to read the
  // marker (a reboot during its watch).
  struct stat st {};
  // Reached even when the runtime marker could not be written, so the copy that survives a reboot
  // does not depend on the run directory.
  if (::lstat(places.pendingFile().c_str(), &st) == 0) {
    writeMarkerFile(places.healthyRecord(), text);
  }
}

std::chrono::seconds updateWatch() {
  const char* env = std::getenv("AGENT_UPDATE_WATCH");
  if (env == nullptr) return kDefaultWatch;
  const std::optional<std::chrono::nanoseconds> d = parseDuration(env);
  // For instance, 0.5 s gives the default 180 s, 1.5 s rounds up to 2 s, and two hours are cut to
  // 3600 s.
  if (!d || *d < 1s) return kDefaultWatch;
  return std::min(std::chrono::ceil<std::chrono::seconds>(*d), kMaxWatch);
}

std::chrono::nanoseconds dailyCheckOffset(const std::string& hostname,
                                          std::chrono::nanoseconds spread) {
  // Also keeps the modulo below from dividing by zero.
  if (spread <= 0ns) return 0ns;
  spread = std::min(spread, kMaxSpread);
  // FNV-1a: the same on every build and every start, unlike std::hash.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : hostname) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // The remainder is below `spread`, itself at most 24 h, so it fits the signed type. With a
  // spread of 10 ns, a hash ending in the digit 7 gives 7 ns.
  return std::chrono::nanoseconds(
      static_cast<int64_t>(hash % static_cast<uint64_t>(spread.count())));
}

std::chrono::nanoseconds updateSpread() {
  const char* env = std::getenv("AGENT_UPDATE_SPREAD");
  if (env == nullptr) return 0ns;
  return parseDuration(env).value_or(0ns);
}

}  // namespace tarvok
