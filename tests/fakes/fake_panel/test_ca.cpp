/*
 * Builds a short-lived two-level certificate chain by running the openssl command line three
 * times: a self-signed CA, a key and signing request for the server, then the CA signing that
 * request with an extension file. Any failing step throws, so no TestCA is returned for a
 * half-made directory.
 */
#include "test_ca.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/process.h"

namespace fake_panel {
namespace {

void run(std::vector<std::string> argv) {
  sr::Command cmd;
  cmd.argv = std::move(argv);
  cmd.timeout = std::chrono::seconds(30);
  sr::CommandResult r = sr::runCommand(cmd);
  // Any non-ok result, within the 30 second limit or not, becomes a runtime_error carrying the
  // command's failure text.
  if (!r.ok()) throw std::runtime_error("openssl failed: " + r.failureText());
}

}  // namespace

TestCA TestCA::create(const std::string& dir) {
  std::filesystem::create_directories(dir);
  TestCA ca{dir, dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
  std::string caKey = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", caKey, "-out", ca.caCert, "-days", "2", "-subj", "/CN=fake_panel test CA",
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", ca.serverKey, "-out", csr, "-subj", "/CN=127.0.0.1"});
  {
    // The inner scope closes the stream, so the extensions are on disk before the x509 step reads
    // them.
    std::ofstream out(ext);
    out << "basicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  }
  run({"openssl", "x509", "-req", "-in", csr, "-CA", ca.caCert, "-CAkey", caKey, "-CAcreateserial", "-out",
       ca.serverCert, "-days", "2", "-extfile", ext});
  return ca;
}

}  // namespace fake_panel
