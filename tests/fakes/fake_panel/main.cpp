// fake_panel: a stand-in for a subscription panel, its remote configuration
// hosts and its subscription servers. See README.md beside this file.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "encoding.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Set by the signal thread; sleepMs checks it so that delayed answers end early during shutdown.
std::atomic<bool> gStopping{false};

// ---- request log (JSON lines) ----------------------------------------------

class RequestLog {
 public:
  // An empty path leaves the log closed, and write then does nothing; append mode keeps lines
  // already in the file.
  void open(const std::string& path) {
    if (!path.empty()) out_.open(path, std::ios::app);
  }
  // The lock keeps lines from concurrent handlers whole. The flush after each line lets a test
  // reading the file see it at once, and invalid UTF-8 is replaced instead of throwing.
  void write(const Json& entry) {
    std::lock_guard lock(mu_);
    if (!out_.is_open()) return;
    out_ << entry.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    out_.flush();
  }

 private:
  std::mutex mu_;
  std::ofstream out_;
};
RequestLog gLog;

// Adds the event name, a timestamp, the method and the path to `extra`, overwriting any keys of
// the same name already in it.
void logEvent(const std::string& event, const httplib::Request& req, Json extra = Json::object()) {
  extra["event"] = event;
  // Wall-clock microseconds, comparable between several fake_panel processes.
  extra["at_us"] = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  extra["method"] = req.method;
  extra["path"] = req.path;
  gLog.write(extra);
}

// ---- scenario ----------------------------------------------------------------

struct Scenario {
  std::string panelType;  // "", "tessra", "v2board", "sspanel"
  std::string apiPrefix = "/api/v1";
  // Accounts, shops and routes are taken as given from the scenario JSON, without checks.
  Json accounts = Json::array();
  Json shops = Json::array();
  Json routes = Json::array();
  int delayMs = 0;  // before every answer
};

// Set once after binding, before the server accepts requests.
std::string baseURL;  // scheme://127.0.0.1:port, replaces "{base}" in answers

void replaceBase(Json& v) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    for (size_t at; (at = s.find("{base}")) != std::string::npos;) s.replace(at, 6, baseURL);
    v = s;
  } else if (v.is_structured()) {
    for (auto& item : v) replaceBase(item);
  }
}

std::string withBase(std::string s) {
  Json j = s;
  replaceBase(j);
  return j.get<std::string>();
}

// Sleeps in 5 ms steps, so it returns within about 5 ms of gStopping being set.
void sleepMs(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!gStopping && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
}

// ---- answers -----------------------------------------------------------------

struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  int bodyDelayMs = 0;  // spread the body over this long
  bool drop = false;    // send the headers, then close without a body
  size_t dropAfter = 0;  // with drop: this many bytes of the body first
};

Answer jsonAnswer(const Json& j, int status = 200) {
  Answer a;
  a.status = status;
  a.body = j.dump();
  return a;
}

// Pads or cuts the body to exactly `size` bytes. When two or more bytes are missing, "\n#" and
// then 'x' fill the gap, so "ab" at size 6 becomes "ab\n#xx"; a single missing byte is one 'x'.
std::string pad(std::string body, size_t size) {
  if (body.size() >= size) return body.substr(0, size);
  size_t left = size - body.size();
  if (left >= 2) {
    body += "\n#";
    left -= 2;
  }
  body.append(left, 'x');
  return body;
}

