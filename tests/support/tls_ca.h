#pragma once
// Throw-away certificate authorities, each with a server certificate for
// "localhost" and 127.0.0.1 and a client certificate, made with the openssl
// command at test time.

#include <string>

namespace tarvok::testing {

struct TestCA {
  std::string dir;             // temporary directory holding the files
  std::string caFile;          // CA certificate (PEM)
  std::string certFile;        // server certificate signed by the CA
  std::string keyFile;         // server key
  std::string clientCertFile;  // client certificate (CN=tarvok-test-client) signed by the CA
  std::string clientKeyFile;   // client key
};

// Made once per test process and removed at exit. Throws on failure.
const TestCA& testCA();
// A second, unrelated authority with the same kinds of files.
const TestCA& otherTestCA();

}  // namespace tarvok::testing
