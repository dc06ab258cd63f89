#include "controller.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/http_client.h"
#include "logging.h"

namespace fake_core {

namespace {

constexpr const char* kVersion = "v1.19.0-fake";
// Bodies over 1 << 20 = 1048576 bytes are refused by the server through set_payload_max_length in
// routes().
constexpr size_t kMaxBodyBytes = 1 << 20;
// Delay tests asking for more than this are answered 400 rather than run.
constexpr int kMaxDelayTimeoutMs = 60000;
// Per name, only the newest ten delays are kept; older ones are dropped from the front.
constexpr size_t kHistoryLength = 10;

// Built-in targets with the type each one reports; every profile knows them, and they come first
// in /proxies.
const std::vector<std::pair<std::string, std::string>> kBuiltins{
    {"DIRECT", "Direct"}, {"REJECT", "Reject"}, {"REJECT-DROP", "RejectDrop"}, {"PASS", "Pass"},
    {"COMPATIBLE", "Compatible"}};

void answer(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}
void message(httplib::Response& res, int status, const std::string& text) { answer(res, status, {{"message", text}}); }

// Returns -1 for a non-hex character, so decodeSegment can copy a malformed escape unchanged.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one path segment ("+" stays as it is).
std::string decodeSegment(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape is decoded only when two hex digits follow the '%': "a%2Fb" becomes "a/b", while
    // "%2" at the end or "%zz" are copied literally.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// No server thread exists yet, so loadSelections can call the Locked helpers without taking mu_.
Controller::Controller(const CoreProfile& profile, Traffic& traffic, std::string dataDir)
    : profile_(profile), traffic_(traffic), mode_(profile.mode) {
  if (profile.storeSelected) selectionFile_ = dataDir + "/fake-core-selected.json";
  loadSelections();
  routes();
}

std::optional<std::string> Controller::start() {
  const HostPort& at = profile_.controller;
  // An empty host or "*" listens on every IPv4 interface.
  std::string host = at.host.empty() || at.host == "*" ? "0.0.0.0" : at.host;
  if (!server_.bind_to_port(host, at.port)) {
    BindResult probe = listenTcp(at);  // for the system's reason
    // When the probe also gives no reason, a generic bind failure naming the address is reported.
    return "RESTful API " + (probe.error.empty() ? "listen " + at.str() + ": bind failed" : probe.error);
  }
  // The thread uses `this`, so the Controller must outlive the serving thread.
  std::thread([this] { server_.listen_after_bind(); }).detach();
  logLine("info", "RESTful API listening at: " + at.str());
  return std::nullopt;
}

// Used both to answer 404 for unknown names and to filter the selections read back from disk.
bool Controller::knownLocked(const std::string& name) const {
  if (name == "GLOBAL") return true;
  for (const auto& [n, t] : kBuiltins) {
    if (n == name) return true;
  }
  for (const auto& p : profile_.proxies) {
    if (p.name == name) return true;
  }
  for (const auto& g : profile_.groups) {
    if (g.name == name) return true;
  }
  return false;
}

// GLOBAL's members are DIRECT, REJECT, then every group, then every proxy, in profile order. A
// plain proxy or a built-in gives an empty list.
std::vector<std::string> Controller::membersLocked(const std::string& name) const {
  if (name == "GLOBAL") {
    std::vector<std::string> all{"DIRECT", "REJECT"};
    for (const auto& g : profile_.groups) all.push_back(g.name);
    for (const auto& p : profile_.proxies) all.push_back(p.name);
    return all;
  }
  for (const auto& g : profile_.groups) {
    if (g.name == name) return g.members;
  }
  return {};
}

// Builtins and plain proxies get only type and udp. Any other known name is treated as a group and
// also gets "all" and "now".
Controller::Json Controller::proxyEntryLocked(const std::string& name) const {
  Json history = Json::array();
  if (auto it = history_.find(name); it != history_.end()) {
    for (int d : it->second) history.push_back({{"delay", d}});
  }
  Json entry{{"name", name}, {"alive", true}, {"history", history}};
  for (const auto& [n, type] : kBuiltins) {
    if (n == name) {
      entry["type"] = type;
      entry["udp"] = true;
      return entry;
    }
  }
  for (const auto& p : profile_.proxies) {
    if (p.name == name) {
      entry["type"] = p.type;
      entry["udp"] = p.udp;
      return entry;
    }
  }
  // The "Selector" default covers GLOBAL, which is not in the profile's groups. If a group name
  // repeats, the last match decides the type.
  std::string type = "Selector";
  for (const auto& g : profile_.groups) {
    if (g.name == name) type = g.type;
  }
  std::vector<std::string> all = membersLocked(name);
  entry["type"] = type;
  entry["udp"] = true;
  entry["all"] = all;
  if (type == "Selector") {
    auto it = selected_.find(name);
    // GLOBAL always has a stored choice, because loadSelections seeds it with DIRECT. Other
    // Selectors fall back to their first member.
    entry["now"] = it != selected_.end() ? it->second : all.front();
  } else if (type == "URLTest" || type == "Fallback") {
    // URLTest and Fallback always report their first member; any other group type reports an empty
    // "now".
    entry["now"] = all.front();
  } else {
    entry["now"] = "";
  }
  return entry;
}

Controller::Json Controller::proxiesLocked() const {
  Json proxies = Json::object();
  // Insertion order fixes the JSON order: builtins, proxies, groups, then GLOBAL.
  for (const auto& [n, t] : kBuiltins) proxies[n] = proxyEntryLocked(n);
  for (const auto& p : profile_.proxies) proxies[p.name] = proxyEntryLocked(p.name);
  for (const auto& g : profile_.groups) proxies[g.name] = proxyEntryLocked(g.name);
  proxies["GLOBAL"] = proxyEntryLocked("GLOBAL");
  return {{"proxies", proxies}};
}

void Controller::loadSelections() {
  // Seeded before the file is read, so GLOBAL has a value even when nothing is stored.
  selected_["GLOBAL"] = "DIRECT";
  if (selectionFile_.empty()) return;
  std::ifstream in(selectionFile_);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  // A parse failure yields a discarded value, which is not an object, so a corrupt file is
  // ignored.
  auto stored = nlohmann::json::parse(text.str(), nullptr, false);
  if (!stored.is_object()) return;
  for (const auto& [group, value] : stored.items()) {
    if (!value.is_string() || !knownLocked(group)) continue;
    std::vector<std::string> all = membersLocked(group);
    // A stored choice is kept only if it is one of the group's current members. A plain proxy name
    // passes knownLocked but has no members, so it is dropped too.
    if (std::find(all.begin(), all.end(), value.get<std::string>()) != all.end()) selected_[group] = value;
  }
}

void Controller::saveSelectionsLocked() const {
  if (selectionFile_.empty()) return;
  // The selections are written to a temporary file and renamed over the old one, so readers never
  // see a half-written file.
  std::string tmp = selectionFile_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << nlohmann::json(selected_).dump();
    // On a write error the old file is left in place; a failed rename is ignored.
    if (!out) return;
  }
  std::rename(tmp.c_str(), selectionFile_.c_str());
}

void Controller::routes() {
  server_.set_payload_max_length(kMaxBodyBytes);
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // With no secret, every request passes. Otherwise the header must equal "Bearer <secret>"
    // exactly, and the check runs before any route.
    if (profile_.secret.empty() || req.get_header_value("Authorization") == "Bearer " + profile_.secret) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    message(res, 401, "Unauthorized");
    return httplib::Server::HandlerResponse::Handled;
  });