// Steps, in order: the body ("json" wins over "body" and keeps the JSON content type), the
// encoding, the wrap in {"data": …}, the padding, the headers, then the drop and delay settings.
// Because of this order, body_size pads the encoded text and not the plain one.
Answer routeAnswer(const Json& r) {
  Answer a;
  a.status = r.value("status", 200);
  if (r.contains("json")) {
    Json j = r["json"];
    replaceBase(j);
    a.body = j.dump();
  } else {
    a.body = withBase(r.value("body", std::string()));
    a.contentType = r.value("content_type", std::string("text/plain; charset=utf-8"));
  }
  if (r.contains("encode")) {
    const Json& e = r["encode"];
    // aes_gcm_key takes precedence when both keys are present; wrap applies after either encoding,
    // or on its own.
    if (e.contains("aes_gcm_key")) {
      a.body = fake_panel::aesGcmArmour(a.body, e["aes_gcm_key"].get<std::string>());
    } else if (e.contains("scramble_key")) {
      fake_panel::ScrambleOptions o;
      o.key = e["scramble_key"].get<std::string>();
      o.thirdLayer = e.value("third_layer", false);
      o.unpadded = e.value("unpadded", false);
      o.lineBreaks = e.value("line_breaks", false);
      a.body = fake_panel::scramble(a.body, o);
    }
    if (e.value("wrap", false)) {
      a.body = Json{{"data", a.body}}.dump();
      a.contentType = "application/json";
    }
  }
  if (r.contains("body_size")) a.body = pad(std::move(a.body), r["body_size"].get<size_t>());
  if (r.contains("headers")) {
    for (const auto& [name, value] : r["headers"].items()) {
      // An array value gives one header per element, which is how several Set-Cookie lines are
      // sent.
      if (value.is_array()) {
        for (const auto& v : value) a.headers.emplace_back(name, withBase(v.get<std::string>()));
      } else {
        a.headers.emplace_back(name, withBase(value.get<std::string>()));
      }
    }
  }
  a.bodyDelayMs = r.value("body_delay_ms", 0);
  a.drop = r.value("drop", false);
  a.dropAfter = r.value("drop_after", size_t{0});
  return a;
}

// Cookie pairs of a Cookie header.
std::vector<std::string> cookiePairs(const std::string& header) {
  std::vector<std::string> out;
  std::stringstream ss(header);
  std::string piece;
  while (std::getline(ss, piece, ';')) {
    size_t b = piece.find_first_not_of(' ');
    if (b != std::string::npos) out.push_back(piece.substr(b));
  }
  return out;
}

class Panel {
 public:
  explicit Panel(Scenario s) : s_(std::move(s)) {}

  // Scenario routes are tried first, in order, matched by exact path and by method when one is
  // given. The first match sleeps its own delay_ms and answers. Only when no route matches does
  // the built-in panel of panelType answer, and nullopt becomes a 404 in serve.
  std::optional<Answer> answer(const httplib::Request& req) const {
    for (const auto& r : s_.routes) {
      if (r.value("path", std::string()) != req.path) continue;
      if (r.contains("method") && r["method"].get<std::string>() != req.method) continue;
      if (int d = r.value("delay_ms", 0); d > 0) sleepMs(d);
      return routeAnswer(r);
    }
    if (s_.panelType == "tessra" || s_.panelType == "v2board") return tokenPanel(req);
    if (s_.panelType == "sspanel") return ssPanel(req);
    return std::nullopt;
  }

 private:
  // tessra and v2board share these endpoints under apiPrefix. They differ only in the "Bearer "
  // prefix that tessra puts on auth_data and expects in the Authorization header.
  std::optional<Answer> tokenPanel(const httplib::Request& req) const {
    const std::string& p = s_.apiPrefix;
    if (req.method == "POST" && req.path == p + "/passport/auth/login") {
      Json body = Json::parse(req.body, nullptr, false);
      // A body that is not a JSON object gets 422.
      if (!body.is_object()) return jsonAnswer({{"message", "请求格式错误"}}, 422);
      for (const auto& a : s_.accounts) {
        if (body.value("email", "") != a.value("email", "") || body.value("password", "") != a.value("password", ""))
          continue;
        // A login_answer in the account replaces the default token answer.
        if (a.contains("login_answer")) return jsonAnswer(a["login_answer"]);
        std::string token = a.value("token", "");
        std::string auth = s_.panelType == "tessra" ? "Bearer " + token : token;
        return jsonAnswer({{"data", {{"token", token}, {"auth_data", auth}, {"is_admin", 0}}}});
      }
      return jsonAnswer({{"message", "邮箱或密码错误"}}, 400);
    }
    if (req.method == "GET" && req.path == p + "/user/getSubscribe") {
      std::string auth = req.get_header_value("Authorization");
      for (const auto& a : s_.accounts) {
        std::string token = a.value("token", "");
        std::string expected = s_.panelType == "tessra" ? "Bearer " + token : token;
        // Accounts with an empty token never match, so a request without an Authorization header
        // cannot get a subscription.
        if (token.empty() || auth != expected) continue;
        Json data = a.value("subscribe", Json::object());
        replaceBase(data);
        return jsonAnswer({{"data", data}});
      }
      return jsonAnswer({{"message", "未登录或登陆已过期"}}, 403);
    }
    if (req.method == "GET" && req.path == p + "/guest/comm/config") {
      return jsonAnswer({{"data", {{"is_email_verify", 0}}}});
    }
    return std::nullopt;
  }

