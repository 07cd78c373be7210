#include "update/self_update.h"

#include <elf.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/http_client.h"
#include "base/log.h"
#include "tarvok/build_config.h"
#include "update/signature.h"
#include "update/version_compare.h"

extern char** environ;

namespace tarvok {
namespace {

constexpr const char* kFallbackExecutable = "/usr/local/bin/tarvok-agent";
constexpr long long kMinDownloadBytes = 1 << 20;
constexpr std::chrono::seconds kDownloadTimeout{120};
// A build of the agent is a few MiB; anything far larger is not one.
constexpr size_t kMaxDownloadBytes = 256 * 1024 * 1024;
// A signature file is four short lines.
constexpr size_t kMaxSignatureBytes = 64 * 1024;
constexpr std::chrono::seconds kSignatureTimeout{30};
// What the download says of itself when asked for its version: a line.
constexpr std::chrono::seconds kVersionProbeTimeout{10};
// Clearing a failed update unit is one short request to the service manager.
constexpr std::chrono::seconds kResetFailedTimeout{10};
constexpr size_t kMaxCapturedBytes = 64 * 1024;

// Installations run one at a time (a command and the daily schedule may both
// want one): they share the two files of the workspace. A second caller waits; if the
// first succeeds the process ends before it gets its turn.
std::mutex installMu;

std::string osError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Whatever stands at `path` (an earlier download, a link) is removed, and the
// file is created anew, exclusively and never through a link. The workspace
// is root's alone, but the file is still not trusted to be what it was.
Result<int> createExclusive(const std::string& path, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR) {
    return Error{osError("remove", path, errno)};
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Error{osError("open", path, errno)};
  return fd;
}

bool ordinaryPathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '.' || c == '_' || c == '+' || c == '-';
}

// `s` as one word of a shell command line: unchanged when it holds only
// ordinary path characters, else single-quoted.
std::string shellWord(std::string_view s) {
  bool ordinary = !s.empty();
  for (char c : s) ordinary = ordinary && ordinaryPathChar(c);
  if (ordinary) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A hex SHA-256 in lower case, or empty when `s` is not one.
std::string normalisedDigest(std::string_view s) {
  if (s.size() != 64) return {};
  std::string out;
  for (char c : s) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
    out += c;
  }
  return out;
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The download as it arrives: written to the file and hashed.
struct Download {
  std::string path;
  int fd = -1;
  bool created = false;
  long long written = 0;
  std::string openError;   // creating the file failed
  std::string writeError;  // writing to it failed
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest;
  // The signature file's text, fetched before the download when an update
  // key is set.
  std::string signatureText;

  bool open() {
    auto fd_or = createExclusive(path, 0666);
    if (!fd_or) {
      openError = fd_or.error().message;
      return false;
    }
    fd = *fd_or;
    created = true;
    return true;
  }
  bool append(std::string_view piece) {
    if (fd < 0 && !open()) return false;
    if (const int err = writeAll(fd, piece); err != 0) {
      writeError = osError("write", path, err);
      return false;
    }
    written += static_cast<long long>(piece.size());
    if (digest) EVP_DigestUpdate(digest.get(), piece.data(), piece.size());
    return true;
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Closes and removes the file if this attempt made it; a failure to
  // remove is ignored.
  void discard() {
    close();
    if (created) ::unlink(path.c_str());
  }
  std::string hexDigest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(digest.get(), md.data(), &len);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }
  ~Download() { close(); }
};

bool readAt(int fd, void* buf, size_t size) {
  ssize_t n;
  do {
    n = ::pread(fd, buf, size, 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

bool hasElfMagic(const unsigned char* head) {
  return head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

// What an ELF header says a file runs on: its class, byte order and machine.
struct ElfTarget {
  unsigned char elfClass = 0;
  unsigned char byteOrder = 0;
  uint16_t machine = 0;

  bool operator==(const ElfTarget&) const = default;
};

std::optional<ElfTarget> elfTargetOf(int fd) {
  std::array<unsigned char, EI_NIDENT + 4> head{};
  if (!readAt(fd, head.data(), head.size()) || !hasElfMagic(head.data())) return std::nullopt;
  ElfTarget t{.elfClass = head[EI_CLASS], .byteOrder = head[EI_DATA]};
  // e_type (2 bytes) then e_machine (2 bytes), in the file's byte order.
  const unsigned char lo = head[EI_NIDENT + 2];
  const unsigned char hi = head[EI_NIDENT + 3];
  t.machine = t.byteOrder == ELFDATA2MSB ? static_cast<uint16_t>(lo << 8 | hi)
                                         : static_cast<uint16_t>(hi << 8 | lo);
  return t;
}

std::string describeElfTarget(const ElfTarget& t) {
  std::string name;
  switch (t.machine) {
    case EM_X86_64:
      name = "x86-64";
      break;
    case EM_AARCH64:
      name = "aarch64";
      break;
    case EM_386:
      name = "i386";
      break;
    case EM_ARM:
      name = "arm";
      break;
    case EM_RISCV:
      name = "riscv";
      break;
    case EM_PPC64:
      name = "ppc64";
      break;
    case EM_S390:
      name = "s390";
      break;
    default:
      name = fmt::format("máquina ELF {}", t.machine);
  }
  if (t.elfClass == ELFCLASS32 && t.machine != EM_386 && t.machine != EM_ARM) name += ", 32 bits";
  if (t.elfClass == ELFCLASS64 && (t.machine == EM_386 || t.machine == EM_ARM)) name += ", 64 bits";
  if (t.byteOrder == ELFDATA2MSB) name += ", big-endian";
  return name;
}

// The running executable's own target, read once.
std::optional<ElfTarget> hostElfTarget() {
  static const std::optional<ElfTarget> target = [] {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::optional<ElfTarget>{};
    auto t = elfTargetOf(fd);
    ::close(fd);
    return t;
  }();
  return target;
}

Status writeUpdateScript(const UpdateScript& script) {
  const std::string path = script.places.scriptFile();
  auto fd = createExclusive(path, 0755);
  if (!fd) return fd.error();
  const int err = writeAll(*fd, updateScriptText(script));
  ::close(*fd);
  if (err != 0) return Error{osError("write", path, err)};
  return {};
}

struct RunResult {
  std::string output;
  std::string error;  // empty when the command ran and exited with status 0
};

// Runs `argv` (argv[0] found through PATH unless it holds a slash) to its
// end, with standard output and standard error captured together (at most
// 64 KiB are kept). With a `limit`, a command still running after it is
// killed.
RunResult runCaptured(const std::vector<const char*>& argv,
                      std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  RunResult result;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.error = fmt::format("pipe: {}", std::strerror(errno));
    return result;
  }
  std::vector<const char*> args = argv;
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The agent ignores SIGPIPE; the child starts with it at its default.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc =
      posix_spawnp(&pid, args[0], &actions, &attr, const_cast<char* const*>(args.data()), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    result.error = rc == ENOENT
                       ? fmt::format("exec: \"{}\": executable file not found in $PATH", args[0])
                       : fmt::format("fork/exec {}: {}", args[0], std::strerror(rc));
    return result;
  }
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit
                              : std::chrono::steady_clock::time_point::max();
  bool timedOut = false;
  std::array<char, 4096> buf{};
  for (;;) {
    if (limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{.fd = pipeFds[0], .events = POLLIN, .revents = 0};
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        timedOut = true;
        ::kill(pid, SIGKILL);
        break;
      }
    }
    const ssize_t n = ::read(pipeFds[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const size_t room = kMaxCapturedBytes - std::min(kMaxCapturedBytes, result.output.size());
    result.output.append(buf.data(), std::min(room, static_cast<size_t>(n)));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = fmt::format("wait: {}", std::strerror(errno));
      return result;
    }
  }
  if (timedOut) {
    result.error = fmt::format("sem resposta em {} s",
                               std::chrono::ceil<std::chrono::seconds>(*limit).count());
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.error = fmt::format("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    result.error = fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  }
  return result;
}

// The version a build says it is, from its `--version` line
// ("tarvok-agent 1.2.3 ..."), or why it could not tell.
Result<std::string> versionOfBuild(const std::string& path) {
  RunResult run = runCaptured({path.c_str(), "--version"}, kVersionProbeTimeout);
  if (!run.error.empty()) {
    return Error{fmt::format("download não roda neste host (--version: {})", run.error)};
  }
  std::string_view line = run.output;
  line = line.substr(0, std::min(line.find('\n'), line.size()));
  constexpr std::string_view kName = "tarvok-agent ";
  std::string_view version;
  if (line.starts_with(kName)) {
    version = line.substr(kName.size());
    version = version.substr(0, std::min(version.find(' '), version.size()));
  }
  const bool plain = !version.empty() && std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '+' || c == '_' || c == '~';
  });
  if (!plain) {
    return Error{fmt::format("download não roda neste host (--version: saída inesperada: {:?})",
                             std::string(line.substr(0, 80)))};
  }
  return std::string(version);
}

}  // namespace

std::string defaultDownloadURL() {
  const char* env = std::getenv("AGENT_DOWNLOAD_URL");
  return env != nullptr && *env != '\0' ? env : build::kDefaultDownloadURL;
}

std::string signatureURL(const std::string& downloadURL) {
  std::string url = downloadURL;
  url.insert(std::min(url.find_first_of("?#"), url.size()), ".minisig");
  return url;
}

std::string runningExecutablePath() {
  std::optional<std::string> link = readLinkText("/proc/self/exe");
  if (!link || link->empty()) return kFallbackExecutable;
  std::string path = std::move(*link);
  // A replaced executable still reports its path, with this mark.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::string updateScriptText(const UpdateScript& script) {
  const size_t slash = script.exe.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : script.exe.substr(0, slash);
  // The staged build answers --version with the version the agent read
  // from it, or nothing is stopped. Every step before the rename leaves the
  // old executable in place: the new one is staged beside it (same file
  // system, so the rename is atomic) and synced first, and the old one is
  // kept by a hard link (no second copy on a full disk; an earlier attempt
  // that stopped before its rename may have left that link already). The
  // pending record goes down before the rename, so that the service's start
  // guard can put the old build back if this script is cut short (a reboot,
  // a killed unit). After the start the new build has `watch` seconds to
  // write the healthy marker with its version without having been restarted;
  // otherwise the previous one is renamed back and the version is put on
  // record.
  return fmt::format(
      "#!/bin/sh\n"
      "exe={exe}\n"
      "dir={dir}\n"
      "new={new}\n"
      "marker={marker}\n"
      "healthy={healthy}\n"
      "pending={pending}\n"
      "record={record}\n"
      "want={want}\n"
      "offered={offered}\n"
      "watch={watch}\n"
      "staged=\"$exe.updating\"\n"
      "keep=\"$exe.previous\"\n"
      "say() {{ echo \"tarvok-agent-update: $*\" >&2; }}\n"
      "fail() {{\n"
      "  say \"$1; o executável anterior continua\"\n"
      "  rm -f \"$staged\" \"$keep.tmp\" \"$pending.tmp\" \"$new\" \"$0\"\n"
      "  systemctl start tarvok-agent 2>/dev/null || true\n"
      "  exit 1\n"
      "}}\n"
      "got=$(timeout 10 \"$new\" --version 2>/dev/null | sed -n 1p)\n"
      "case \"$got\" in\n"
      "  \"tarvok-agent $want\" | \"tarvok-agent $want \"*) ;;\n"
      "  *) fail \"a versão nova não respondeu a --version como $want (${{got:-nada}})\" ;;\n"
      "esac\n"
      "sleep 3\n"
      "systemctl stop tarvok-agent 2>/dev/null || true\n"
      "rm -f \"$staged\" \"$keep.tmp\" \"$marker\" \"$healthy\"\n"
      "cp \"$new\" \"$staged\" || fail \"cópia falhou\"\n"
      "chmod 755 \"$staged\" || fail \"chmod falhou\"\n"
      "sync \"$staged\" || fail \"sync falhou\"\n"
      "if [ -e \"$exe\" ] && ! [ \"$exe\" -ef \"$keep\" ]; then\n"
      "  {{ ln \"$exe\" \"$keep.tmp\" 2>/dev/null || cp -p \"$exe\" \"$keep.tmp\"; }} &&\n"
      "    mv -f \"$keep.tmp\" \"$keep\" || fail \"falha ao guardar $keep\"\n"
      "fi\n"
      "{{ printf '%s\\n%s\\n%s\\n' \"$want\" \"$exe\" \"${{offered:-$want}}\" > \"$pending.tmp\" "
      "&&\n"
      "  sync \"$pending.tmp\" && mv -f \"$pending.tmp\" \"$pending\"; }} ||\n"
      "  fail \"falha ao gravar $pending\"\n"
      "if ! mv -f \"$staged\" \"$exe\"; then\n"
      "  rm -f \"$pending\"\n"
      "  fail \"rename falhou\"\n"
      "fi\n"
      "sync \"$dir\" 2>/dev/null\n"
      "rm -f \"$new\"\n"
      "systemctl start tarvok-agent 2>/dev/null || true\n"
      "restarts=$(systemctl show -P NRestarts tarvok-agent 2>/dev/null)\n"
      "i=0\n"
      "while [ \"$i\" -lt \"$watch\" ]; do\n"
      "  if [ \"$(cat \"$marker\" 2>/dev/null)\" = \"$want\" ] &&\n"
      "    systemctl is-active --quiet tarvok-agent &&\n"
      "    [ \"$(systemctl show -P NRestarts tarvok-agent 2>/dev/null)\" = \"$restarts\" ]; then\n"
      "    rm -f \"$pending\" \"$record\" \"$0\"\n"
      "    exit 0\n"
      "  fi\n"
      "  sleep 1\n"
      "  i=$((i + 1))\n"
      "done\n"
      "say \"a versão $want não ficou saudável em ${{watch}}s; voltando ao executável anterior\"\n"
      "systemctl stop tarvok-agent 2>/dev/null || true\n"
      "if [ -e \"$keep\" ]; then mv -f \"$keep\" \"$exe\"; fi\n"
      "sync \"$dir\" 2>/dev/null\n"
      "printf '%s\\n' \"${{offered:-$want}}\" > \"$record.tmp\" && mv -f \"$record.tmp\" "
      "\"$record\"\n"
      "rm -f \"$pending\" \"$0\"\n"
      "systemctl start tarvok-agent 2>/dev/null || true\n"
      "exit 1\n",
      fmt::arg("exe", shellWord(script.exe)), fmt::arg("dir", shellWord(dir)),
      fmt::arg("new", shellWord(script.places.downloadFile())),
      fmt::arg("marker", shellWord(script.places.healthyMarker())),
      fmt::arg("healthy", shellWord(script.places.healthyRecord())),
      fmt::arg("pending", shellWord(script.places.pendingFile())),
      fmt::arg("record", shellWord(script.places.rolledBackFile())),
      fmt::arg("want", shellWord(canonicalVersion(script.version))),
      fmt::arg("offered", shellWord(canonicalVersion(script.offered))),
      fmt::arg("watch", script.watch.count()));
}

Status applySelfUpdate(const std::string& downloadURL, const std::string& sha256,
                       const std::string& version, const std::function<void()>& beforeExit) {
  return applySelfUpdateTo(runningExecutablePath(), systemUpdatePlaces(), downloadURL, sha256,
                           version, beforeExit);
}

Result<std::optional<UpdateKey>> configuredUpdateKey() {
  const char* env = std::getenv("AGENT_UPDATE_PUBKEY");
  const bool fromEnv = env != nullptr && *env != '\0';
  const std::string text = fromEnv ? env : build::kDefaultUpdatePublicKey;
  if (text.empty()) return std::optional<UpdateKey>{};
  auto key = parseUpdateKey(text);
  if (!key) {
    return Error{fmt::format("chave pública de update inválida ({}): {}",
                             fromEnv ? "AGENT_UPDATE_PUBKEY" : "TARVOK_UPDATE_PUBKEY",
                             key.error().message)};
  }
  return std::optional<UpdateKey>(*key);
}

namespace {

// The signature file of the build at `url`, under the same transport rules
// as the build itself.
Result<std::string> downloadSignature(const std::string& url) {
  const std::string sigURL = signatureURL(url);
  HttpClient client(oneShotClientOptions(kSignatureTimeout, PeerPlace::Anywhere));
  HttpRequest request;
  request.url = sigURL;
  request.bodyLimit = kMaxSignatureBytes;
  auto reply = client.send(request);
  if (!reply) return Error{fmt::format("falha ao baixar assinatura: {}", reply.error().message)};
  if (reply->status != 200) {
    return Error{
        fmt::format("HTTP {} ao baixar assinatura de {}", reply->status, redactURL(sigURL))};
  }
  if (reply->bodyError) {
    return Error{fmt::format("falha ao baixar assinatura: {}", *reply->bodyError)};
  }
  return std::move(reply->body);
}

// Step 1: fetches `url` into the download file, hashing it as it arrives when
// `wantDigest` is given. With `key`, its signature is fetched first, so that
// a build without one is not downloaded at all. On success the file is open
// in `download` and has at least the minimum size; on failure nothing of it
// is left.
Status downloadUpdate(const std::string& url, const std::string& wantDigest,
                      const std::optional<UpdateKey>& key, Download& download) {
  if (key) {
    auto signature = downloadSignature(url);
    if (!signature) return signature.error();
    download.signatureText = std::move(*signature);
  }
  if (!wantDigest.empty()) {
    download.digest.reset(EVP_MD_CTX_new());
    if (!download.digest || EVP_DigestInit_ex(download.digest.get(), EVP_sha256(), nullptr) != 1) {
      return Error{"falha ao calcular sha256"};
    }
  }

  HttpClient client(oneShotClientOptions(kDownloadTimeout, PeerPlace::Anywhere));
  HttpRequest request;
  request.url = url;
  request.bodyLimit = kMaxDownloadBytes;
  // The body goes straight into the file; any other status than 200 stops
  // the transfer at once.
  request.bodySink = [&download](long status, std::string_view piece) {
    return status == 200 && download.append(piece);
  };
  auto reply = client.send(request);
  if (!reply) {
    download.discard();
    return Error{fmt::format("falha ao baixar: {}", reply.error().message)};
  }
  if (reply->status != 200) {
    download.discard();
    return Error{fmt::format("HTTP {} ao baixar", reply->status)};
  }
  if (!download.openError.empty() || (download.fd < 0 && !download.open())) {
    return Error{fmt::format("falha ao criar arquivo: {}", download.openError)};
  }
  std::string copyError = download.writeError;
  if (copyError.empty() && reply->bodyError) copyError = *reply->bodyError;
  if (!copyError.empty() || download.written < kMinDownloadBytes) {
    download.discard();
    return Error{fmt::format("download inválido ({} bytes, err={})", download.written,
                             copyError.empty() ? "<nil>" : copyError)};
  }
  return {};
}

// Whether the download carries a good signature by `key`; the file is read
// through a mapping of the open download.
Status checkSignature(const UpdateKey& key, Download& download) {
  constexpr std::string_view kInvalid = "assinatura do download inválida: {}";
  auto signature = parseUpdateSignature(download.signatureText);
  if (!signature) return Error{fmt::format(kInvalid, signature.error().message)};
  const auto size = static_cast<size_t>(download.written);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, download.fd, 0);
  if (mapped == MAP_FAILED) {
    return Error{fmt::format("falha ao ler download: {}", osError("mmap", download.path, errno))};
  }
  const Status verified = verifyUpdateSignature(
      key, *signature, std::span<const unsigned char>(static_cast<unsigned char*>(mapped), size));
  ::munmap(mapped, size);
  if (!verified) return Error{fmt::format(kInvalid, verified.error().message)};
  logf("[Update] Assinatura do download conferida (chave {}): {}", signingKeyIdText(key.id),
       signature->trustedComment);
  return {};
}

// Step 2: the download is what the control plane announced and what the
// update key signed. Every check of its origin belongs here, between the
// download and anything that installs it. A refused download is removed.
Status verifyDownload(const std::string& wantDigest, const std::optional<UpdateKey>& key,
                      Download& download) {
  if (key) {
    if (auto checked = checkSignature(*key, download); !checked) {
      download.discard();
      return checked;
    }
  }
  if (!wantDigest.empty()) {
    const std::string got = download.hexDigest();
    if (got != wantDigest) {
      download.discard();
      return Error{
          fmt::format("download com sha256 diferente (esperado {}, recebido {})", wantDigest, got)};
    }
  }
  return {};
}

// Step 3: makes the download executable and checks that it runs here: an
// ELF executable for this host's class, byte order and machine, which
// answers `--version`. Returns the version it gives; a refused download is
// removed. Nothing has been stopped yet, so a build that cannot run never
// takes the place of one that does.
Result<std::string> checkBuildRunsHere(Download& download) {
  if (::fchmod(download.fd, 0755) != 0) {
    const int err = errno;
    download.close();
    return Error{fmt::format("chmod falhou: {}", osError("chmod", download.path, err))};
  }
  const std::optional<ElfTarget> target = elfTargetOf(download.fd);
  if (!target) {
    download.discard();
    return Error{"download não é um binário ELF válido"};
  }
  const std::optional<ElfTarget> host = hostElfTarget();
  if (host && *target != *host) {
    download.discard();
    return Error{fmt::format("download é um executável para outra arquitetura ({}; este host: {})",
                             describeElfTarget(*target), describeElfTarget(*host))};
  }
  download.close();
  auto version = versionOfBuild(download.path);
  if (!version) ::unlink(download.path.c_str());
  return version;
}

// Writes the script that installs the checked download over `script.exe`.
Status writeInstallScript(const UpdateScript& script) {
  if (auto written = writeUpdateScript(script); !written) {
    return Error{fmt::format("falha ao escrever script: {}", written.error().message)};
  }
  return {};
}

// Step 4: hands the script to systemd as a transient unit and ends the
// process; returns only when the unit could not be scheduled.
Status scheduleInstall(const std::string& exe, const std::string& scriptFile,
                       const std::function<void()>& beforeExit) {
  logf("[Update] Reiniciando para nova versão em {}...", exe);
  // The unit of an earlier attempt that failed (a rollback ends the script
  // with status 1) would stay loaded under the same name and refuse this
  // one; --collect unloads this one whatever its end.
  (void)runCaptured({"systemctl", "reset-failed", "tarvok-agent-update.service"},
                    kResetFailedTimeout);
  RunResult run =
      runCaptured({"systemd-run", "--unit=tarvok-agent-update", "--collect",
                   "--description=Tarvok agent auto-update", "-q", "/bin/sh", scriptFile.c_str()});
  if (!run.error.empty()) {
    return Error{
        fmt::format("falha ao agendar update via systemd-run: {} ({})", run.error, run.output)};
  }
  // The unit takes over from here; nothing else of the agent may run.
  if (beforeExit) beforeExit();
  std::_Exit(0);
}

}  // namespace

Status applySelfUpdateTo(const std::string& exe, const UpdatePlaces& places,
                         const std::string& downloadURL, const std::string& sha256,
                         const std::string& version, const std::function<void()>& beforeExit) {
  std::lock_guard<std::mutex> lock(installMu);
  const std::string url = downloadURL.empty() ? defaultDownloadURL() : downloadURL;
  logf("[Update] Nova versão disponível. Baixando de {}", redactURL(url));

  const std::string wantDigest = normalisedDigest(sha256);
  if (!sha256.empty() && wantDigest.empty()) {
    return Error{fmt::format("sha256 esperado inválido: {}", sha256)};
  }

  const auto key = configuredUpdateKey();
  if (!key) return key.error();

  // Checked on every use: nobody but root may have a hand in it.
  if (auto ready = prepareWorkspace(places); !ready) {
    return Error{fmt::format("falha ao criar arquivo: {}", ready.error().message)};
  }
  Download download;
  download.path = places.downloadFile();
  if (auto fetched = downloadUpdate(url, wantDigest, *key, download); !fetched) return fetched;
  if (auto verified = verifyDownload(wantDigest, *key, download); !verified) return verified;
  auto own = checkBuildRunsHere(download);
  if (!own) return own.error();
  const UpdateScript script{
      .exe = exe, .places = places, .version = *own, .offered = version, .watch = updateWatch()};
  if (auto written = writeInstallScript(script); !written) return written;
  return scheduleInstall(exe, places.scriptFile(), beforeExit);
}

void updateAgentAction(const CommandRequest& cmd, CommandResponse& out,
                       const std::function<void()>& beforeExit) {
  const std::string latest = cmd.arg("latest_version");
  const std::string url = cmd.arg("download_url");
  if (!latest.empty() && !isNewerVersion(latest, build::kVersion)) {
    out.Output = fmt::format("Ja esta na versao {} (latest {})", build::kVersion, latest);
    return;
  }
  if (auto installed = applySelfUpdate(url, cmd.arg("sha256"), latest, beforeExit); !installed) {
    out.Success = false;
    out.Error = fmt::format("Falha no update: {}", installed.error().message);
  }
}

}  // namespace tarvok
