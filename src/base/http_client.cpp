/*
 * HTTP over libcurl: a URL wrapper on the CURLU API, escaping helpers, response header lookups and
 * Client::send. send puts one easy handle into a multi handle and drives it in its own poll loop,
 * so it can stop on the context's cancellation, its deadline or the client timeout. The body,
 * header and progress callbacks share a Transfer record on send's stack holding the body cap, the
 * caller's streaming hooks and any error those hooks returned; send reads that record after the
 * loop to choose its result.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "base/text.h"

namespace sr::http {
namespace {

// How often a waiting transfer looks at its context, at the latest.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

// These deleters let unique_ptr release libcurl objects on every early return in send and Url.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct FreeDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;
using CurlString = std::unique_ptr<char, FreeDeleter>;

// ASCII-only case-insensitive comparison, used for header names.
bool iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Everything the callbacks of one transfer touch; lives on send()'s stack.
struct Transfer {
  const Context* ctx = nullptr;
  const Request* request = nullptr;
  Response* response = nullptr;
  size_t maxBody = 0;
  CURL* easy = nullptr;
  // Copied from the client options so onHeader can tell a followed redirect block from the final
  // answer.
  bool followRedirects = true;
  bool capReached = false;    // the write callback stopped the transfer at the cap
  // True when the current header block has a Location line; reset at each new status line.
  bool blockHasLocation = false;
  bool headersDone = false;   // the final answer's headers are all in
  std::optional<Error> callerStop{};  // a streaming callback's error
};

// With a streaming onBody hook every chunk goes to the caller and no cap applies. Otherwise the
// body is kept up to maxBody: with maxBody 10, 8 bytes held and a 5-byte chunk, room is 2, two
// bytes are kept, truncated is set and the transfer stops.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->request->onBody) {
    if (auto taken = t->request->onBody(std::string_view(data, n)); !taken) {
      t->callerStop = taken.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  std::string& body = t->response->body;
  size_t room = t->maxBody - std::min(t->maxBody, body.size());
  if (n <= room) {
    body.append(data, n);
    return n;
  }
  body.append(data, room);
  t->response->truncated = true;
  t->capReached = true;
  return CURL_WRITEFUNC_ERROR;  // stop reading: the rest is never downloaded
}

// libcurl calls this once per header line, including each status line and the blank line that ends
// a block, so headers of earlier blocks are discarded.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a redirect or a 1xx): only the last one counts.
    t->response->headers.clear();
    t->blockHasLocation = false;
    return n;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // A 3xx block with Location while redirects are followed, and any block below 200, is
    // intermediate; only the final block sets headersDone and reaches onHead.
    bool followed = t->followRedirects && code >= 300 && code <= 399 && t->blockHasLocation;
    if (code >= 200 && !followed) {
      t->headersDone = true;
      if (t->request->onHead) {
        t->response->status = code;
        // status is filled in before onHead so the hook can see it; send reads it again after the
        // transfer.
        if (auto taken = t->request->onHead(*t->response); !taken) {
          t->callerStop = taken.error();
          return 0;  // stops the transfer before any of the body is read
        }
      }
    }
    return n;
  }
  auto colon = line.find(':');
  // Lines without a colon are skipped.
  if (colon == std::string_view::npos) return n;
  std::string name(trimSpace(line.substr(0, colon)));
  std::string value(trimSpace(line.substr(colon + 1)));
  if (iequals(name, "Location")) t->blockHasLocation = true;
  if (!name.empty()) t->response->headers.emplace_back(std::move(name), std::move(value));
  return n;
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which send maps to the
// cancel or deadline text.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->done() ? 1 : 0;
}


// Prefers the detailed text libcurl wrote into the error buffer and falls back to the generic text
// for the code.
Error curlError(CURLcode code, const char* errbuf) {
  std::string text = errbuf && errbuf[0] ? std::string(trimSpace(errbuf)) : curl_easy_strerror(code);
  return Error(text);
}

// Options common to every transfer; returns false when libcurl refused one.
bool configure(CURL* h, const ClientOptions& opt, const Request& req, curl_slist* headers, Transfer* t,
               char* errbuf) {
  // set folds every setopt result into ok, so one refused option makes configure return false
  // while the remaining options are still applied.
  bool ok = true;
  auto set = [&](CURLcode c) { ok = ok && c == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, req.url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, opt.followRedirects ? 1L : 0L));
  set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, opt.maxRedirects));
  set(curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  // A CA bundle named in SSL_CERT_FILE replaces libcurl's default; an empty value is ignored.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
    set(curl_easy_setopt(h, CURLOPT_CAINFO, bundle));
  }
  switch (opt.proxy) {
    case ProxyMode::Environment:
      break;  // libcurl reads http_proxy, https_proxy and no_proxy itself
    // An empty proxy string turns off proxies, including those from the environment.
    case ProxyMode::None:
      set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
      break;
    // An empty NOPROXY list lets no host bypass the explicit proxy.
    case ProxyMode::Explicit:
      set(curl_easy_setopt(h, CURLOPT_PROXY, opt.proxyURL.c_str()));
      set(curl_easy_setopt(h, CURLOPT_NOPROXY, ""));
      break;
  }
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, t));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, t));
  set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress));
  set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, t));
  // A positive readPiece sets libcurl's receive buffer size, which bounds the size of each onBody
  // chunk.
  if (req.readPiece > 0) set(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(req.readPiece)));

  const std::string& method = req.method;
  // HEAD asks for no body; a POST with a body is set up through POSTFIELDS below; any other method
  // except GET is sent as a custom request string.
  if (method == "HEAD") {
    set(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  } else if (method == "POST" && req.body) {
    // (POST without a body falls through to the custom-method branch.)
  } else if (method != "GET") {
    set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()));
  }
  // libcurl reads the body from req.body's memory, which stays valid because send runs the whole
  // transfer before returning; a POST without a body sends an explicit zero-length body.
  if (req.body) {
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size())));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data()));
  } else if (method == "POST") {
    set(curl_easy_setopt(h, CURLOPT_POST, 1L));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, ""));
  }
  return ok;
}

}  // namespace

// The function-local static runs curl_global_init once per process; later calls return the first
// result.
bool globalInit() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// ---- Url ------------------------------------------------------------------

struct Url::Handle {
  CURLU* u;
  explicit Handle(CURLU* p) : u(p) {}
  ~Handle() { curl_url_cleanup(u); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

Url::Url(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
// Defined here, where Handle is complete, so unique_ptr can destroy it.
Url::~Url() = default;

// The text is copied to get a terminating NUL; a parse failure returns libcurl's message for the
// code.
Result<Url> Url::parse(std::string_view text) {
  CURLU* raw = curl_url();
  if (!raw) return fail("out of memory");
  auto h = std::make_unique<Handle>(raw);
  std::string copy(text);
  CURLUcode rc = curl_url_set(raw, CURLUPART_URL, copy.c_str(), 0);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return Url(std::move(h));
}

// A failed call or an absent part yields an empty string; CurlString frees libcurl's copy after it
// is copied into the result.
std::string Url::part(int which, unsigned flags) const {
  char* out = nullptr;
  if (curl_url_get(h_->u, static_cast<CURLUPart>(which), &out, flags) != CURLUE_OK || !out) return "";
  CurlString owned(out);
  return std::string(out);
}

// Only the scheme is lowercased; host and query come back as libcurl stores them.
std::string Url::scheme() const { return asciiLower(part(CURLUPART_SCHEME, 0)); }
std::string Url::host() const { return part(CURLUPART_HOST, 0); }
std::string Url::decodedPath() const { return part(CURLUPART_PATH, CURLU_URLDECODE); }
std::string Url::query() const { return part(CURLUPART_QUERY, 0); }

Result<void> Url::setDecodedPath(std::string_view path) {
  std::string copy(path);
  CURLUcode rc = curl_url_set(h_->u, CURLUPART_PATH, copy.c_str(), CURLU_URLENCODE);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return {};
}

void Url::clearFragment() { curl_url_set(h_->u, CURLUPART_FRAGMENT, nullptr, 0); }

std::string Url::str() const { return part(CURLUPART_URL, 0); }

namespace {
// Percent-encodes through libcurl; in form mode each "%20" becomes "+", so "a b" gives "a+b".
// Empty input or a failed escape gives an empty string.
std::string escapeWith(std::string_view text, bool form) {
  if (text.empty()) return "";
  char* out = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!out) return "";
  CurlString owned(out);
  std::string s(out);
  if (!form) return s;
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, "%20") == 0) {
      r += '+';
      i += 2;
    } else {
      r += s[i];
    }
  }
  return r;
}
}  // namespace

std::string formEscape(std::string_view text) { return escapeWith(text, true); }
std::string escapeComponent(std::string_view text) { return escapeWith(text, false); }

// ---- Response -------------------------------------------------------------

std::vector<std::string> Response::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

// Returns -1 when Transfer-Encoding is present, when there is no Content-Length, when any value is
// not plain digits, or when repeated values disagree.
int64_t Response::declaredLength() const {
  if (!headerValues("Transfer-Encoding").empty()) return -1;
  auto values = headerValues("Content-Length");
  if (values.empty()) return -1;
  int64_t length = -1;
  for (const auto& value : values) {
    // Repeated lines must agree; anything but plain decimal digits is no length.
    if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) return -1;
    int64_t parsed = std::stoll(value);
    if (length >= 0 && parsed != length) return -1;
    length = parsed;
  }
  return length;
}

// ---- Client ---------------------------------------------------------------

Result<Response> Client::send(const Context& ctx, const Request& request, FailurePhase* phase) const {
  // phase starts at Request and moves to Body only once the final headers arrived, so a caller can
  // tell a failure before any answer from one during the body.
  if (phase) *phase = FailurePhase::Request;
  // A context that has already ended fails before any handle is created.
  if (ctx.cancelled()) return fail(kCanceledText);
  if (ctx.expired()) return fail(kDeadlineText);

  EasyPtr easy(curl_easy_init());
  MultiPtr multi(curl_multi_init());
  if (!easy || !multi) return fail("cannot create an HTTP transfer");

  ListPtr headers;
  // curl_slist_append returns the list head, which changes only on the first append, so headers
  // adopts it then; on failure the existing list stays owned by ListPtr.
  auto addLine = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next && !headers) headers.reset(next);
    return next != nullptr;
  };
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    hasContentType = hasContentType || iequals(name, "Content-Type");
    // A header with an empty value is written as "Name;", which libcurl sends as an empty header
    // instead of dropping it.
    if (!addLine(value.empty() ? name + ";" : name + ": " + value)) return fail("cannot create an HTTP transfer");
  }
  // Never wait for "100 Continue" before sending a body, and never add a
  // content type the caller did not choose.
  if (!addLine("Expect:")) return fail("cannot create an HTTP transfer");
  // Content-Type with nothing after the colon stops libcurl from sending its default form content
  // type.
  if (request.body && !hasContentType && !addLine("Content-Type:")) return fail("cannot create an HTTP transfer");

  Response response;
  Transfer transfer{.ctx = &ctx, .request = &request, .response = &response, .maxBody = request.maxBody, .easy = easy.get(),
                    .followRedirects = options_.followRedirects};
  char errbuf[CURL_ERROR_SIZE] = {0};
  if (!configure(easy.get(), options_, request, headers.get(), &transfer, errbuf)) {
    return fail(errbuf[0] ? std::string(errbuf) : std::string("invalid request options"));
  }
  if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) return fail("cannot start an HTTP transfer");

  // options_.timeout bounds the whole transfer, redirects included, separately from the context's
  // deadline.
  auto limitAt = std::chrono::steady_clock::now() + options_.timeout;
  std::optional<Error> ended;
  {
    // Wake the poll below at once when the context is stopped.
    CURLM* m = multi.get();
    // curl_multi_wakeup breaks curl_multi_poll out of its wait from the stopping thread, so a
    // cancel is seen without waiting out the slice.
    std::stop_callback wake(ctx.stopToken(), [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        ended = Error("HTTP transfer failed");
        break;
      }
      if (running == 0) break;
      if (ctx.cancelled()) {
        ended = Error(std::string(kCanceledText));
        break;
      }
      auto now = std::chrono::steady_clock::now();
      if (ctx.expired()) {
        ended = Error(std::string(kDeadlineText));
        break;
      }
      if (now >= limitAt) {
        ended = Error(fmt::format("request timeout: no complete answer within {} ms", options_.timeout.count()));
        break;
      }
      // With 30 ms of the timeout and 200 ms of the context left the wait is 30 ms; it never
      // exceeds kPollSlice and is at least 1 ms after rounding up.
      auto wait = std::min<std::chrono::steady_clock::duration>(kPollSlice, limitAt - now);
      if (auto left = ctx.remaining()) wait = std::min(wait, *left);
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
      curl_multi_poll(multi.get(), nullptr, 0, std::max(ms, 1), nullptr);
    }
  }
  // Set before the early return below, so a timeout or cancel during the body still reports Body.
  if (phase && transfer.headersDone) *phase = FailurePhase::Body;
  if (ended) {
    curl_multi_remove_handle(multi.get(), easy.get());
    return fail(*ended);
  }

  CURLcode code = CURLE_OK;
  int left = 0;
  // Drains every completion message; with one handle added, its result is the DONE message seen.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE) code = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), easy.get());

  // A hook's own error takes precedence over the libcurl code that its stop caused.
  if (transfer.callerStop) return fail(*transfer.callerStop);
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    return fail(ctx.cancelled() ? kCanceledText : kDeadlineText);
  }
  // A write error is expected when onBody stopped at the cap; the truncated body is then returned
  // as a success.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.capReached)) {
    return fail(curlError(code, errbuf));
  }
  // The status is read from libcurl here: the code of the last answer received.
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace sr::http