  // Returns the first account whose required session cookie pairs all appear in the Cookie header;
  // accounts without a session list are skipped.
  const Json* sessionAccount(const httplib::Request& req) const {
    auto sent = cookiePairs(req.get_header_value("Cookie"));
    for (const auto& a : s_.accounts) {
      const Json need = a.value("session", Json::array());
      if (need.empty()) continue;
      bool all = true;
      for (const auto& n : need) {
        if (std::find(sent.begin(), sent.end(), n.get<std::string>()) == sent.end()) all = false;
      }
      if (all) return &a;
    }
    return nullptr;
  }

  std::optional<Answer> ssPanel(const httplib::Request& req) const {
    if (req.method == "POST" && req.path == "/auth/login") {
      std::string email = req.get_param_value("email");
      std::string passwd = req.get_param_value("passwd");
      for (const auto& a : s_.accounts) {
        if (email != a.value("email", "") || passwd != a.value("password", "")) continue;
        Answer ans = jsonAnswer(a.value("login_answer", Json{{"ret", 1}, {"msg", "登录成功"}}));
        // Each login_cookies entry becomes its own Set-Cookie header.
        for (const auto& c : a.value("login_cookies", Json::array())) ans.headers.emplace_back("Set-Cookie", c);
        return ans;
      }
      // A failed login still answers 200, with ret 0; a missing session below is answered the same
      // way.
      return jsonAnswer({{"ret", 0}, {"msg", "邮箱或者密码错误"}});
    }
    if (req.method == "GET" && (req.path == "/getuserinfo" || req.path == "/getusershops")) {
      const Json* a = sessionAccount(req);
      if (!a) return jsonAnswer({{"ret", 0}, {"msg", "您未登录"}});
      Answer ans;
      if (req.path == "/getuserinfo") {
        Json info = a->value("info", Json::object());
        replaceBase(info);
        ans = jsonAnswer({{"ret", 1}, {"info", info}});
        for (const auto& c : a->value("refresh_cookies", Json::array())) ans.headers.emplace_back("Set-Cookie", c);
      } else {
        ans = jsonAnswer({{"ret", 1}, {"arr", {{"shops", s_.shops}}}});
      }
      return ans;
    }
    if (req.method == "GET" && req.path == "/globalconfig") return jsonAnswer({{"ret", 1}, {"data", Json::object()}});
    if (req.method == "GET" && req.path == "/auth/login") {
      Answer a;
      a.body = "<html>login</html>";
      a.contentType = "text/html";
      return a;
    }
    return std::nullopt;
  }

  Scenario s_;
};

