/*
 * Runs the agent's self-diagnosis and reports one line per finding, with a status, a detail and a
 * hint on what to change. runChecks calls the check functions in turn, and they append to one
 * shared vector, so the order of calls is the order of the report. The control-plane part is a
 * chain: URL, name lookup, proxy, TCP connection, trust files and at last a real request, where a
 * broken link stops the later ones. The other checks do not depend on each other. The report is
 * then written as text or JSON, and the worst status decides the exit code.
 */
#include "main/check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctz/time_zone.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/http_client.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/socket_owner.h"
#include "base/text.h"
#include "controlplane/access.h"
#include "controlplane/controlplane.h"
#include "controlplane/records.h"
#include "engine/engine.h"
#include "probes/caddy_admin.h"
#include "probes/geo.h"
#include "probes/inventory.h"
#include "tarvok/build_config.h"
#include "update/daily_update.h"
#include "update/self_update.h"
#include "update/signature.h"
#include "update/update_state.h"
#include "update/version_compare.h"

namespace tarvok {
namespace {

using namespace std::chrono_literals;

// Each check waits at most this long for a name lookup, a connection, the
// engine or an outside service; the control plane gets the agent's own
// limit for it.
constexpr std::chrono::milliseconds kCheckTimeout = 5s;
// The same ten seconds that runAgentLoop gives its own client. Change both together, or the check
// may accept a control plane that is too slow for the loop, or reject one that the loop can use.
constexpr std::chrono::milliseconds kControlPlaneTimeout = 10s;
// A client certificate this close to its end is worth a warning.
constexpr int kCertificateWarningDays = 14;

// Unset and empty come out the same, as an empty string. The callers rely on that: a variable left
// blank in the environment file counts as not configured.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Whole seconds, rounded down: 5000 ms gives "5s", 1500 ms gives "1s". A timeout below one second
// would read "0s" in the messages.
std::string seconds(std::chrono::milliseconds d) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The hint stays empty, and checkReportText then leaves out the dash that would introduce it.
CheckLine ok(std::string name, std::string detail) {
  return CheckLine{
      .name = std::move(name), .status = CheckStatus::Ok, .detail = std::move(detail), .hint = ""};
}
CheckLine warning(std::string name, std::string detail, std::string hint) {
  return CheckLine{.name = std::move(name),
                   .status = CheckStatus::Warning,
                   .detail = std::move(detail),
                   .hint = std::move(hint)};
}
CheckLine failed(std::string name, std::string detail, std::string hint) {
  return CheckLine{.name = std::move(name),
                   .status = CheckStatus::Failed,
                   .detail = std::move(detail),
                   .hint = std::move(hint)};
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// Folds ASCII letters only, without the locale, so the bytes of accented UTF-8 letters pass
// through unchanged. It is used for matching error texts, while the messages shown keep their
// original case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- URLs, names and connections ----

bool isIPAddress(const std::string& host) {
  // Sized for IPv6, the larger of the two forms, so either call can write its result here. The
  // bytes are thrown away; what counts is whether the text parses.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct Address {
  // Large enough for an address of either family. The length kept beside it is the real size of
  // that family's structure, which connect needs.
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string text;  // "203.0.113.5" or "[2001:db8::1]"
};

// The addresses of `host` for `port`, within `timeout`. The lookup runs on a
// thread of its own, so that a resolver that does not answer cannot hold
// the check longer than that; it is left to finish alone.
Result<std::vector<Address>> resolve(const std::string& host, const std::string& port,
                                     std::chrono::milliseconds timeout) {
  // What the lookup thread and the waiting caller share. The mutex guards the other fields, and
  // `done` is set together with the result, so a caller that sees it true also sees `rc` and the
  // addresses complete.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<Address> addresses;
  };
  // Owned by both sides. After a timeout this function returns while the detached thread is still
  // inside getaddrinfo, and the thread later writes its result here; a local on this stack would
  // be gone by then. Host and port are captured by value for the same reason.
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo lists the same address once for each type, such as stream
    // and datagram. Asking for stream keeps those repeats out of the connection attempts.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    std::vector<Address> addresses;
    // On an error the list must not be walked, so the loop starts from null and the vector stays
    // empty. The waiting side then reports `rc`, not the missing addresses.
    for (addrinfo* p = rc == 0 ? res : nullptr; p != nullptr; p = p->ai_next) {
      Address a;
      std::memcpy(&a.storage, p->ai_addr, p->ai_addrlen);
      a.length = p->ai_addrlen;
      char text[NI_MAXHOST] = {};
      // Asks for the numeric form, so no reverse lookup is made. If the conversion fails the
      // address is still kept with an empty text, as it can be connected to all the same.
      if (::getnameinfo(p->ai_addr, p->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
          0) {
        // The brackets keep the address apart from the port that connectToHost adds:
        // "[2001:db8::1]:443" is clear, where the bare form would run into the port.
        a.text = p->ai_family == AF_INET6 ? fmt::format("[{}]", text) : text;
      }
      addresses.push_back(std::move(a));
    }
    if (res != nullptr) ::freeaddrinfo(res);
    // Taken after the slow lookup and the conversions. Held any earlier, it would keep the caller
    // from waking at its timeout, because wait_for has to take the mutex again before it returns.
    std::lock_guard lock(shared->mu);
    shared->rc = rc;
    shared->addresses = std::move(addresses);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  // The predicate covers a lookup that ends before the wait begins, whose notification nobody
  // would hear, and wake-ups without a cause. False means the time ran out with `done` still
  // unset.
  if (!shared->cv.wait_for(lock, timeout, [&] { return shared->done; })) {
    return Error{fmt::format("sem resposta do resolvedor em {}", seconds(timeout))};
  }
  if (shared->rc != 0) return Error{::gai_strerror(shared->rc)};
  if (shared->addresses.empty()) return Error{"nenhum endereço"};
  return shared->addresses;
}

// Opens and closes one TCP connection to `address`.
Status connectTo(const Address& address, std::chrono::milliseconds timeout) {
  const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{std::strerror(errno)};
  // The error text is built as the argument, before close runs, so a change of errno by close
  // cannot alter the reported reason. After the socket exists, every failure has to leave through
  // here or the descriptor leaks.
  const auto fail = [fd](std::string why) {
    ::close(fd);
    return Error{std::move(why)};
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    // A non-blocking connect normally ends this way: the handshake is under way and poll waits for
    // it. Other errors are final, such as a network without a route.
    if (errno != EINPROGRESS) return fail(std::strerror(errno));
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    int n = 0;
    do {
      n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return fail(fmt::format("sem resposta em {}", seconds(timeout)));
    if (n < 0) return fail(std::strerror(errno));
    // poll reports the socket as ready both when the connection was made and when it was refused.
    // SO_ERROR tells the two apart: zero means connected, anything else is the errno of the failed
    // attempt.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(std::strerror(err));
  }
  ::close(fd);
  return {};
}

// Connects to the first of `host`'s addresses that accepts; which one, or
// why none did.
Result<std::string> connectToHost(const std::string& host, const std::string& port) {
  // Makes its own lookup, because it also serves proxy hosts, which the dns line does not cover.
  // Lookup and connection have separate limits, so a host with two silent addresses can take three
  // times kCheckTimeout: 5 s for the lookup and 5 s for each address.
  auto addresses = resolve(host, port, kCheckTimeout);
  if (!addresses) return Error{fmt::format("{}: {}", host, addresses.error().message)};
  std::string errors;
  for (const Address& a : *addresses) {
    const std::string where = fmt::format("{}:{}", a.text, port);
    // Addresses are tried one after the other in the resolver's order, and the first that accepts
    // ends the search. Earlier failures are dropped then; they show only when no address accepts,
    // joined with "; ".
    if (Status s = connectTo(a, kCheckTimeout); s)
      return where;
    else
      errors += fmt::format("{}{}: {}", errors.empty() ? "" : "; ", where, s.error().message);
  }
  return Error{errors};
}

std::string joinTexts(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// ---- Files of certificates ----

struct Bio {
  // Null when the file cannot be opened, so test it before reading; BIO_free accepts null. The
  // wrapper owns the handle and cannot be copied, since two copies would free it twice.
  BIO* bio;
  explicit Bio(const std::string& path) : bio(BIO_new_file(path.c_str(), "r")) {}
  ~Bio() { BIO_free(bio); }
  Bio(const Bio&) = delete;
  Bio& operator=(const Bio&) = delete;
};

// Never asks for a pass phrase: an encrypted key is one the agent cannot use.
int noPassphrase(char*, int, int, void*) {
  // Without a callback OpenSSL would ask for the pass phrase on the terminal, and the check would
  // hang waiting for someone to type.
  return 0;
}

// ---- The control plane ----

// What the control-plane checks found out along the way.
struct ControlPlaneFacts {
  std::string url;
  // Set once checkControlPlaneURL has returned true. The proxy and version checks dereference it
  // without a test, so they must not run after a false.
  std::optional<URLParts> parts;
  // Filled in by checkControlPlane after the URL was accepted, and before the proxy and version
  // checks read it.
  ProxyChoice proxy;
};

// The line for the base URL; false when nothing further can be tried.
bool checkControlPlaneURL(std::vector<CheckLine>& out, ControlPlaneFacts& cp) {
  const bool fromEnv = !envValue("CONTROL_PLANE_URL").empty();
  cp.url = controlPlaneURL();
  const std::string shown = redactURL(cp.url);
  const std::string source =
      fromEnv ? "CONTROL_PLANE_URL" : "padrão da build; CONTROL_PLANE_URL vazia";
  const std::string fix = "corrija CONTROL_PLANE_URL em /etc/default/tarvok-agent";
  // Two stages: first whether a request can be made to this URL at all, then whether it splits
  // into parts with a host. Both failures end the chain, because the later checks need the host,
  // port and scheme.
  if (Status usable = checkRequestURL(cp.url); !usable) {
    out.push_back(failed("control_plane_url",
                         fmt::format("\"{}\": {}", shown, usable.error().message),
                         fix + " (https://host/caminho)"));
    return false;
  }
  cp.parts = parseURL(cp.url);
  if (!cp.parts || cp.parts->host.empty()) {
    out.push_back(failed("control_plane_url", fmt::format("\"{}\": URL sem host válido", shown),
                         fix + " (https://host/caminho)"));
    return false;
  }
  const std::string detail = fmt::format("{} ({})", shown, source);
  // One line is written for the URL, so the order is a ranking: plain http to another host
  // outweighs a trailing slash. Both are warnings and return true, so the remaining checks still
  // run.
  if (cp.parts->scheme == "http" && !isThisHost(cp.parts->host)) {
    out.push_back(warning("control_plane_url", detail + ": http sem TLS",
                          "use https: em http o token e tudo o que o agente envia vão em claro"));
  } else if (cp.url.ends_with('/')) {
    out.push_back(warning("control_plane_url",
                          detail + fmt::format(": termina em /, os pedidos vão para {}/agent/...",
                                               shown.substr(0, shown.size() - 1) + "/"),
                          "tire a barra final de CONTROL_PLANE_URL"));
  } else {
    out.push_back(ok("control_plane_url", detail));
  }
  return true;
}

// The proxy line; false when the proxy cannot be reached.
bool checkControlPlaneProxy(std::vector<CheckLine>& out, const ControlPlaneFacts& cp) {
  const ProxyChoice& p = cp.proxy;
  const std::string& host = cp.parts->host;
  // No variable means that nothing in the environment names a proxy for this scheme. The cases
  // below have a variable set but overruled by a bypass, and the text names that variable so the
  // reader sees why it has no effect.
  if (p.variable.empty()) {
    const char* vars =
        cp.parts->scheme == "https" ? "HTTPS_PROXY/https_proxy" : "HTTP_PROXY/http_proxy";
    out.push_back(ok("proxy", fmt::format("conexão direta: nenhum proxy definido ({})", vars)));
    return true;
  }
  if (p.bypass == "localhost" || p.bypass == "loopback") {
    out.push_back(ok("proxy", fmt::format("conexão direta: {} é este host, nunca vai por proxy ({} "
                                          "não se aplica)",
                                          host, p.variable)));
    return true;
  }
  if (p.bypass == "NO_PROXY") {
    out.push_back(
        ok("proxy", fmt::format("conexão direta: a entrada \"{}\" de NO_PROXY cobre {} ({} "
                                "não se aplica)",
                                p.noProxyEntry, host, p.variable)));
    return true;
  }
  const std::string shown = redactURL(p.proxy);
  // A proxy written without a scheme is an HTTP proxy, on 1080 unless told.
  const std::string proxyURL = contains(p.proxy, "://") ? p.proxy : "http://" + p.proxy;
  const auto parts = parseURL(proxyURL);
  if (!parts || parts->host.empty()) {
    out.push_back(failed("proxy", fmt::format("{}={}: não é uma URL de proxy", p.variable, shown),
                         fmt::format("corrija {} (http://host:porta)", p.variable)));
    return false;
  }
  const std::string port = parts->portWritten ? parts->port : "1080";
  auto reached = connectToHost(parts->host, port);
  if (!reached) {
    out.push_back(failed(
        "proxy",
        fmt::format("{} ({}) não aceita conexões: {}", shown, p.variable, reached.error().message),
        fmt::format("corrija {} ou ponha o proxy no ar; para ir direto, inclua {} em NO_PROXY",
                    p.variable, host)));
    return false;
  }
  out.push_back(ok("proxy", fmt::format("pelo proxy {} ({}; nenhuma entrada de NO_PROXY cobre {}), "
                                        "que aceita conexões em {}",
                                        shown, p.variable, host, *reached)));
  return true;
}

// Which store a verified handshake with the control plane was checked
// against.
std::string trustSource(const ControlPlaneAccess& access, bool certFileVerifies) {
  // Follows the precedence of the settings: CONTROL_PLANE_CA, then SSL_CERT_FILE if the caller saw
  // a request succeed with that file, then SSL_CERT_DIR, then the system store. A pin is added to
  // the text because it applies besides the store, not in place of it.
  std::string store;
  if (!access.caFile.empty()) {
    store = "CONTROL_PLANE_CA " + access.caFile;
  } else if (certFileVerifies) {
    store = "SSL_CERT_FILE " + envValue("SSL_CERT_FILE");
  } else if (const std::string dir = envValue("SSL_CERT_DIR"); !dir.empty()) {
    store = "SSL_CERT_DIR " + dir;
  } else {
    store = "repositório do sistema (/etc/ssl/certs)";
  }
  if (!access.pins.empty()) store += " e o pin de CONTROL_PLANE_PIN";
  return store;
}

// What to do about a failed handshake, from the library's account of it.
std::string tlsHint(const std::string& error, const ControlPlaneAccess& access,
                    const std::string& host) {
  // The hints depend on words in the TLS library's message, so the order matters. A pin mismatch
  // comes first, then alerts by which the server turns down the client's certificate, then a wrong
  // host name. Whatever is left is put down to the issuer of the server's certificate.
  const std::string e = lower(error);
  if (contains(e, "pinned")) {
    return "a chave do servidor não está em CONTROL_PLANE_PIN: confira o pin (ou a troca de "
           "chave do control plane)";
  }
  // These are alerts sent by the server about this side. "unknown ca" belongs here too: it means
  // the server does not know the issuer of the client certificate, not that the agent distrusts
  // the server.
  if (contains(e, "certificate required") || contains(e, "alert handshake failure") ||
      contains(e, "alert bad certificate") || contains(e, "unknown ca")) {
    return access.clientCertFile.empty()
               ? "o servidor pede um certificado de cliente: defina AGENT_TLS_CERT e AGENT_TLS_KEY"
               : "o servidor recusou o certificado de cliente de AGENT_TLS_CERT: confira qual CA "
                 "o control plane aceita";
  }
  if (contains(e, "subject name") || contains(e, "does not match target host")) {
    return fmt::format("o certificado do servidor não vale para {}: use na URL o nome que ele traz",
                       host);
  }
  if (!access.caFile.empty()) {
    return fmt::format(
        "o certificado do servidor não se encadeia a CONTROL_PLANE_CA {}: use o "
        "arquivo da CA que o emitiu",
        access.caFile);
  }
  return "nenhuma CA confiável emitiu o certificado do servidor: defina CONTROL_PLANE_CA com a CA "
         "do control plane (ou SSL_CERT_FILE)";
}

// The trust files the handshake will need, read before it: a file without a
// single certificate fails every handshake with a less telling error.
bool checkTrustFiles(std::vector<CheckLine>& out, const ControlPlaneAccess& access) {
  const auto check = [&out](const char* setting, const std::string& path) {
    const auto problem = caFileProblem(path);
    if (!problem) return true;
    out.push_back(failed("tls", fmt::format("{} {}: {}", setting, path, *problem),
                         fmt::format("aponte {} para o arquivo PEM da CA", setting)));
    return false;
  };
  // CONTROL_PLANE_CA takes the place of SSL_CERT_FILE, so when it is set the other file is not
  // looked at and a fault in it raises no line. With neither set there is nothing to read and the
  // handshake can go ahead.
  if (!access.caFile.empty()) return check("CONTROL_PLANE_CA", access.caFile);
  if (const std::string file = envValue("SSL_CERT_FILE"); !file.empty()) {
    return check("SSL_CERT_FILE", file);
  }
  return true;
}

// Adds at most one line and stops at the first problem: certificate readable, key readable without
// a pass phrase, key belonging to the certificate, then the end of validity. checkControlPlane
// looks at the first line's status to decide whether a request is worth making.
void checkClientCertificate(std::vector<CheckLine>& out, const ControlPlaneAccess& access) {
  if (access.clientCertFile.empty()) return;
  const std::string& certFile = access.clientCertFile;
  const std::string& keyFile = access.clientKeyFile;
  Bio certIn(certFile);
  X509* cert = certIn.bio ? PEM_read_bio_X509(certIn.bio, nullptr, noPassphrase, nullptr) : nullptr;
  if (cert == nullptr) {
    // OpenSSL keeps its errors in a queue per thread. Entries left here could be picked up by the
    // TLS connection made later in this run and reported as that connection's own failure.
    ERR_clear_error();
    out.push_back(failed("client_cert",
                         fmt::format("AGENT_TLS_CERT {}: nenhum certificado PEM", certFile),
                         "aponte AGENT_TLS_CERT para o certificado de cliente (PEM)"));
    return;
  }
  std::unique_ptr<X509, decltype(&X509_free)> certOwner(cert, X509_free);
  char subject[256] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  Bio keyIn(keyFile);
  EVP_PKEY* key =
      keyIn.bio ? PEM_read_bio_PrivateKey(keyIn.bio, nullptr, noPassphrase, nullptr) : nullptr;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> keyOwner(key, EVP_PKEY_free);
  // Runs whether or not the key was read, since trying the possible PEM forms can leave entries in
  // the queue even on success.
  ERR_clear_error();
  if (key == nullptr) {
    out.push_back(
        failed("client_cert",
               fmt::format("AGENT_TLS_KEY {}: nenhuma chave privada PEM sem senha", keyFile),
               "aponte AGENT_TLS_KEY para a chave do certificado, sem senha"));
    return;
  }
  if (X509_check_private_key(cert, key) != 1) {
    ERR_clear_error();
    out.push_back(failed(
        "client_cert",
        fmt::format("AGENT_TLS_KEY {} não é a chave de AGENT_TLS_CERT {}", keyFile, certFile),
        "use a chave que acompanha o certificado"));
    return;
  }
  int days = 0, secs = 0;
  // The null start time stands for now, so days and seconds count from now to the end of validity.
  // If the date cannot be compared, `known` is false, and the certificate is reported as ok
  // without a number of days.
  const bool known = ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert)) == 1;
  const std::string detail = fmt::format("{} ({})", certFile, subject);
  // Days and seconds carry the same sign, so both must be looked at. Expired two hours ago gives 0
  // days and -7200 seconds: failed. Five hours left gives 0 days and 18000 seconds: a warning. 13
  // days and 23 hours still warns; 14 full days is ok.
  if (known && (days < 0 || secs < 0 || (days == 0 && secs == 0))) {
    out.push_back(failed("client_cert", detail + ": expirado", "renove o certificado de cliente"));
  } else if (known && days < kCertificateWarningDays) {
    out.push_back(warning("client_cert", detail + fmt::format(": expira em {} dia(s)", days),
                          "renove o certificado de cliente antes que expire"));
  } else {
    out.push_back(
        ok("client_cert", detail + (known ? fmt::format(", vale por mais {} dias", days) : "")));
  }
}

// The GET of the latest-version endpoint, the request the daily check
// makes, with the same credentials and trust.
Result<HttpResponse> getLatest(const ControlPlaneAccess& access, const std::string& caFile) {
  HttpClientOptions options = access.clientOptions(kControlPlaneTimeout);
  // An empty `caFile` keeps the trust settings that `access` gave; another value replaces the CA
  // file for this one request. checkLatestVersion uses that to try SSL_CERT_FILE alone.
  if (!caFile.empty()) options.caFile = caFile;
  HttpClient client(options);
  HttpRequest request;
  request.url = controlPlaneURL() + kLatestPath;
  request.bodyLimit = kControlPlaneReplyLimit;
  request.bodyUse = BodyUse::FirstJsonValue;
  return client.send(request);
}

// Makes the real request and turns its outcome into lines. A transport error becomes a tls
// failure, a changed proxy line or a latest_version failure. With a reply, the tls line is settled
// first and the HTTP status and body then decide the latest_version line.
void checkLatestVersion(std::vector<CheckLine>& out, ControlPlaneFacts& cp,
                        const ControlPlaneAccess& access) {
  const bool https = cp.parts->scheme == "https";
  auto reply = getLatest(access, "");
  const std::string latestURL = redactURL(cp.url + kLatestPath);
  if (!reply) {
    const std::string& e = reply.error().message;
    const std::string le = lower(e);
    // A TLS failure first: behind a proxy its text may name the proxy too.
    if (https && (contains(e, "SSL") || contains(le, "certificate") || contains(e, "TLS"))) {
      out.push_back(failed("tls", e, tlsHint(e, access, cp.parts->host)));
      return;
    }
    if (!cp.proxy.proxy.empty() && (contains(e, "CONNECT") || contains(le, "proxy"))) {
      // The proxy took the connection but would not carry it.
      for (CheckLine& line : out) {
        // Rewrites the line that checkControlPlaneProxy had added as ok, because the proxy took a
        // TCP connection but then refused the request. Adding a second line would leave the report
        // contradicting itself.
        if (line.name == "proxy") {
          line = failed("proxy",
                        fmt::format("{} ({}) recusou o pedido: {}", redactURL(cp.proxy.proxy),
                                    cp.proxy.variable, e),
                        fmt::format("o proxy precisa deixar passar {}:{}; ou inclua {} em NO_PROXY",
                                    cp.parts->host, cp.parts->port, cp.parts->host));
        }
      }
      return;
    }
    out.push_back(failed("latest_version", e,
                         "o control plane não respondeu: confira se está no ar e o caminho até "
                         "ele (firewall, proxy)"));
    return;
  }

  if (https) {
    // With SSL_CERT_FILE beside the directory store, a second handshake
    // against the file alone tells which of the two holds the issuer.
    bool byCertFile = false;
    // The extra request is made only when SSL_CERT_FILE is in play and CONTROL_PLANE_CA does not
    // overrule it. Its outcome just picks the store named in the tls line; a failure here is not
    // reported, since the first request already succeeded.
    if (access.caFile.empty() && !envValue("SSL_CERT_FILE").empty()) {
      byCertFile = getLatest(access, envValue("SSL_CERT_FILE")).ok();
    }
    out.push_back(ok("tls", "certificado verificado por " + trustSource(access, byCertFile)));
  } else if (!access.caFile.empty() || !access.pins.empty()) {
    out.push_back(
        warning("tls", "CONTROL_PLANE_CA/CONTROL_PLANE_PIN definidos, mas a URL é http: não valem",
                "use https em CONTROL_PLANE_URL"));
  } else {
    out.push_back(ok("tls", "não se aplica: http sem TLS"));
  }

  const long status = reply->status;
  LatestVersionInfo info;
  // A reply cut off at the size limit is not decoded as a version. The result is used further
  // down, after the status checks, so an error page with status 500 is reported by its status and
  // not as bad JSON.
  const bool decoded = reply->bodyComplete() && decodeLatestVersion(reply->body, info);
  if (status == 401 || status == 403) {
    // The hint depends on what the agent sent. With nothing sent it asks for credentials to be
    // set; with both it reads "o token e o certificado de cliente", pointing at the ones to
    // verify.
    std::vector<std::string> sent;
    if (!access.token.empty()) sent.push_back("o token");
    if (!access.clientCertFile.empty()) sent.push_back("o certificado de cliente");
    const std::string hint =
        sent.empty() ? "o control plane exige identificação: defina AGENT_TOKEN_FILE ou "
                       "AGENT_TLS_CERT e AGENT_TLS_KEY"
                     : "o control plane recusou a identificação deste host: confira " +
                           joinTexts(sent, " e ");
    out.push_back(
        failed("latest_version", fmt::format("GET {}: HTTP {}", latestURL, status), hint));
    return;
  }
  if (status == 404) {
    out.push_back(failed("latest_version", fmt::format("GET {}: HTTP 404", latestURL),
                         "confira o caminho de CONTROL_PLANE_URL: é a base à qual /agent/... "
                         "se junta, como https://host/api/v1/admin/infra"));
    return;
  }
  if (status != 200) {
    out.push_back(failed("latest_version", fmt::format("GET {}: HTTP {}", latestURL, status),
                         "veja o log do control plane"));
    return;
  }
  if (!decoded) {
    out.push_back(
        failed("latest_version",
               fmt::format("GET {}: HTTP 200, mas a resposta não é a versão em JSON", latestURL),
               "CONTROL_PLANE_URL aponta para outro serviço? confira host e caminho"));
    return;
  }
  std::string detail = fmt::format("GET {}: HTTP 200, ", latestURL);
  // The platform too: the download must be the build for this host's.
  const std::string self = fmt::format("{} para {}", build::kVersion, build::kPlatform);
  // An answer without a version is still ok: the endpoint works and just announces nothing. An
  // announced version that is equal or older is ok as well and is shown beside the running one,
  // without a promise to install it.
  if (info.LatestVersion.empty()) {
    detail += fmt::format("nenhuma versão anunciada (esta é {})", self);
  } else if (isNewerVersion(info.LatestVersion, build::kVersion)) {
    detail +=
        fmt::format("versão {} anunciada, mais nova que esta ({}): a checagem diária a instala",
                    info.LatestVersion, self);
  } else {
    detail += fmt::format("versão {} anunciada; esta é {}", info.LatestVersion, self);
  }
  out.push_back(ok("latest_version", detail));
}

// Runs the chain and carries `reachable` from link to link, so that one cause gives one failure
// and not a trail of them. The token and client certificate lines come last, after the request has
// shown how the control plane takes the credentials.
void checkControlPlane(std::vector<CheckLine>& out) {
  ControlPlaneFacts cp;
  // The agent refuses to start with a setting it cannot honour; so does
  // the check, on the line of that setting.
  auto access = ControlPlaneAccess::fromEnvironment();
  const bool certSet = !envValue("AGENT_TLS_CERT").empty() || !envValue("AGENT_TLS_KEY").empty();
  std::vector<CheckLine> certLines;
  // Checked ahead of the URL although its line is printed last: the outcome decides further down
  // whether a request is made. With invalid settings there is no `access` to check, and the error
  // is reported near the end instead.
  if (certSet && access) checkClientCertificate(certLines, *access);
  const bool urlUsable = checkControlPlaneURL(out, cp);
  if (urlUsable) {
    cp.proxy = chooseProxy(cp.url);
    const std::string& host = cp.parts->host;
    bool reachable = true;
    // Behind a proxy the name is resolved by the proxy, so a local lookup that fails would be a
    // false alarm. The connect line is left out for the same reason, as the proxy check makes its
    // own connection.
    if (!cp.proxy.proxy.empty()) {
      out.push_back(ok("dns", fmt::format("{} é resolvido pelo proxy, não aqui", host)));
    } else if (isIPAddress(host)) {
      out.push_back(ok("dns", fmt::format("{} é um endereço: nada a resolver", host)));
    } else if (auto addresses = resolve(host, cp.parts->port, kCheckTimeout); !addresses) {
      out.push_back(failed("dns", fmt::format("{}: {}", host, addresses.error().message),
                           "confira o nome em CONTROL_PLANE_URL e o DNS deste host "
                           "(/etc/resolv.conf)"));
      reachable = false;
    } else {
      std::vector<std::string> texts;
      for (const Address& a : *addresses) {
        // The resolver may list an address more than once. Repeats are dropped from the text, and
        // the first appearance keeps its place.
        if (std::find(texts.begin(), texts.end(), a.text) == texts.end()) texts.push_back(a.text);
      }
      out.push_back(ok("dns", fmt::format("{} → {}", host, joinTexts(texts, ", "))));
    }
    if (reachable) reachable = checkControlPlaneProxy(out, cp);
    if (reachable && cp.proxy.proxy.empty()) {
      if (auto reached = connectToHost(host, cp.parts->port); !reached) {
        out.push_back(
            failed("connect", reached.error().message,
                   fmt::format("o control plane está no ar em {}:{}? confira host, porta e "
                               "firewall",
                               host, cp.parts->port)));
        reachable = false;
      } else {
        out.push_back(ok("connect", *reached + " aceita conexões"));
      }
    }
    // A certificate or key the library cannot use fails every request; say
    // so on its own line instead.
    if (reachable && access && !certLines.empty() &&
        certLines.front().status == CheckStatus::Failed) {
      reachable = false;
    }
    if (reachable && access) {
      // Plain http needs no trust files, so the test is skipped there and the request goes out.
      // For https a bad CA file has already added its tls failure, and the request is not made.
      if (cp.parts->scheme != "https" || checkTrustFiles(out, *access)) {
        checkLatestVersion(out, cp, *access);
      }
    }
  }

  const bool tokenSet = !envValue("AGENT_TOKEN").empty() || !envValue("AGENT_TOKEN_FILE").empty();
  if (!access) {
    const std::string& e = access.error().message;
    // The settings error begins with the name of the variable at fault, and that prefix picks the
    // line it belongs to: "AGENT_TOKEN_FILE…" goes to token, "AGENT_TLS_CERT…" to client_cert,
    // anything else to tls.
    const std::string name = e.starts_with("AGENT_TOKEN") ? "token"
                             : e.starts_with("AGENT_TLS") ? "client_cert"
                                                          : "tls";
    out.push_back(failed(name, e,
                         "o agente não inicia assim: corrija essa configuração em "
                         "/etc/default/tarvok-agent"));
    return;
  }
  if (tokenSet) {
    const std::string source = !envValue("AGENT_TOKEN_FILE").empty()
                                   ? "AGENT_TOKEN_FILE " + envValue("AGENT_TOKEN_FILE")
                                   : "AGENT_TOKEN";
    CheckLine line = ok("token", "definido por " + source);
    // Its fate at the control plane shows on the latest-version line.
    for (const CheckLine& l : out) {
      // Finds the refusal by its text in the detail written by checkLatestVersion. If the wording
      // "HTTP 401" or "HTTP 403" changes there, this match must change with it, or a refused token
      // is shown as ok.
      if (l.name == "latest_version" &&
          (contains(l.detail, "HTTP 401") || contains(l.detail, "HTTP 403"))) {
        line = failed("token", line.detail + "; o control plane recusou o pedido",
                      "confira o token com quem administra o control plane");
      }
    }
    out.push_back(std::move(line));
  }
  out.insert(out.end(), certLines.begin(), certLines.end());
}

// ---- Local services ----

// Where a root Podman serves its engine API.
constexpr const char* kPodmanSocket = "/run/podman/podman.sock";

void checkEngine(std::vector<CheckLine>& out) {
  const std::string dockerHost = envValue("DOCKER_HOST");
  const EngineClient configured = EngineClient::fromEnvironment();
  const std::string& socket = configured.socketPath();
  std::string source = "padrão";
  if (dockerHost.starts_with("unix://") && socket == dockerHost.substr(7)) {
    source = "DOCKER_HOST";
  } else if (!dockerHost.empty()) {
    source = "padrão; DOCKER_HOST não é unix://… e não vale para o agente";
  }
  const std::string fix =
      "o engine está instalado e no ar (systemctl status docker)? Em outro socket, defina "
      "DOCKER_HOST=unix:///caminho";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0) {
    // The text takes errno now, because the stat of the Podman socket below may overwrite it.
    std::string detail = fmt::format("socket {} ({}): {}", socket, source, std::strerror(errno));
    // A host running Podman serves the same API on a socket of its own,
    // which the agent only uses when told to.
    if (socket == engineSocketFor(nullptr) && ::stat(kPodmanSocket, &st) == 0) {
      out.push_back(failed("engine",
                           fmt::format("{}; há o socket do Podman em {}", detail, kPodmanSocket),
                           fmt::format("para usar o Podman, defina DOCKER_HOST=unix://{} em "
                                       "/etc/default/tarvok-agent e reinicie o agente",
                                       kPodmanSocket)));
      return;
    }
    out.push_back(failed("engine", std::move(detail), fix));
    return;
  }
  // A second client on the same socket, with both limits cut to kCheckTimeout, so that an engine
  // that hangs does not hold up the report.
  const EngineClient engine(socket, EngineLimits{.read = kCheckTimeout, .action = kCheckTimeout});
  auto ping = engine.reply("GET", "/_ping");
  if (!ping) {
    out.push_back(failed(
        "engine", fmt::format("socket {} ({}): {}", socket, source, ping.error().message), fix));
    return;
  }
  if (ping->status != 200 || trimSpace(ping->body) != "OK") {
    out.push_back(failed(
        "engine",
        fmt::format("socket {}: o ping respondeu HTTP {} em vez de OK", socket, ping->status),
        "o socket é mesmo o do engine? confira DOCKER_HOST"));
    return;
  }
  // Extra detail only. The ping has already shown that the engine works, so a missing or odd
  // version reply leaves the question marks and the line stays ok.
  std::string version = "?", api = "?";
  if (auto v = engine.reply("GET", "/version"); v && v->status == 200) {
    if (auto parsed = parseJsonValue(v->body); parsed.ok() && parsed->is_object()) {
      if (auto it = parsed->find("Version"); it != parsed->end() && it->is_string()) version = *it;
      if (auto it = parsed->find("ApiVersion"); it != parsed->end() && it->is_string()) api = *it;
    }
  }
  out.push_back(ok("engine", fmt::format("socket {} ({}): ping OK, engine {}, API {}", socket,
                                         source, version, api)));
}

// The directory on PATH that holds an executable `name`, or nothing.
std::optional<std::string> findOnPath(const std::string& name) {
  const std::string path = envValue("PATH");
  for (std::string_view dir : splitAll(path, ':')) {
    // Shells take an empty PATH entry as the current directory. It is skipped here, so the result
    // does not depend on where the check was started.
    if (dir.empty()) continue;
    const std::string candidate = fmt::format("{}/{}", dir, name);
    struct stat st {};
    // The regular-file test is needed because directories usually pass the execute test too. stat
    // follows links, so a link to an executable counts.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      // The full path of the file, such as /usr/bin/caddy, from the first directory in PATH order
      // that has it.
      return candidate;
    }
  }
  return std::nullopt;
}

// Tells four situations apart: an invalid address setting and a listener run by the wrong user are
// failures, a silent address with the server installed is a warning, and a silent address without
// it is ok, since a host need not run a web server.
void checkCaddyAdmin(std::vector<CheckLine>& out) {
  auto address = caddyAdminAddress();
  if (!address) {
    out.push_back(failed("caddy_admin", address.error().message,
                         "corrija AGENT_CADDY_ADMIN (host:porta ou unix//caminho)"));
    return;
  }
  const std::string where =
      address->unixSocket.empty() ? address->baseURL : "unix/" + address->unixSocket;
  const CaddyAdminOwners owners = caddyAdminOwners();
  HttpClientOptions options = caddyAdminClientOptions(kCheckTimeout, *address, owners);
  // Kept aside to tell a listener of the wrong user from one that is not
  // there, and to say who serves it.
  std::optional<std::string> refusal;
  std::string owner;
  // Wraps the owner check that caddyAdminClientOptions installed. The original is copied into
  // `check` while the lambda is built, before the assignment replaces it; calling
  // options.peerCheck inside would call this wrapper again without end. `owner` and `refusal` are
  // captured by reference, so they must outlive the client.
  options.peerCheck = [&, check = options.peerCheck](int fd) -> Status {
    if (auto who = connectionPeerOwner(fd)) {
      const bool one = who->uids.size() == 1;
      owner = fmt::format("{} uid {} {}", one ? "dono" : "donos", fmt::join(who->uids, ", "),
                          one ? "aceito" : "aceitos");
    }
    Status s = check(fd);
    if (!s) refusal = s.error().message;
    return s;
  };
  HttpClient client(options);
  HttpRequest request;
  request.url = address->baseURL + "/config/";
  request.bodyUse = BodyUse::Unread;
  auto reply = client.send(request);
  // Looked at before the reply. A listener turned away for its owner would otherwise be reported
  // as a server that is not running, and the hint would send the reader the wrong way.
  if (refusal) {
    out.push_back(
        failed("caddy_admin", *refusal,
               fmt::format("outro usuário ocupa a porta da API admin: pare esse processo; "
                           "se o servidor web roda com outro usuário, defina "
                           "AGENT_CADDY_USER (hoje {})",
                           owners.userName)));
    return;
  }
  if (!reply) {
    if (const auto installed = findOnPath("caddy")) {
      out.push_back(
          warning("caddy_admin",
                  fmt::format("{} não responde ({}), mas o servidor web está instalado ({})", where,
                              reply.error().message, *installed),
                  "o servidor web está parado (systemctl status caddy)? Se a API admin "
                  "escuta em outro lugar, defina AGENT_CADDY_ADMIN"));
    } else {
      out.push_back(ok(
          "caddy_admin",
          fmt::format("nenhum servidor web: nada responde em {} e não há caddy no PATH", where)));
    }
    return;
  }
  const std::string served = fmt::format("{} (root ou {})", owner, owners.userName);
  if (reply->status >= 400) {
    out.push_back(
        warning("caddy_admin",
                fmt::format("{}: GET /config/ respondeu HTTP {}; {}", where, reply->status, served),
                "veja o log do servidor web"));
    return;
  }
  out.push_back(ok("caddy_admin", fmt::format("{}: GET /config/ respondeu HTTP {}; {}", where,
                                              reply->status, served)));
}

// A missing systemd-run is a failure and not a warning, although the agent would still run: as the
// hint says, no self-update can complete without it.
void checkSystemdRun(std::vector<CheckLine>& out) {
  if (const auto path = findOnPath("systemd-run")) {
    out.push_back(ok("systemd_run", *path));
    return;
  }
  out.push_back(failed("systemd_run",
                       fmt::format("systemd-run não está no PATH ({})", envValue("PATH")),
                       "sem ele nenhum auto-update se completa: instale o systemd ou corrija o "
                       "PATH do serviço"));
}

// Works out the next daily check with this host's own offset, derived from its name, so the time
// shown is this host's and may differ from another's. Missing zone data is a warning, because a
// fixed UTC-3 takes its place.
void checkTimeZone(std::vector<CheckLine>& out) {
  RealClock clock;
  const auto offset = dailyCheckOffset(getHostname(), updateSpread());
  const std::string next = nextDailyCheck(clock, "", offset).text();
  cctz::time_zone zone;
  if (!cctz::load_time_zone("America/Sao_Paulo", &zone)) {
    out.push_back(warning("timezone",
                          fmt::format("sem dados de America/Sao_Paulo: vale UTC-3 fixo; próxima "
                                      "checagem diária {}",
                                      next),
                          "instale o pacote tzdata"));
    return;
  }
  out.push_back(ok("timezone", fmt::format("America/Sao_Paulo; próxima checagem diária {}", next)));
}

void checkUpdateWorkspace(std::vector<CheckLine>& out) {
  const UpdatePlaces places = systemUpdatePlaces();
  std::vector<std::string> notes;
  for (const std::string& dir : {places.stateDir, places.workspace()}) {
    struct stat st {};
    // lstat looks at a link itself, not at its target, so a dangling link is not mistaken for a
    // missing directory. Errors other than ENOENT go on to checkPrivateDirectory, which reports
    // them.
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
      notes.push_back(dir + " será criado na primeira instalação");
      break;  // nothing below a missing directory exists either
    }
    if (Status s = checkPrivateDirectory(dir); !s) {
      out.push_back(failed("update_workspace", s.error().message,
                           fmt::format("deixe {} de root e gravável só por ele (chown root:root; "
                                       "chmod go-w), ou remova-o para o agente recriar",
                                       dir)));
      return;
    }
    notes.push_back(dir + " ok");
  }
  // A file left by an earlier rollback keeps the daily check from installing that version again.
  // The directories are in order at this point, so this is a warning, and their notes are kept in
  // its text. An empty version means the file is there but does not name one.
  if (const auto rolledBack = rolledBackVersion(places)) {
    out.push_back(warning(
        "update_workspace",
        fmt::format("{}; a versão {} foi revertida neste host", joinTexts(notes, ", "),
                    rolledBack->empty() ? "(desconhecida)" : *rolledBack),
        fmt::format("veja journalctl -u tarvok-agent-update; a checagem diária não a instala de "
                    "novo enquanto {} existir",
                    places.rolledBackFile())));
    return;
  }
  out.push_back(ok("update_workspace", joinTexts(notes, ", ")));
}

