#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

// Every outbound HTTP(S) request of the daemon goes through this thin libcurl
// wrapper: panel API, remote documents, subscriptions, the core's controller,
// connectivity checks and geo downloads.
namespace sr::http {

// Initialises libcurl for the whole process. Call once from main before any
// thread starts; later calls do nothing. Returns false when libcurl refused.
bool globalInit();

// A parsed absolute URL, backed by curl's URL API (never a hand-written parser).
// Move-only; parts are read and written in their escaped form unless noted.
class Url {
 public:
  // Parses an absolute URL of a scheme libcurl supports. Fails with curl's own
  // words ("Bad scheme", "No host part in the URL", ...).
  [[nodiscard]] static Result<Url> parse(std::string_view text);

  Url(Url&&) noexcept;
  Url& operator=(Url&&) noexcept;
  ~Url();

  // Lower-case scheme ("https"); empty parts come back as "".
  [[nodiscard]] std::string scheme() const;
  [[nodiscard]] std::string host() const;
  // The path with percent-escapes decoded.
  [[nodiscard]] std::string decodedPath() const;
  [[nodiscard]] std::string query() const;  // without "?"; "" when none

  // Sets the path from decoded text; characters that need it are escaped.
  [[nodiscard]] Result<void> setDecodedPath(std::string_view path);
  void clearFragment();

  // The URL written out in its standard escaped form.
  [[nodiscard]] std::string str() const;

 private:
  struct Handle;
  explicit Url(std::unique_ptr<Handle> h);
  [[nodiscard]] std::string part(int which, unsigned flags) const;
  std::unique_ptr<Handle> h_;
};

// Escapes text as one application/x-www-form-urlencoded value (space as "+").
[[nodiscard]] std::string formEscape(std::string_view text);
// Escapes text so that it can stand as one path segment or query component
// (every byte except unreserved characters is percent-encoded).
[[nodiscard]] std::string escapeComponent(std::string_view text);

using Header = std::pair<std::string, std::string>;

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers{};       // sent as given, in order
  std::optional<std::string> body{};   // absent: no request body
  // Most body bytes kept. A longer answer stops being read at the cap and
  // comes back with `truncated` set; callers decide whether that is an error.
  size_t maxBody = 2 << 20;

  // Streaming reads (large downloads). `onHead` (when set) sees the final
  // answer's status and headers before any of its body; `onBody` (when set)
  // receives the body piece by piece as it arrives, at most `readPiece` bytes
  // at a time (0: libcurl's default), and the body is then not kept in
  // Response::body (maxBody does not apply). An error from either stops the
  // transfer at once and send() fails with that very error.
  std::function<Result<void>(const Response& head)> onHead{};
  std::function<Result<void>(std::string_view piece)> onBody{};
  size_t readPiece = 0;
};

struct Response {
  long status = 0;
  // Header lines of the final answer (after redirects) in order of arrival,
  // names as sent; repeated lines (every Set-Cookie) are kept one by one.
  std::vector<Header> headers{};
  std::string body{};          // at most Request::maxBody bytes
  bool truncated = false;    // the server offered more than maxBody bytes

  // Values of every header line named `name` (case-insensitive), in order.
  [[nodiscard]] std::vector<std::string> headerValues(std::string_view name) const;
  [[nodiscard]] bool ok() const { return status >= 200 && status <= 299; }
  // The declared body length: the Content-Length of an answer without a
  // Transfer-Encoding, or -1 when none (or no valid one) was declared.
  [[nodiscard]] int64_t declaredLength() const;
};

enum class ProxyMode {
  Environment,  // http_proxy / https_proxy / no_proxy of the environment, as libcurl reads them
  None,         // never a proxy, whatever the environment says
  Explicit,     // ClientOptions::proxyURL
};

struct ClientOptions {
  // Limit of each whole request: connect, send, headers and body.
  std::chrono::milliseconds timeout{std::chrono::seconds(35)};
  ProxyMode proxy = ProxyMode::None;
  std::string proxyURL{};  // for ProxyMode::Explicit, e.g. "http://127.0.0.1:7890"
  bool followRedirects = true;  // http and https only, at most maxRedirects
  long maxRedirects = 10;
};

// Where a failed send stopped: before the final answer's headers were all in,
// or while its body was being read (callers report the two differently).
enum class FailurePhase { Request, Body };

// An HTTP client with fixed options. TLS 1.2 at least, certificates and host
// names verified; when SSL_CERT_FILE is set, that file is the CA bundle instead
// of the system's. Each send uses its own libcurl handles, so one Client may be
// used from several threads at once.
class Client {
 public:
  explicit Client(ClientOptions options = {}) : options_(std::move(options)) {}

  // Sends one request and reads its answer. A transport failure, the request
  // limit, the context's deadline ("context deadline exceeded") or its stop
  // ("context canceled") fail; a stop or deadline ends the transfer within
  // about 100 ms. Any HTTP status is a successful result. On failure, `phase`
  // (when given) tells whether the body was being read.
  [[nodiscard]] Result<Response> send(const Context& ctx, const Request& request,
                                      FailurePhase* phase = nullptr) const;

  [[nodiscard]] const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

// The error texts of a context that ended a request.
inline constexpr std::string_view kCanceledText = "context canceled";
inline constexpr std::string_view kDeadlineText = "context deadline exceeded";

}  // namespace sr::http
