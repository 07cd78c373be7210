#include "support/tls_ca.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tarvok::testing {
namespace {

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

struct Owner {
  TestCA ca;
  Owner() {
    char tmpl[] = "/tmp/tarvok-ca-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    ca.dir = tmpl;
    ca.caFile = ca.dir + "/ca.pem";
    ca.certFile = ca.dir + "/server.pem";
    ca.keyFile = ca.dir + "/server.key";
    const std::string d = ca.dir;
    run(fmt::format(
        "cd {0} && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=tarvok-test-ca >/dev/null 2>&1",
        d));
    run(
        fmt::format("cd {0} && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n"
                    "basicConstraints=CA:FALSE\\n' > ext.cnf && "
                    "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
                    "-subj /CN=localhost >/dev/null 2>&1 && "
                    "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                    "-out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1",
                    d));
  }
  ~Owner() {
    std::error_code ec;
    std::filesystem::remove_all(ca.dir, ec);
  }
};

}  // namespace

const TestCA& testCA() {
  static Owner owner;
  return owner.ca;
}

}  // namespace tarvok::testing
