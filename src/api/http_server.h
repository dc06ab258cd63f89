#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace sr {

// One parsed HTTP/1.1 request. Header names are lower-cased.
struct HttpRequest {
  std::string method;
  std::string path;   // percent-decoded path of the target, without the query
  std::string query;  // raw query text after "?"
  std::map<std::string, std::string> headers;
  std::string body;            // at most `HttpLimits::maxBody` bytes of the body
  bool bodyTruncated = false;  // the body went on beyond maxBody; it was not read
};

struct HttpResponse {
  int status = 200;
  std::string contentType;  // no Content-Type header when empty
  std::string body;
};

struct HttpLimits {
  std::chrono::milliseconds readHeader{5000};  // from the first byte of a request (from accept for the first)
  std::chrono::milliseconds read{60000};       // whole request, headers and body
  std::chrono::milliseconds write{60000};      // from the end of the request to the response's last byte
  std::chrono::milliseconds idle{30000};       // keep-alive wait for the next request
  size_t maxHeaderBytes = 64 * 1024;
  size_t maxBody = 256 * 1024;
  // Live connections, each on its own thread. At the cap the longest-idle
  // connection (kept alive, or new and still silent) is closed to make room;
  // when none is idle, new
  // connections wait in the listen backlog until one ends (a slow client is cut
  // by the header limit within seconds). 256 threads with small stacks fit a
  // router's memory while far exceeding what a local front end opens.
  size_t maxConnections = 256;
  size_t threadStackBytes = 256 * 1024;
};

// A small HTTP/1.1 server for the loopback management API: one thread per
// connection, hard deadlines for every phase, bodies capped while reading
// (Content-Length and chunked alike), and a shutdown that never waits longer
// than its deadline for connections that stay open.
class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  HttpServer(Handler handler, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Takes a bound, listening socket and serves it until shutdown. Returns an
  // empty string after a shutdown, else the reason serving failed.
  std::string serve(int listenFd);

  // Stops accepting, closes idle connections at once and gives active ones
  // until `deadline`, then cuts them. Safe to call from any thread, once.
  void shutdown(std::chrono::steady_clock::time_point deadline);

  [[nodiscard]] size_t liveConnections() const;

  struct Shared;  // state the connection threads share with the server

 private:
  std::shared_ptr<Shared> shared_;
};

// Binds and listens on an IPv4 "host:port" (tcp4); -1 and `error` set on failure.
int listenTCP4(const std::string& address, std::string& error);

}  // namespace sr