// Separates three results: a key that cannot be read is a failure, no key at all is ok but spells
// out what is then left to verify, and a usable key is shown by its id and where it came from.
void checkUpdateKey(std::vector<CheckLine>& out) {
  auto key = configuredUpdateKey();
  if (!key) {
    out.push_back(failed("update_key", key.error().message,
                         "use a linha de `minisign -P` (RW...) ou o arquivo .pub inteiro"));
    return;
  }
  if (!key->has_value()) {
    out.push_back(ok("update_key",
                     "nenhuma chave (AGENT_UPDATE_PUBKEY e a build vazias): updates sem "
                     "assinatura, só tamanho, ELF e sha256 informado são conferidos"));
    return;
  }
  const char* source = envValue("AGENT_UPDATE_PUBKEY").empty() ? "da build" : "AGENT_UPDATE_PUBKEY";
  out.push_back(
      ok("update_key", fmt::format("chave {} ({}): todo update precisa da assinatura dela",
                                   signingKeyIdText((*key)->id), source)));
}

// ---- Outside services ----

// " via proxy P (VAR)" when the environment sends `url` through one.
std::string viaProxy(const std::string& url) {
  // Starts with a space, or is empty for a direct connection, so callers can append it to a URL or
  // an error text as it is.
  const ProxyChoice p = chooseProxy(url);
  return p.proxy.empty() ? "" : fmt::format(" via proxy {} ({})", redactURL(p.proxy), p.variable);
}

