/*
 * Each Owner fills its own temporary directory by running openssl: first a self-signed authority,
 * then a server and a client certificate signed with its key, so the order of the commands
 * matters. The two accessors build their Owner on first use and return references that last until
 * exit, when the directory is deleted.
 */
#include "support/tls_ca.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tarvok::testing {
namespace {

void run(const std::string& cmd) {
  // The steps are chained with &&, so one failing link fails the whole command.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

struct Owner {
  TestCA ca;
  explicit Owner(const std::string& name) {
    char tmpl[] = "/tmp/tarvok-ca-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    ca.dir = tmpl;
    ca.caFile = ca.dir + "/ca.pem";
    ca.certFile = ca.dir + "/server.pem";
    ca.keyFile = ca.dir + "/server.key";
    ca.clientCertFile = ca.dir + "/client.pem";
    ca.clientKeyFile = ca.dir + "/client.key";
    const std::string d = ca.dir;
    run(fmt::format(
        "cd {0} && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN={1} >/dev/null 2>&1",
        d, name));
    // Clients match the host against subjectAltName, so both the name and the address are listed.
    run(
        fmt::format("cd {0} && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n"
                    "basicConstraints=CA:FALSE\\n' > ext.cnf && "
                    "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
                    "-subj /CN=localhost >/dev/null 2>&1 && "
                    "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                    "-out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1",
                    d));
    run(fmt::format(
        "cd {0} && printf 'extendedKeyUsage=clientAuth\\nbasicConstraints=CA:FALSE\\n' > "
        "client.cnf && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout client.key "
        "-out client.csr -subj /CN=tarvok-test-client >/dev/null 2>&1 && "
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out client.pem -days 2 -extfile client.cnf >/dev/null 2>&1 && chmod 600 client.key",
        d));
  }
  ~Owner() {
    // With an error code passed in, a failed removal does not throw from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(ca.dir, ec);
  }
};

}  // namespace

const TestCA& testCA() {
  // If construction throws, the static stays unset and the next call tries again.
  static Owner owner("tarvok-test-ca");
  return owner.ca;
}

const TestCA& otherTestCA() {
  static Owner owner("tarvok-other-test-ca");
  return owner.ca;
}

}  // namespace tarvok::testing
