/*
 * Collects the settings for reaching the control plane from environment variables, checks them,
 * and turns them into HTTP client options. The token, the client certificate pair, the CA file and
 * the pins are handled in that order, and the first problem ends the reading with an error, so a
 * returned object has passed these checks. Of the files, only the token's content is kept; the
 * others are opened as a test and remembered by path. The options and the summary are then built
 * from the stored fields, where an empty string means the setting is absent.
 */
#include "controlplane/access.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace tarvok {
namespace {

// Unset and empty come out alike, so a variable set to "" counts as not given.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Visible ASCII only: anything else could end the header line or break it.
bool isTokenText(std::string_view token) {
  for (const char c : token) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7e) return false;
  }
  return !token.empty();
}

// Owns one descriptor and closes it on every return path, early errors included. A failed open
// (-1) may be held too and is not closed. Copying is disabled because two owners would close the
// same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<std::string> readTokenFile(const std::string& path) {
  const auto fail = [&path](std::string_view why) {
    return Error{fmt::format("AGENT_TOKEN_FILE {}: {}", path, why)};
  };
  // Non-blocking, so that a FIFO planted at the path cannot hold the start.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  // The error text is made before the destructor runs, whose close could change errno.
  if (fd.get() < 0) return fail(std::strerror(errno));
  struct stat st {};
  // The checks look at the open descriptor rather than the path, so they describe the very file
  // that is read below, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("não é um arquivo comum");
  // The owner must be the effective user itself: a file owned by root is refused for an agent
  // running as another user, even when it could be read.
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("pertence ao uid {}, não ao usuário do agente (uid {}); use chown",
                            st.st_uid, ::geteuid()));
  }
  // Mode 0640 has the group read bit (0040) set and is refused; 0600 passes.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return fail(fmt::format("legível por grupo ou outros (modo {:04o}); use chmod 600",
                            st.st_mode & 07777));
  }
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so memory use stays within the limit plus one buffer. The limit
    // counts a trailing line break as well.
    if (text.size() > kTokenFileLimit) {
      return fail(fmt::format("maior que {} bytes", kTokenFileLimit));
    }
  }
  // The line break an editor or `echo` leaves at the end is not the token's.
  if (text.ends_with('\n')) text.pop_back();
  // Taken off after the "\n", so "\r\n" goes as a whole. Only one line break is dropped: "abc\n\n"
  // keeps a "\n", which the caller's token check then refuses.
  if (text.ends_with('\r')) text.pop_back();
  if (text.empty()) return fail("vazio");
  return text;
}

// Opens the file only to prove that this process can read it and that it is a regular file, so a
// bad path fails here under the setting's name. The content is not examined.
Status checkReadable(const char* setting, const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return Error{fmt::format("{} {}: {}", setting, path, std::strerror(errno))};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error{fmt::format("{} {}: não é um arquivo comum", setting, path)};
  }
  return {};
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// "sha256//" and the base64 of a 32-byte digest: 43 characters and one '='.
bool isPin(std::string_view pin) {
  constexpr std::string_view kPrefix = "sha256//";
  if (!pin.starts_with(kPrefix)) return false;
  const std::string_view b64 = pin.substr(kPrefix.size());
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, and one "=" fills the
  // last group of four.
  if (b64.size() != 44 || b64.back() != '=') return false;
  for (size_t i = 0; i < 43; ++i) {
    if (!isBase64Char(b64[i])) return false;
  }
  return true;
}

// The pins as libcurl takes them; entries are trimmed, empty ones dropped.
// Anything but a sha256 pin is refused: libcurl would read it as a file name.
Result<std::string> readPins(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view entry = trimSpace(std::string_view(text).substr(start, end - start));
    // Moving past the separator also ends the loop: the last entry has end equal to the size, so
    // start becomes size + 1.
    start = end + 1;
    if (entry.empty()) continue;
    if (!isPin(entry)) {
      return Error{fmt::format(
          "CONTROL_PLANE_PIN: \"{}\" não é um pin sha256//<base64 de 32 bytes>", entry)};
    }
    // Separators go only between kept entries, so " a ; ;b" would be joined as "a;b". The summary
    // relies on this when it counts pins.
    if (!out.empty()) out += ';';
    out += entry;
  }
  // A list of nothing but separators or blanks is an error, so a setting that was given never ends
  // up as no pinning.
  if (out.empty()) return Error{"CONTROL_PLANE_PIN: nenhum pin sha256//<base64> na lista"};
  return out;
}

}  // namespace