// Builds a new client for the one request, so services do not share connections and each call has
// its own kCheckTimeout. The size limit comes from the caller, as the two kinds of service send
// replies of different length.
Result<HttpResponse> askService(const std::string& url, size_t limit) {
  HttpClient client(oneShotClientOptions(kCheckTimeout, PeerPlace::Anywhere));
  HttpRequest request;
  request.url = url;
  request.bodyLimit = limit;
  request.publicRedirectsOnly = true;
  return client.send(request);
}

// Problems here are warnings, because the agent falls back to the address of a network interface.
void checkPublicIP(std::vector<CheckLine>& out) {
  const std::string url = publicIPServiceURL();
  const std::string shown = redactURL(url) + viaProxy(url);
  const std::string fix =
      "o agente envia então o endereço de uma interface: confira AGENT_PUBLIC_IP_URL e a saída "
      "para a internet (proxy)";
  auto reply = askService(url, kPublicIPReplyLimit);
  if (!reply) {
    out.push_back(warning("public_ip", reply.error().message + viaProxy(url), fix));
    return;
  }
  // The body decides, not the HTTP status: the line is ok when the reply holds an IP address, and
  // the status is shown just for information.
  const auto ip = publicIPFromReply(reply->body);
  if (!ip) {
    out.push_back(warning(
        "public_ip",
        fmt::format("{}: HTTP {}, a resposta não é um endereço IP", shown, reply->status), fix));
    return;
  }
  out.push_back(ok("public_ip", fmt::format("{} (HTTP {}, {})", *ip, reply->status, shown)));
}

