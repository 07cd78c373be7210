#pragma once
// An in-process HTTP or HTTPS server on 127.0.0.1 and an ephemeral port,
// running on its own thread for the life of the object.

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace tarvok::testing {

class TestServer {
 public:
  // Plain HTTP.
  TestServer();
  // HTTPS with the given certificate and key files; with `clientCAFile`,
  // every client must present a certificate that CA signed.
  TestServer(const std::string& certFile, const std::string& keyFile,
             const std::string& clientCAFile = "");
  ~TestServer();

  // Register handlers before start().
  httplib::Server& server() { return *server_; }
  // Binds, starts the thread and waits until the server accepts.
  void start();
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://localhost:<port>".
  std::string baseURL() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace tarvok::testing
