#include "panel/subscription.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json_value.h"
#include "base/text.h"
#include "panel/client.h"

namespace sr {
namespace {

// The "data" member of a JSON wrapper: matched exactly, else without regard to
// case; nullopt when the text is no JSON object or "data" is no string.
std::optional<std::string> wrappedData(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* data = nullptr;
  if (auto it = doc->find("data"); it != doc->end()) {
    data = &*it;
  } else {
    for (auto it2 = doc->begin(); it2 != doc->end(); ++it2) {
      if (asciiLower(it2.key()) == "data") {
        data = &*it2;
        break;
      }
    }
  }
  if (!data || !(data->is_string() || data->is_null())) return std::nullopt;
  return data->is_null() ? std::string() : data->get<std::string>();
}

// Calls `fn` with every line of `text` (split at LF, the LF left out) until it
// gives true; gives whether one did. No list of lines is built: a subscription
// may have a million of them.
template <typename Fn>
bool anyLine(std::string_view text, Fn fn) {
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    if (fn(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// The key of an unindented "proxies: {}", "proxy-groups: {}" or "rules: {}"
// line (blanks inside the braces allowed); empty for any other line.
std::string_view emptyMapKey(std::string_view line) {
  for (std::string_view key : {"proxies:", "proxy-groups:", "rules:"}) {
    if (!line.starts_with(key)) continue;
    std::string rest;
    for (char c : line.substr(key.size())) {
      if (c != ' ' && c != '\t') rest.push_back(c);
    }
    return rest == "{}" ? key : std::string_view();
  }
  return {};
}

// The returned form: trimmed, repaired, one line feed. (Unscrambled text is
// trimmed too, so it also ends in exactly one line feed.) `text` lies inside
// `owner` or is `owner` itself; when nothing needs repair the text is cut out
// of `owner` in place, so no second copy of a large subscription is made.
std::string asClashText(std::string& owner, std::string_view text) {
  text = trimSpace(text);
  if (anyLine(text, [](std::string_view line) { return !emptyMapKey(line).empty(); })) {
    return normalizeClashEmptyCollections(text) + "\n";
  }
  const size_t from = static_cast<size_t>(text.data() - owner.data());
  owner.resize(from + text.size());
  owner.erase(0, from);
  owner += '\n';
  return std::move(owner);
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean.push_back(c);
  }
  if (auto padded = decodeBase64Std(clean, Base64Padding::Padded)) return padded;
  return decodeBase64Std(clean, Base64Padding::Unpadded);
}

Result<std::string> decryptSubscription(std::string_view text, std::string_view key) {
  auto outer = decodeBase64(trimSpace(text));
  if (!outer) return fail("订阅外层 Base64 解码失败");
  if (key.empty()) return fail("订阅解密密钥为空");
  std::string& x = *outer;
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<char>(x[i] ^ key[i % key.size()]);
  auto inner = decodeBase64(trimSpace(x));
  if (!inner) return fail("订阅 XOR 后 Base64 解码失败");
  if (auto third = decodeBase64(trimSpace(*inner)); third && looksLikeClashConfig(*third)) return std::move(*third);
  return std::move(*inner);
}

bool looksLikeClashConfig(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  if (anyLine(text, [](std::string_view line) {
        std::string_view t = trimSpace(line);
        return t.starts_with("proxies:") || t.starts_with("proxy-providers:");
      })) {
    return true;
  }
  for (std::string_view key : {"mixed-port:", "redir-port:", "tproxy-port:"}) {
    if (text.find(key) != std::string_view::npos) return true;
  }
  return false;
}

std::string normalizeClashEmptyCollections(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  bool first = true;
  anyLine(text, [&](std::string_view line) {
    if (!first) out += '\n';
    first = false;
    if (std::string_view key = emptyMapKey(line); !key.empty()) {
      out.append(key);
      out += " []";
    } else {
      out.append(line);
    }
    return false;
  });
  return out;
}

Result<std::string> TessraClient::downloadSubscription(const Context& ctx, std::string_view rawURL) const {
  auto url = http::Url::parse(trimSpace(rawURL));
  if (!url || url->host().empty() || (url->scheme() != "https" && url->scheme() != "http")) {
    return fail("订阅地址无效");
  }
  http::Request req{.method = "GET", .url = url->str(), .maxBody = kSubscriptionLimit};
  req.headers = {{"User-Agent", subscriptionUserAgent()},
                 {"Accept", "text/yaml, application/yaml, application/json, text/plain"}};

  http::FailurePhase phase;
  auto res = httpClient().send(ctx, req, &phase);
  if (!res) return fail(phase == http::FailurePhase::Body ? "读取订阅失败" : "下载订阅失败", res.error());
  if (!res->ok()) return fail(fmt::format("订阅服务器返回 HTTP {}", res->status));
  if (res->truncated) return fail("订阅文件超过 32 MB，已拒绝保存");

  // `text` is a view of the body, or of the "data" member of a JSON wrapper,
  // whichever is kept; the other is released at once.
  std::string owner = std::move(res->body);
  std::string_view text = trimSpace(owner);
  if (text.empty()) return fail("订阅内容为空");
  if (text.starts_with("{")) {
    if (auto data = wrappedData(owner); data && !trimSpace(*data).empty()) {
      owner = std::move(*data);
      text = trimSpace(owner);
    }
  }
  if (looksLikeClashConfig(text)) return asClashText(owner, text);
  if (decryptKey().empty()) return fail("订阅返回密文，但未配置解密密钥");
  auto plain = decryptSubscription(text, decryptKey());
  if (!plain) return fail(plain.error());
  std::string().swap(owner);
  if (looksLikeClashConfig(*plain)) return asClashText(*plain, *plain);
  return fail("订阅解密后不是有效的 Clash 配置");
}

Result<DownloadedSubscription> TessraClient::downloadSubscriptionCandidates(
    const Context& ctx, const std::vector<std::string>& urls) const {
  if (urls.empty()) return fail("没有可用的订阅地址");

  struct Outcome {
    Result<std::string> content;
    size_t index;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Outcome> arrived;  // room for every result: no task waits on the reader

  LinkedStop stop(ctx.stopToken());
  const Context derived = ctx.withStop(stop.token());
  std::optional<Result<DownloadedSubscription>> answer;
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(urls.size());
    for (size_t i = 0; i < urls.size(); ++i) {
      tasks.emplace_back([&, i] {
        auto r = downloadSubscription(derived, urls[i]);
        std::lock_guard lock(mu);
        arrived.push_back(Outcome{std::move(r), i});
        cv.notify_one();
      });
    }
    std::optional<Error> firstFailure;
    for (size_t taken = 0; taken < urls.size() && !answer; ++taken) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !arrived.empty(); });
      Outcome o = std::move(arrived.front());
      arrived.pop_front();
      lock.unlock();
      if (o.content) {
        stop.requestStop();  // abort the downloads still running
        answer = DownloadedSubscription{std::move(*o.content), urls[o.index]};
      } else if (!firstFailure) {
        firstFailure = o.content.error();
      }
    }
    if (!answer) answer = std::unexpected(*firstFailure);
    // The tasks are joined here; a cancelled transfer lets go within milliseconds.
  }
  return std::move(*answer);
}

}  // namespace sr