// Asks every configured service, even after one has answered, so a broken fallback shows up before
// it is needed. A fixed AGENT_REGION skips them; the value "auto" counts as not set.
void checkGeo(std::vector<CheckLine>& out) {
  const std::string region = envValue("AGENT_REGION");
  if (!region.empty() && region != "auto") {
    out.push_back(ok("geo", fmt::format("AGENT_REGION={}: os serviços de geolocalização não são "
                                        "consultados",
                                        region)));
    return;
  }
  const auto urls = geoServiceURLs();
  for (size_t i = 0; i < urls.size(); ++i) {
    // Numbered from one, in the order of the configured URLs, so "geo_2" is the second entry of
    // the list and the hint points at the same number.
    const std::string name = fmt::format("geo_{}", i + 1);
    const std::string shown = redactURL(urls[i]) + viaProxy(urls[i]);
    const std::string fix = fmt::format(
        "o agente tenta o próximo serviço; se nenhum responder, a região fica UNK. Confira a "
        "entrada {} de AGENT_GEO_URLS ou defina AGENT_REGION",
        i + 1);
    auto reply = askService(urls[i], kGeoReplyLimit);
    if (!reply) {
      out.push_back(warning(name, reply.error().message + viaProxy(urls[i]), fix));
      continue;
    }
    const auto geo = decodeGeoReply(reply->body);
    if (!geo) {
      out.push_back(warning(
          name, fmt::format("{}: HTTP {}, resposta em formato desconhecido", shown, reply->status),
          fix));
      continue;
    }
    out.push_back(ok(
        name, fmt::format("{}: {} ({}, {}) → região {}", shown, geo->info.Country, geo->info.Region,
                          geo->info.City, regionFromCountry(geo->countryCode))));
  }
}

}  // namespace