// Logs the request, waits the scenario-wide delay and builds the answer. It then sends the answer
// in one of three ways: dropped after part of the body, all at once, or spread over bodyDelayMs.
void serve(const Panel& panel, const Scenario& s, const httplib::Request& req, httplib::Response& res) {
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) {
    // httplib adds these entries for the socket addresses, and they are left out of the log; each
    // header name maps to the list of its values.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    headers[name].push_back(value);
  }
  // The query is the raw text after the first '?' of the target, not decoded.
  std::string query = req.target.find('?') == std::string::npos ? "" : req.target.substr(req.target.find('?') + 1);
  logEvent("request", req, {{"target", req.target}, {"query", query}, {"headers", headers}, {"body", req.body}});

  if (s.delayMs > 0) sleepMs(s.delayMs);
  std::optional<Answer> a;
  // Exceptions while building an answer, such as a bad encode key, become a 500 carrying the
  // message.
  try {
    a = panel.answer(req);
  } catch (const std::exception& e) {
    a = Answer{.status = 500, .body = std::string("fake_panel: ") + e.what(), .contentType = "text/plain"};
  }
  if (!a) a = Answer{.status = 404, .body = "not found", .contentType = "text/plain"};

  res.status = a->status;
  for (const auto& [name, value] : a->headers) res.set_header(name.c_str(), value);
  if (a->drop) {
    // The declared length is one byte longer than the body, and at most dropAfter bytes are
    // written before the provider fails. The client sees the headers and a short body, and even a
    // full-length part stays one byte short of complete.
    auto part = std::make_shared<std::string>(a->body.substr(0, std::min(a->dropAfter, a->body.size())));
    res.set_content_provider(
        a->body.size() + 1, a->contentType,
        [req, part](size_t offset, size_t, httplib::DataSink& sink) {
          // Only the call at offset 0 writes; returning false makes httplib end the connection.
          if (offset == 0 && !part->empty()) sink.write(part->data(), part->size());
          logEvent("dropped", req);
          return false;
        });
    return;
  }
  if (a->bodyDelayMs <= 0) {
    res.set_content(a->body, a->contentType.c_str());
    logEvent("completed", req);
    return;
  }
  // Spread the body over the delay in ten pieces; a failed write means the
  // client went away, which the log shows as "aborted".
  auto body = std::make_shared<std::string>(std::move(a->body));
  int delay = a->bodyDelayMs;
  res.set_content_provider(body->size(), a->contentType, [body, delay, req](size_t offset, size_t, httplib::DataSink& sink) {
    constexpr int kPieces = 10;
    // The piece size rounds up. A 25-byte body gives pieces of 3, written at 0, 3, …, 24, which is
    // nine pieces, and delay/10 ms is slept before every piece after the first.
    size_t piece = (body->size() + kPieces - 1) / kPieces;
    // The loop starts at the offset httplib asks for, so a later call resumes where the previous
    // one stopped.
    for (size_t at = offset; at < body->size(); at += piece) {
      if (at != offset) sleepMs(delay / kPieces);
      size_t n = std::min(piece, body->size() - at);
      if (!sink.write(body->data() + at, n)) {
        // `sent` is the offset of the piece whose write failed.
        logEvent("aborted", req, {{"sent", at}});
        return false;
      }
    }
    logEvent("completed", req);
    return true;
  });
}

// Throws on a missing file or invalid JSON; main reports either as a usage error.
Json readJsonFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Json::parse(in);
}

// Missing keys keep the defaults of Scenario.
Scenario scenarioFrom(const Json& j) {
  Scenario s;
  s.panelType = j.value("panel_type", std::string());
  s.apiPrefix = j.value("api_prefix", s.apiPrefix);
  s.accounts = j.value("accounts", Json::array());
  s.shops = j.value("shops", Json::array());
  s.routes = j.value("routes", Json::array());
  s.delayMs = j.value("delay_ms", 0);
  return s;
}

