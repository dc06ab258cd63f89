/*
 * Finds the panel lines to use and measures them. A configured panel URL is used alone. Otherwise
 * each remote source is fetched in turn through one shared HTTP client and parsed by
 * parsePanelCandidates until one yields lines, and resolvePanel picks the first line or the one
 * matching a wanted URL. fetchRemoteConfigDocument reads a whole document, decrypting it first
 * when a key is given. probePanels runs probePanel for each line on its own thread and records
 * every latency and the fastest line in a copied list.
 */
#include "panel/discovery.h"

#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/http_client.h"
#include "base/text.h"
#include "panel/client.h"

namespace sr {
namespace {

// Probe answers are only timed, never parsed, so their bodies are capped at 1 MiB.
constexpr size_t kProbeReadLimit = 1048576;

// Null is not handled here: it would be reported as "number", so callers deal with null first.
Error notAnObject(const Json& v) {
  std::string_view kind = v.is_array() ? "array" : v.is_string() ? "string" : v.is_boolean() ? "bool" : "number";
  return Error(fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}", kind));
}

// The "data" rule: a non-empty "data" object is the document.
Json documentOf(Json top) {
  const Json& data = get(top, "data");
  // An empty or non-object "data" leaves the top level in use, so {"data":{}} is read as is.
  if (data.is_object() && !data.empty()) return data;
  return top;
}

// Steps shared by both document reads: request, own client, status.
Result<http::Response> getDocument(const Context& ctx, std::string_view sourceURL, size_t cap) {
  auto url = http::Url::parse(sourceURL);
  if (!url) return fail("远程配置地址无效", url.error());
  // A function-local static, built on first use and shared by every document read; the size cap
  // travels on each request instead.
  static const http::Client client(
      http::ClientOptions{.timeout = kRemoteDocumentRequestLimit, .proxy = http::ProxyMode::Environment});
  http::Request req{.method = "GET", .url = url->str(), .maxBody = cap};
  req.headers = {{"Accept", "application/json"}, {"User-Agent", "Clash Meta"}};
  http::FailurePhase phase;
  auto res = client.send(ctx, req, &phase);
  if (!res) return fail(phase == http::FailurePhase::Body ? "读取远程配置内容失败" : "读取远程配置失败", res.error());
  if (!res->ok()) return fail(fmt::format("远程配置返回 HTTP {}", res->status));
  return res;
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    // A replacement rune that consumed one byte marks invalid UTF-8; empty text passes.
    if (decodeRune(s, i) == 0xFFFD && i - start == 1) return false;
  }
  return true;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

Result<std::vector<PanelCandidate>> parsePanelCandidates(std::string_view body, const std::string& provider) {
  auto parsed = parseJson(body);
  if (!parsed) return fail("远程配置不是有效 JSON", jsonSyntaxError(body));
  if (!parsed->is_object() && !parsed->is_null()) return fail("远程配置不是有效 JSON", notAnObject(*parsed));
  // A null top level is read as an empty object, which then fails for lacking panels.
  Json doc = documentOf(parsed->is_null() ? Json::object() : std::move(*parsed));

  std::string type(trimSpace(stringValue(get(doc, "panelType"))));
  // A blank panelType leaves every line's type empty for the caller to fill; "auto" fails here as
  // unsupported.
  if (!type.empty()) {
    auto normalized = normalizePanelType(type);
    if (!normalized) return fail(normalized.error());
    type = *normalized;
  }
  const Json& panels = get(doc, "panels");
  if (!panels.is_object() || panels.empty()) return fail("远程配置缺少 panels");
  const Json* entries = nullptr;
  if (!provider.empty()) {
    // When the provider is missing or not found, the first member in panels' iteration order is
    // used.
    if (auto it = panels.find(provider); it != panels.end()) entries = &*it;
  }
  if (!entries) entries = &*panels.begin();
  if (!entries->is_array()) return fail("远程配置的 panels 条目格式无效");

  std::vector<PanelCandidate> lines;
  for (const Json& entry : *entries) {
    std::string url;
    // An entry may be an object with "url" or a bare string; other kinds, and blank or unparsable
    // URLs, are skipped.
    if (entry.is_object()) url = trimSpace(stringValue(get(entry, "url")));
    if (url.empty() && entry.is_string()) url = trimSpace(entry.get_ref<const std::string&>());
    if (url.empty()) continue;
    auto normalized = normalizePanelURL(url);
    if (!normalized) continue;
    // Duplicates are found after normalisation, so two spellings of one address keep only the
    // first and its description.
    bool taken = false;
    for (const auto& l : lines) taken = taken || l.URL == *normalized;
    if (taken) continue;
    std::string description(trimSpace(stringValue(get(entry, "description"))));
    // Default names count the kept lines, so the third kept entry is "线路 3" even if skipped
    // entries came before it.
    if (description.empty()) description = fmt::format("线路 {}", lines.size() + 1);
    PanelCandidate line;
    line.URL = *normalized;
    line.PanelType = type;
    line.Description = description;
    lines.push_back(std::move(line));
  }
  if (lines.empty()) return fail("远程配置没有可用面板地址");
  return lines;
}

Result<std::vector<PanelCandidate>> fetchPanelCandidates(const Context& ctx, std::string_view sourceURL,
                                                         const std::string& provider) {
  auto res = getDocument(ctx, sourceURL, kRemoteDocumentLimit);  // longer bodies are cut
  if (!res) return fail(res.error());
  return parsePanelCandidates(res->body, provider);
}

Result<std::vector<PanelCandidate>> discoverPanelCandidates(const Context& ctx, const Config& cfg) {
  // A configured panel URL wins and no source is fetched; its type comes from the configuration,
  // possibly empty.
  if (!trimSpace(cfg.PanelURL).empty()) {
    auto url = normalizePanelURL(cfg.PanelURL);
    if (!url) return fail(url.error());
    PanelCandidate line;
    line.URL = *url;
    line.PanelType = cfg.PanelType;
    line.Description = "默认线路";
    return std::vector<PanelCandidate>{std::move(line)};
  }
  std::optional<Error> last;
  // Sources are tried in order. A failing source only becomes the last error, and the first one
  // that parses decides.
  for (const auto& source : remoteConfigSources(cfg)) {
    auto lines = fetchPanelCandidates(ctx, source.URL, cfg.Provider);
    if (!lines) {
      last = lines.error();
      continue;
    }
    // The document's panelType wins; the configured type fills only lines without one.
    for (auto& line : *lines) line.PanelType = firstNonEmpty({line.PanelType, cfg.PanelType});
    return lines;
  }
  if (last) return fail("自动发现面板地址失败", *last);
  return fail("未配置面板地址或远程配置源");
}

Result<PanelCandidate> resolvePanel(const Context& ctx, std::string_view wantedURL, const Config& cfg) {
  auto lines = discoverPanelCandidates(ctx, cfg);
  if (!lines) return fail(lines.error());
  if (wantedURL.empty()) return lines->front();
  auto wanted = normalizePanelURL(wantedURL);
  if (!wanted) return fail(wanted.error());
  for (const auto& line : *lines) {
    if (line.URL == *wanted) return line;
  }
  return fail("当前线路已不在面板配置中，请刷新线路后重新登录");
}

Result<Json> fetchRemoteConfigDocument(const Context& ctx, std::string_view sourceURL, std::string_view key) {
  auto res = getDocument(ctx, sourceURL, kRemoteDocumentLimit);
  if (!res) return fail(res.error());
  // A document cut at the size limit is rejected here, while fetchPanelCandidates parses the
  // shortened body.
  if (res->truncated) return fail("远程配置超过 4 MB");
  std::string body = std::move(res->body);
  if (!key.empty()) {
    auto plain = decryptRemoteConfig(body, key);
    if (!plain) return fail(plain.error());
    body = std::move(*plain);
  }
  // The UTF-8 check comes after decryption, so it applies to the plaintext.
  if (!validUTF8(body)) return fail("远程配置不是有效 UTF-8 内容");
  auto parsed = parseJson(body);
  if (!parsed) return fail("远程配置不是有效 JSON", jsonSyntaxError(body));
  // Unlike parsePanelCandidates, a null document is an error here.
  if (parsed->is_null()) return fail("远程配置必须是 JSON 对象");
  if (!parsed->is_object()) return fail("远程配置不是有效 JSON", notAnObject(*parsed));
  return documentOf(std::move(*parsed));
}

Result<std::string> decryptRemoteConfig(std::string_view body, std::string_view key) {
  // The key must be padded standard Base64. Its decoded length picks the cipher: 44 characters
  // decode to 32 bytes and select AES-256-GCM.
  auto rawKey = decodeBase64Std(trimSpace(key), Base64Padding::Padded);
  if (!rawKey) return fail("远程配置密钥不是有效 Base64");
  const EVP_CIPHER* cipher = rawKey->size() == 16   ? EVP_aes_128_gcm()
                             : rawKey->size() == 24 ? EVP_aes_192_gcm()
                             : rawKey->size() == 32 ? EVP_aes_256_gcm()
                                                    : nullptr;
  if (!cipher) return fail("远程配置 AES 密钥必须为 16、24 或 32 字节");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  // The nonce length must be set between choosing the cipher and giving the key.
  if (!c || EVP_DecryptInit_ex(c.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) != 1) {
    return fail("初始化远程配置解密失败", Error("cipher: GCM setup failed"));
  }
  auto raw = decodeBase64Std(trimSpace(body), Base64Padding::Padded);
  if (!raw) return fail("远程配置密文不是有效 Base64");
  // 32 bytes is a nonce and a tag around an empty plaintext, the smallest accepted input.
  if (raw->size() < 32) return fail("远程配置密文长度不足");

  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  // For example, 100 decoded bytes give ctLen 68, with the ciphertext at bytes 16..83 and the tag
  // at 84..99.
  size_t ctLen = raw->size() - 32;
  // One spare block leaves room for anything EVP_DecryptFinal_ex writes; the final resize trims
  // the string to the real length.
  std::string plain(ctLen + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0, total = 0;
  unsigned char tag[16];
  std::copy(bytes + 16 + ctLen, bytes + 32 + ctLen, tag);
  // The key and nonce go into a second init call on the context that already holds the cipher and
  // the nonce length.
  bool ok = EVP_DecryptInit_ex(c.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(rawKey->data()),
                               bytes) == 1 &&
            EVP_DecryptUpdate(c.get(), out, &len, bytes + 16, static_cast<int>(ctLen)) == 1;
  total = len;
  // The expected tag must be set before EVP_DecryptFinal_ex, where authentication is checked;
  // until then the decrypted bytes are unauthenticated.
  ok = ok && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
       EVP_DecryptFinal_ex(c.get(), out + total, &len) == 1;
  if (!ok) return fail("远程配置解密校验失败，请检查密钥或配置内容");  // the plaintext is dropped
  total += len;
  plain.resize(static_cast<size_t>(total));
  return plain;
}

Result<int64_t> probePanel(const Context& ctx, std::string_view lineURL, const Config& cfg) {
  // A client is built only for its endpoint, user agent and HTTP client; an empty or unsupported
  // cfg.PanelType fails the probe.
  auto client = newTessraClient(lineURL, cfg.APIPrefix, cfg);
  if (!client) return fail(client.error());
  // On SSPanel both paths may be tried in order, and the first OK answer ends the probe.
  std::vector<std::string_view> paths = (*client)->isSSPanel()
                                            ? std::vector<std::string_view>{"/globalconfig", "/auth/login"}
                                            : std::vector<std::string_view>{"/guest/comm/config"};
  std::optional<Error> last;
  for (std::string_view path : paths) {
    auto url = (*client)->endpoint(path);
    if (!url) return fail(url.error());
    http::Request req{.method = "GET", .url = std::move(*url), .maxBody = kProbeReadLimit};
    req.headers = {{"Accept", "application/json"}, {"User-Agent", (*client)->userAgent()}};
    // Each attempt is timed on its own, so time spent on a failed first path is not counted.
    auto started = std::chrono::steady_clock::now();
    auto res = (*client)->httpClient().send(ctx, req);
    if (!res) {
      last = Error::wrap("线路连接失败", res.error());
      continue;
    }
    if (res->ok()) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    }
    // Only the reason from the last attempt is returned.
    last = Error(fmt::format("线路返回 HTTP {}", res->status));
  }
  return fail(last ? *last : Error("线路连接失败"));
}

ProbeBatch probePanels(const Context& ctx, const std::vector<PanelCandidate>& lines, const Config& cfg) {
  ProbeBatch batch{.lines = lines};
  // One shared deadline bounds every probe at once.
  const Context deadline = ctx.withTimeout(kProbeBatchLimit);
  struct ProbeResult {
    size_t index;
    Result<int64_t> latency;
  };
  std::mutex mu;
  std::vector<ProbeResult> results;  // in the order the probes finished
  results.reserve(lines.size());
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      // The index is captured by value and the rest by reference; the shared results vector is
      // only touched under mu.
      tasks.emplace_back([&, i] {
        // Each probe gets its own configuration copy, so one line's type cannot leak into another
        // thread.
        Config copy = cfg;
        copy.PanelType = firstNonEmpty({lines[i].PanelType, cfg.PanelType});
        auto latency = probePanel(deadline, lines[i].URL, copy);
        std::lock_guard lock(mu);
        results.push_back(ProbeResult{i, std::move(latency)});
      });
    }
  }  // every task has finished here
  for (const auto& r : results) {
    PanelCandidate& line = batch.lines[r.index];
    // Every thread pushes exactly one result, so IsTesting is cleared on each line, and failed
    // lines lose any old latency.
    line.IsTesting = false;
    if (!r.latency) {
      line.Latency.reset();
      continue;
    }
    line.Latency = *r.latency;
    // Only a strictly smaller latency replaces the best; with latencies 80, 40, 40 arriving in
    // that order, the first 40 to finish stays best.
    if (!batch.bestLatency || *r.latency < *batch.bestLatency) {
      batch.best = static_cast<int>(r.index);
      batch.bestLatency = *r.latency;
    }
  }
  return batch;
}

}  // namespace sr