  server_.Get("/", [](const httplib::Request&, httplib::Response& res) { answer(res, 200, {{"hello", "mihomo"}}); });
  server_.Get("/version", [](const httplib::Request&, httplib::Response& res) {
    answer(res, 200, {{"meta", true}, {"version", kVersion}});
  });
  server_.Get("/configs", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    answer(res, 200,
           {{"port", 0},
            {"socks-port", 0},
            {"redir-port", profile_.redirPort},
            {"tproxy-port", 0},
            {"mixed-port", profile_.mixedPort},
            {"allow-lan", profile_.allowLan},
            {"bind-address", profile_.bindAddress},
            {"mode", mode_},
            {"log-level", profile_.logLevel},
            {"ipv6", profile_.ipv6}});
  });
  // Only "mode" is examined and other keys are ignored. The value is lowercased, so "Global" is
  // stored as "global". A body without "mode" still gets 204.
  server_.Patch("/configs", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) return message(res, 400, "Body invalid");
    if (body.contains("mode")) {
      if (!body["mode"].is_string()) return message(res, 400, "Body invalid");
      std::string mode = lower(body["mode"].get<std::string>());
      if (mode != "rule" && mode != "global" && mode != "direct") return message(res, 400, "Body invalid");
      std::lock_guard lock(mu_);
      if (mode_ != mode) logLine("info", "Switch mode to: " + mode);
      mode_ = mode;
    }
    res.status = 204;
  });
  server_.Get("/proxies", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    answer(res, 200, proxiesLocked());
  });
  auto proxy = [this](const httplib::Request& req, httplib::Response& res) { handleProxy(req, res); };
  // The pattern sends both "/proxies/{name}" and "/proxies/{name}/delay" to handleProxy, which
  // splits them itself.
  server_.Get(R"(/proxies/.+)", proxy);
  server_.Put(R"(/proxies/.+)", proxy);
  server_.Get("/connections", [this](const httplib::Request&, httplib::Response& res) {
    // Taken from the traffic snapshot without mu_.
    answer(res, 200, traffic_.snapshot());
  });
}

