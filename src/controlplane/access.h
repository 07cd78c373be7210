#pragma once
// How the agent proves to the control plane which host it is, and which
// control plane it trusts: a bearer token, a client certificate, a CA of the
// control plane's own and public-key pins. Each is opt-in; with none set a
// control-plane client is the plain client that sends its paths as written.

#include <chrono>
#include <cstddef>
#include <string>

#include "base/http_client.h"
#include "base/result.h"

namespace tarvok {

// The most a token file may hold.
inline constexpr size_t kTokenFileLimit = 4096;

struct ControlPlaneAccess {
  // AGENT_TOKEN, or the contents of AGENT_TOKEN_FILE without its trailing
  // line break; empty: no token.
  std::string token;
  // AGENT_TLS_CERT and AGENT_TLS_KEY: PEM files, both or neither.
  std::string clientCertFile;
  std::string clientKeyFile;
  // CONTROL_PLANE_CA: the only CAs trusted for the control plane.
  std::string caFile;
  // CONTROL_PLANE_PIN: "sha256//<base64>" pins joined by ';'.
  std::string pins;

  // Reads the settings once, at start. An unset or empty variable is not
  // set. The error names the setting and what to fix, never the token: the
  // token file must be a regular file of the agent's own user that neither
  // group nor others may read, at most kTokenFileLimit bytes; a token is
  // visible ASCII only (no space, no control character); a client
  // certificate needs its key and both must be readable, as must the CA
  // file; each pin is sha256// and the base64 of 32 bytes.
  static Result<ControlPlaneAccess> fromEnvironment();

  // The options of a control-plane client with this time limit: paths sent
  // as written, the token as an Authorization header and the client
  // certificate, both only for the control plane's origin, and the narrowed
  // trust.
  HttpClientOptions clientOptions(std::chrono::milliseconds timeout) const;

  // What the start log may say of these settings, the token only as being
  // set; empty when none is set.
  std::string summary() const;
};

}  // namespace tarvok