Result<ControlPlaneAccess> ControlPlaneAccess::fromEnvironment() {
  ControlPlaneAccess access;

  const std::string token = envValue("AGENT_TOKEN");
  const std::string tokenFile = envValue("AGENT_TOKEN_FILE");
  if (!token.empty() && !tokenFile.empty()) {
    return Error{"AGENT_TOKEN e AGENT_TOKEN_FILE definidos juntos; use só um"};
  }
  if (!token.empty()) {
    if (!isTokenText(token)) {
      return Error{"AGENT_TOKEN: o token só pode ter ASCII visível (sem espaço nem controle)"};
    }
    access.token = token;
  } else if (!tokenFile.empty()) {
    auto read = readTokenFile(tokenFile);
    if (!read) return read.error();
    if (!isTokenText(*read)) {
      return Error{fmt::format(
          "AGENT_TOKEN_FILE {}: o token só pode ter ASCII visível (sem espaço nem controle)",
          tokenFile)};
    }
    access.token = std::move(*read);
  }

  access.clientCertFile = envValue("AGENT_TLS_CERT");
  access.clientKeyFile = envValue("AGENT_TLS_KEY");
  // The two tests differ exactly when one path is given without the other.
  if (access.clientCertFile.empty() != access.clientKeyFile.empty()) {
    return Error{"AGENT_TLS_CERT e AGENT_TLS_KEY vão juntos: defina os dois ou nenhum"};
  }
  if (!access.clientCertFile.empty()) {
    if (Status ok = checkReadable("AGENT_TLS_CERT", access.clientCertFile); !ok) return ok.error();
    if (Status ok = checkReadable("AGENT_TLS_KEY", access.clientKeyFile); !ok) return ok.error();
  }

  access.caFile = envValue("CONTROL_PLANE_CA");
  if (!access.caFile.empty()) {
    if (Status ok = checkReadable("CONTROL_PLANE_CA", access.caFile); !ok) return ok.error();
  }

  if (const std::string pins = envValue("CONTROL_PLANE_PIN"); !pins.empty()) {
    auto read = readPins(pins);
    if (!read) return read.error();
    access.pins = std::move(*read);
  }
  return access;
}

HttpClientOptions ControlPlaneAccess::clientOptions(std::chrono::milliseconds timeout) const {
  HttpClientOptions options;
  options.timeout = timeout;
  // CONTROL_PLANE_URL is used as written: its "." and ".." segments are the
  // operator's, not ours to resolve.
  options.pathAsIs = true;
  options.caFile = caFile;
  options.pinnedPublicKeys = pins;
  options.clientCertFile = clientCertFile;
  options.clientKeyFile = clientKeyFile;
  // The token is joined into the header line as it stands, which is why its characters were
  // checked when it was read.
  if (!token.empty()) options.credentialHeaders.push_back("Authorization: Bearer " + token);
  return options;
}

// Tells which settings are in force, for people to read: file paths are shown, but the token only
// as being defined and the pins only as a count. The result is empty when none is set.
std::string ControlPlaneAccess::summary() const {
  std::vector<std::string> parts;
  if (!token.empty()) parts.push_back("token definido");
  if (!clientCertFile.empty()) parts.push_back("certificado de cliente " + clientCertFile);
  if (!caFile.empty()) parts.push_back("CA própria " + caFile);
  if (!pins.empty()) {
    // Pins are joined by ";" with none at either end, so two separators mean three pins.
    const size_t count = static_cast<size_t>(std::count(pins.begin(), pins.end(), ';')) + 1;
    parts.push_back(fmt::format("{} pin(s) de chave pública", count));
  }
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace tarvok
