// The baseline of the API frame benchmark: the daemon's own HTTP server class
// answering every request with a fixed JSON body (read from a file, normally a
// copy of a real "/api/domain/status" answer) and writing the same request log
// line as the API frame. Whatever the daemon is slower by is the cost of its
// routing, state snapshot and JSON encoding.
//
//   api_baseline_server BODY_FILE     prints "PORT <n>" and serves 127.0.0.1:<n>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "api/frame.h"
#include "api/http_server.h"
#include "base/atomic_file.h"
#include "base/log.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BODY_FILE\n", argv[0]);
    return 2;
  }
  auto body = sr::readWholeFile(argv[1], 1 << 20);
  if (!body) {
    std::fprintf(stderr, "%s\n", body.error().cause.message().c_str());
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::string error;
  int fd = sr::listenTCP4("127.0.0.1:0", error);
  if (fd < 0) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("PORT %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  const std::string fixed = *body;
  sr::HttpServer server([&fixed](const sr::HttpRequest& req) {
    sr::logf("{} {}", req.method, sr::normalizeAPIPath(req.path));
    sr::HttpResponse resp;
    resp.contentType = "application/json; charset=utf-8";
    resp.body = fixed;
    return resp;
  });
  std::string serveError = server.serve(fd);
  if (!serveError.empty()) std::fprintf(stderr, "%s\n", serveError.c_str());
  return serveError.empty() ? 0 : 1;
}