// These words appear both in the text report and in the JSON, so a script that reads either
// depends on them.
const char* checkStatusWord(CheckStatus status) {
  switch (status) {
    case CheckStatus::Ok:
      return "ok";
    case CheckStatus::Warning:
      return "warning";
    case CheckStatus::Failed:
      return "failed";
  }
  // Reached only by a value outside the enumeration, which is then treated as the worst case. The
  // switch has no default, so a compiler can warn when a new status is added without a word.
  return "failed";
}

std::vector<CheckLine> runChecks() {
  std::vector<CheckLine> out;
  checkControlPlane(out);
  checkEngine(out);
  checkCaddyAdmin(out);
  checkSystemdRun(out);
  checkTimeZone(out);
  checkUpdateWorkspace(out);
  checkUpdateKey(out);
  checkPublicIP(out);
  checkGeo(out);
  return out;
}

// Relies on the enumerators being ordered from Ok through Warning to Failed, since std::max
// compares their values. An empty list gives Ok.
CheckStatus overallStatus(const std::vector<CheckLine>& lines) {
  CheckStatus worst = CheckStatus::Ok;
  for (const CheckLine& line : lines) worst = std::max(worst, line.status);
  return worst;
}

// Status and name are padded to 8 and 18 characters to line up the details; a longer name is not
// cut but shifts its own line. The last line counts failures and warnings and names the worst
// status.
std::string checkReportText(const std::vector<CheckLine>& lines) {
  std::string out;
  int failures = 0, warnings = 0;
  for (const CheckLine& line : lines) {
    // A detail from a peer (a service's city name, an error text) could hold
    // a line break or a terminal control, C0 or C1: each check stays one
    // plain line.
    std::string text =
        fmt::format("{:<8} {:<18} {}", checkStatusWord(line.status), line.name, line.detail);
    if (!line.hint.empty()) text += " — " + line.hint;
    // Controls are replaced in the whole line, hint included, and the newline is added afterwards.
    // The other way round the line ends would be turned into spaces too.
    out += replaceControls(text, ' ') + "\n";
    failures += line.status == CheckStatus::Failed;
    warnings += line.status == CheckStatus::Warning;
  }
  out += fmt::format("resultado: {} ({} falha(s), {} aviso(s))\n",
                     checkStatusWord(overallStatus(lines)), failures, warnings);
  return out;
}

