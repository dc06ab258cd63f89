#pragma once

#include <string>

namespace fake_panel {

// A throw-away certificate authority and a server certificate for 127.0.0.1
// and localhost, made with the openssl command line in `dir` (created when
// missing). Point SSL_CERT_FILE at `caCert` so the daemon's HTTP client
// trusts the server.
struct TestCA {
  std::string dir;
  std::string caCert;
  std::string serverCert;
  std::string serverKey;

  // Throws std::runtime_error with openssl's output when a step fails.
  static TestCA create(const std::string& dir);
};

}  // namespace fake_panel
