#pragma once
// A throw-away certificate authority and a server certificate for
// "localhost" and 127.0.0.1, made with the openssl command at test time.

#include <string>

namespace tarvok::testing {

struct TestCA {
  std::string dir;       // temporary directory holding the files
  std::string caFile;    // CA certificate (PEM)
  std::string certFile;  // server certificate signed by the CA
  std::string keyFile;   // server key
};

// Made once per test process and removed at exit. Throws on failure.
const TestCA& testCA();

}  // namespace tarvok::testing
