/*
 * Unit tests for panel discovery rules that need no network: turning a remote configuration
 * document into panel candidates for a provider, a fixed panel URL that bypasses discovery, and
 * the error each remote-config decryption check reports. describe flattens a candidate list, or an
 * error, into one string so each table row compares against a single literal.
 */
#include "panel/discovery.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace sr {
namespace {

// Each candidate becomes "URL|type|description;", and a failure becomes "error: " plus the
// message.
std::string describe(const Result<std::vector<PanelCandidate>>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const auto& l : *r) out += l.URL + "|" + l.PanelType + "|" + l.Description + ";";
  return out;
}

TEST(RemoteDocument, PanelLists) {
  struct Case { std::string_view body; std::string provider; std::string_view out; };
  const Case cases[] = {
      {R"({"data":{"panelType":"V2Board","panels":{"p":["https://a.example.com/","https://a.example.com"]}}})", "p",
       "https://a.example.com|v2board|线路 1;"},
      {R"({"panels":{"p":[{"url":""},{"url":"a.example.com"},{"url":"https://b.example.com","description":"  B "},
          {"url":"https://c.example.com"}]}})", "p",
       "https://b.example.com||B;https://c.example.com||线路 2;"},
      {R"({"panelType":"auto","panels":{"p":["https://a.example.com"]}})", "p",
       "error: 请在远程配置中设置 panelType，或在本地配置中指定 panel_type"},
      {R"({"panelType":"xboard","panels":{"p":["https://a.example.com"]}})", "p",
       "error: 当前软路由版本不支持面板类型 \"xboard\""},
      {R"({"panels":{"other":["https://o.example.com"]}})", "missing", "https://o.example.com||线路 1;"},
      {R"({"panels":{"other":["https://o.example.com"]}})", "", "https://o.example.com||线路 1;"},
      {R"({"panels":{"p":{"url":"https://a.example.com"}}})", "p", "error: 远程配置的 panels 条目格式无效"},
      {R"({"panels":{}})", "p", "error: 远程配置缺少 panels"},
      {R"({"data":{},"panels":[]})", "p", "error: 远程配置缺少 panels"},
      {"null", "p", "error: 远程配置缺少 panels"},
      {R"({"panels":{"p":[1,{"url":"ftp://x"}]}})", "p", "error: 远程配置没有可用面板地址"},
      {R"({"panels":{"P":["https://a.example.com"],"p":["https://b.example.com"]}})", "p", "https://b.example.com||线路 1;"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parsePanelCandidates(c.body, c.provider)), c.out) << c.body;
  // Bodies that are not JSON objects are rejected with the invalid-JSON prefix before any panels
  // lookup.
  for (std::string_view bad : {"", "[1]", "{"}) {
    auto r = parsePanelCandidates(bad, "p");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("远程配置不是有效 JSON: ")) << r.error().message();
  }
}

// The fixed URL is trimmed, loses its trailing slashes and becomes the only candidate, typed auto.
// The remote source points at port 1 and is not needed for the result. resolvePanel rejects any
// other URL against that single line.
TEST(RemoteDocument, FixedPanelURLSkipsDiscovery) {
  Config cfg = defaultConfig();
  cfg.PanelURL = " https://fixed.example.com//";
  cfg.RemoteConfigURLs = {"http://127.0.0.1:1/never-read"};
  auto lines = discoverPanelCandidates({}, cfg);
  EXPECT_EQ(describe(lines), "https://fixed.example.com|auto|默认线路;");
  EXPECT_EQ(resolvePanel({}, "https://other.example.com", cfg).error().message(),
            "当前线路已不在面板配置中，请刷新线路后重新登录");
  cfg.PanelURL = "";
  cfg.RemoteConfigURLs.clear();
  EXPECT_EQ(discoverPanelCandidates({}, cfg).error().message(), "未配置面板地址或远程配置源");
}

// Each row passes the checks before its target. The key must be Base64 of 16, 24 or 32 bytes, the
// body must be Base64, and a 31-byte ciphertext is too short while 32 bytes reaches
// authentication, which fails for this data.
TEST(RemoteDocument, DecryptionFailures) {
  const std::string key16 = encodeBase64(std::string(16, 'k'));
  struct Case { std::string body, key, error; };
  const Case cases[] = {
      {encodeBase64(std::string(40, 'x')), "not base64!", "远程配置密钥不是有效 Base64"},
      {encodeBase64(std::string(40, 'x')), encodeBase64(std::string(20, 'k')), "远程配置 AES 密钥必须为 16、24 或 32 字节"},
      {"%%%", key16, "远程配置密文不是有效 Base64"},
      {encodeBase64(std::string(31, 'x')), key16, "远程配置密文长度不足"},
      {encodeBase64(std::string(32, 'x')), key16, "远程配置解密校验失败，请检查密钥或配置内容"},
  };
  for (const auto& c : cases) EXPECT_EQ(decryptRemoteConfig(c.body, c.key).error().message(), c.error) << c.error;
}

}  // namespace
}  // namespace sr