// One object with a "checks" array and the "overall" word. An empty hint is still written, so the
// entries have the same four members.
std::string checkReportJson(const std::vector<CheckLine>& lines) {
  JsonWriter w;
  w.beginObject().key("checks").beginArray();
  for (const CheckLine& line : lines) {
    w.beginObject()
        .member("name", line.name)
        .member("status", checkStatusWord(line.status))
        .member("detail", line.detail)
        .member("hint", line.hint)
        .endObject();
  }
  w.endArray().member("overall", checkStatusWord(overallStatus(lines))).endObject();
  return std::move(w).str() + "\n";
}

// Returns 1 when at least one check failed and 0 otherwise, so a run with nothing worse than
// warnings succeeds. This overload does not touch the signal or transport setup; a caller using it
// directly has to do that first.
int runCheck(bool json, std::ostream& out) {
  const std::vector<CheckLine> lines = runChecks();
  out << (json ? checkReportJson(lines) : checkReportText(lines)) << std::flush;
  return overallStatus(lines) == CheckStatus::Failed ? 1 : 0;
}

int runCheck(bool json) {
  // As the agent starts: a peer that closes must not end the process, and
  // the transport is set up once, before any request.
  ::signal(SIGPIPE, SIG_IGN);
  initHttp();
  return runCheck(json, std::cout);
}

}  // namespace tarvok