int usage() {
  std::cerr << "usage: fake_panel [--scenario FILE] [--panel-type T] [--api-prefix P]\n"
               "                  [--account EMAIL:PASSWORD:TOKEN] [--route JSON] [--delay-ms N]\n"
               "                  [--cert FILE --key FILE] [--host H] [--port N] [--log FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Json scenario = Json::object();
  std::string cert, key, logPath, host = "127.0.0.1";
  int port = 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    for (size_t i = 0; i < args.size(); ++i) {
      // Consumes the following argument and throws when there is none.
      auto next = [&]() -> std::string {
        if (i + 1 >= args.size()) throw std::runtime_error("missing value for " + args[i]);
        return args[++i];
      };
      const std::string& a = args[i];
      if (a == "--scenario") {
        Json file = readJsonFile(next());
        // Top-level keys of the file replace keys set earlier. An earlier --route or --account is
        // lost when the file has that key, while later flags add to the file's arrays.
        for (auto& [k, v] : file.items()) scenario[k] = v;
      } else if (a == "--panel-type") {
        scenario["panel_type"] = next();
      } else if (a == "--api-prefix") {
        scenario["api_prefix"] = next();
      } else if (a == "--account") {
        std::string v = next();
        // Splits at the first two colons, so the token may contain more colons: "a@b:pw:t:1" gives
        // token "t:1".
        size_t c1 = v.find(':'), c2 = v.find(':', c1 == std::string::npos ? 0 : c1 + 1);
        if (c1 == std::string::npos || c2 == std::string::npos) throw std::runtime_error("bad --account " + v);
        scenario["accounts"].push_back(
            {{"email", v.substr(0, c1)}, {"password", v.substr(c1 + 1, c2 - c1 - 1)}, {"token", v.substr(c2 + 1)}});
      } else if (a == "--route") {
        scenario["routes"].push_back(Json::parse(next()));
      } else if (a == "--delay-ms") {
        scenario["delay_ms"] = std::stoi(next());
      } else if (a == "--cert") {
        cert = next();
      } else if (a == "--key") {
        key = next();
      } else if (a == "--host") {
        host = next();
      } else if (a == "--port") {
        port = std::stoi(next());
      } else if (a == "--log") {
        logPath = next();
      } else {
        // Any unknown flag prints usage and exits with 2.
        return usage();
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "fake_panel: " << e.what() << "\n";
    return usage();
  }

  Scenario s = scenarioFrom(scenario);
  Panel panel(s);
  gLog.open(logPath);

  // SIGINT/SIGTERM end the server from a thread of their own.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocking SIGINT and SIGTERM before any thread starts makes every later thread inherit the
  // mask, so only sigwait in the waiter receives them. SIGPIPE is ignored so that writing to a
  // client that went away fails instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<httplib::Server> server;
  bool tls = !cert.empty();
  if (tls) {
    // A certificate without --key passes an empty key path, and the is_valid check catches the
    // load failure.
    server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!static_cast<httplib::SSLServer*>(server.get())->is_valid()) {
      std::cerr << "fake_panel: cannot load the certificate or key\n";
      return 1;
    }
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // 64 worker threads, so many delayed or slow answers can be in progress at once.
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  auto handler = [&](const httplib::Request& req, httplib::Response& res) { serve(panel, s, req, res); };
  // A catch-all pattern for every method sends all requests to serve, so matching is done by Panel
  // and not by httplib.
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Patch(".*", handler);
  server->Delete(".*", handler);
  server->Options(".*", handler);

  // Port 0 lets the system pick a port; the bool of bind_to_port is turned into the port or -1.
  int bound = port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    std::cerr << "fake_panel: cannot bind " << host << ":" << port << "\n";
    return 1;
  }
  // Uses the host as given on the command line, so "{base}" answers point where the server
  // listens.
  baseURL = std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(bound);

  // Blocks in sigwait; on a signal it sets gStopping and stops the server, which makes
  // listen_after_bind return.
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    gStopping = true;
    server->stop();
  });

  // FakePanelProcess waits for this line. It must be flushed, because stdout on a pipe is fully
  // buffered.
  std::printf("PORT %d\n", bound);
  std::fflush(stdout);
  server->listen_after_bind();
  // The waiter uses `server` and `set`: it finishes before they go.
  if (!gStopping) pthread_kill(waiter.native_handle(), SIGTERM);
  // When the server ended without a signal, the SIGTERM sent just above wakes the waiter's
  // sigwait, so the join does not hang.
  waiter.join();
  return 0;
}