// "/proxies/{name}" (GET, PUT) and "/proxies/{name}/delay" (GET). The name is
// taken from the raw target, so an escaped "/" stays inside it.
void Controller::handleProxy(const httplib::Request& req, httplib::Response& res) {
  // The query is cut off and the raw target is split before decoding. "/proxies/a%2Fb/delay?url=x"
  // gives the segments "a/b" and "delay".
  std::string raw = req.target.substr(0, req.target.find('?'));
  raw = raw.substr(std::string("/proxies/").size());
  std::vector<std::string> segments;
  std::stringstream parts(raw);
  for (std::string seg; std::getline(parts, seg, '/');) segments.push_back(decodeSegment(seg));
  bool delay = segments.size() == 2 && segments[1] == "delay";
  // getline yields no trailing empty segment, so "/proxies/x/" is treated as "x". "x//delay" gives
  // three segments and gets 404.
  if (segments.empty() || segments.size() > 2 || (segments.size() == 2 && !delay)) {
    return message(res, 404, "Resource not found");
  }
  const std::string& name = segments[0];
  {
    // The lock is released before a delay test, so its outbound request does not block other
    // handlers.
    std::lock_guard lock(mu_);
    if (!knownLocked(name)) return message(res, 404, "Resource not found");
  }
  if (delay) {
    if (req.method != "GET") return message(res, 405, "Method not allowed");
    return handleDelay(name, req, res);
  }
  std::lock_guard lock(mu_);
  if (req.method == "GET") return answer(res, 200, proxyEntryLocked(name));

  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
    return message(res, 400, "Body invalid");
  }
  Json entry = proxyEntryLocked(name);
  // GLOBAL counts as a Selector through the default type in proxyEntryLocked.
  if (entry["type"] != "Selector") return message(res, 400, "Must be a Selector");
  std::string chosen = body["name"].get<std::string>();
  std::vector<std::string> all = membersLocked(name);
  if (std::find(all.begin(), all.end(), chosen) == all.end()) {
    return message(res, 400, "Selector update error: proxy not exist");
  }
  // The choice is saved to disk while still under mu_, so concurrent PUTs write in order.
  selected_[name] = chosen;
  saveSelectionsLocked();
  logLine("info", "Selector " + name + " now uses " + chosen);
  res.status = 204;
}

// Measures a plain GET of the test URL, made directly (the fake core has no
// outbound proxies of its own).
void Controller::handleDelay(const std::string& name, const httplib::Request& req, httplib::Response& res) {
  std::string url = req.get_param_value("url");
  std::string timeoutText = req.get_param_value("timeout");
  int timeoutMs = 0;
  try {
    size_t used = 0;
    // The whole text must be a number: "500ms" uses 3 of 5 characters, so it becomes 0 and is
    // refused. A missing parameter is empty, and stoi throws on it.
    timeoutMs = std::stoi(timeoutText, &used);
    if (used != timeoutText.size()) timeoutMs = 0;
  } catch (const std::exception&) {
    timeoutMs = 0;
  }
  if (url.empty() || timeoutMs <= 0 || timeoutMs > kMaxDelayTimeoutMs) return message(res, 400, "Body invalid");

  sr::http::ClientOptions options;
  options.timeout = std::chrono::milliseconds(timeoutMs);
  // The request is made directly, with no redirects and at most 64 KiB of body. Only a failed
  // request counts as an error; the response status is not checked.
  options.proxy = sr::http::ProxyMode::None;
  options.followRedirects = false;
  sr::http::Client client(options);
  sr::http::Request request;
  request.url = url;
  request.maxBody = 64 * 1024;
  auto started = std::chrono::steady_clock::now();
  auto result = client.send(sr::Context::background(), request);
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!result) {
    logLine("warning", "delay test of " + name + " via " + url + " failed: " + result.error().message());
    // A failure that used up the whole timeout is reported as 504; any earlier failure is 503.
    if (elapsed >= timeoutMs) return message(res, 504, "Timeout");
    return message(res, 503, "An error occurred in the delay test");
  }
  // Clamped to at least 1, so a request that took 0 ms reports a delay of 1.
  int delay = static_cast<int>(std::max<long long>(1, elapsed));
  {
    std::lock_guard lock(mu_);
    auto& h = history_[name];
    h.push_back(delay);
    if (h.size() > kHistoryLength) h.erase(h.begin());
  }
  answer(res, 200, {{"delay", delay}});
}

// Accepted sockets are held open but never read, so a client connects and then waits until its own
// timeout.
std::optional<std::string> startSilentController(const HostPort& at) {
  BindResult bound = listenTcp(at);
  if (!bound.fd.valid()) return "RESTful API " + bound.error;
  std::thread([fd = std::move(bound.fd)]() {
    std::vector<Fd> held;  // accepted and never read or answered
    for (;;) {
      int conn = ::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        // EINTR and ECONNABORTED retry at once. Other accept errors wait 50 ms so the loop does
        // not spin.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      held.emplace_back(conn);
      // At most 256 connections are held; the oldest is dropped first.
      if (held.size() > 256) held.erase(held.begin());
    }
  }).detach();
  logLine("warning", "RESTful API listening at: " + at.str() + " (fault: never answers)");
  return std::nullopt;
}

}  // namespace fake_core
