#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json_value.h"
#include "core/config.h"

namespace sr {

// Size limit of every panel API answer; more is silently cut off.
inline constexpr size_t kPanelAnswerLimit = 2097152;
// Limit of each whole panel request (connect, send, headers and body).
inline constexpr auto kPanelRequestLimit = std::chrono::seconds(35);

// Trims and lowercases; "tessra", "v2board" and "sspanel" pass, empty and
// "auto" ask for a configured type, anything else is unsupported.
[[nodiscard]] Result<std::string> normalizePanelType(std::string_view text);
// Empty for SSPanel, else the normalised API prefix ("/api/v1" when empty).
[[nodiscard]] std::string effectiveAPIPrefix(std::string_view prefix, std::string_view panelType);

// The token unchanged when it begins with "Bearer " (case-sensitive), else
// "Bearer " and the token.
[[nodiscard]] std::string bearerToken(std::string_view token);
// "name=value" of one cookie text without its attributes; nullopt when the
// text holds no pair.
[[nodiscard]] std::optional<std::string> cookiePair(std::string_view text);
// Merges Set-Cookie values into a "; "-joined cookie string: the first time a
// name is seen fixes its position, later values replace it.
[[nodiscard]] std::string mergeSetCookies(std::string_view cookies, const std::vector<std::string>& setCookies);
// True for the SSPanel texts that mean the session is over.
[[nodiscard]] bool isSSPanelSessionMessage(std::string_view text);

// Reads a panel answer body as a JSON object (null counts as an empty object);
// anything else fails with "面板响应不是有效 JSON: …".
[[nodiscard]] Result<Json> parsePanelAnswer(std::string_view body);
// Judges the envelope of a parsed answer ("message"+"code", "success", and for
// SSPanel "ret"/"msg"); the answer itself on success.
[[nodiscard]] Result<Json> judgePanelEnvelope(Json answer, bool sspanel);

// The account summary of a panel.
struct SubscriptionInfo {
  std::string SubscribeURL;
  std::string PlanName;
  int64_t ExpiredAt = 0;
  int64_t TransferEnable = 0;
  int64_t Uploaded = 0;
  int64_t Downloaded = 0;
  bool SubscriptionExpired = false;
  bool TrafficExhausted = false;

  bool operator==(const SubscriptionInfo&) const = default;
};

// What a sign-in gives: the credential to store (bare token, or the SSPanel
// cookie string) and the trimmed e-mail.
struct LoginResult {
  std::string Credential;
  std::string Email;
};

// A downloaded subscription and the address that served it.
struct DownloadedSubscription {
  std::string Content;
  std::string URL;
};

// The client of one panel line. Built per operation, never cached. Every
// field but the session cookie string is fixed at construction; that string is
// guarded by sessionMu, so one client may be used from several threads.
class TessraClient {
 public:
  TessraClient(const TessraClient&) = delete;
  TessraClient& operator=(const TessraClient&) = delete;

  [[nodiscard]] const std::string& panelURL() const { return panelURL_; }
  [[nodiscard]] const std::string& apiPrefix() const { return apiPrefix_; }
  [[nodiscard]] const std::string& userAgent() const { return userAgent_; }
  [[nodiscard]] const std::string& subscriptionUserAgent() const { return subscriptionUserAgent_; }
  [[nodiscard]] const std::string& decryptKey() const { return decryptKey_; }
  [[nodiscard]] const std::string& panelType() const { return panelType_; }
  [[nodiscard]] const std::string& subscriptionQuerySuffix() const { return subscriptionQuerySuffix_; }
  [[nodiscard]] const http::Client& httpClient() const { return client_; }

  [[nodiscard]] std::string authorizationToken(std::string_view token) const;
  [[nodiscard]] bool isSSPanel() const { return panelType_ == "sspanel"; }
  [[nodiscard]] std::string sessionToken() const;
  // Ignored when blank; otherwise replaces the session cookie string.
  void setSessionCookies(std::string_view cookies);

  // The absolute URL of an API path ("面板地址无效" when the panel URL is unusable).
  [[nodiscard]] Result<std::string> endpoint(std::string_view path) const;
  // One API request; `token` is the stored credential, `body` (when given) is
  // sent as JSON. Gives the answer's top-level object.
  [[nodiscard]] Result<Json> doJSON(const Context& ctx, std::string_view method, std::string_view path,
                                    std::string_view token, const Json* body = nullptr);

  // Account (sign-in and summary).
  [[nodiscard]] Result<LoginResult> login(const Context& ctx, std::string_view email, std::string_view password);
  [[nodiscard]] Result<LoginResult> loginSSPanel(const Context& ctx, std::string_view email,
                                                 std::string_view password);
  [[nodiscard]] Result<SubscriptionInfo> subscription(const Context& ctx, std::string_view credential);
  [[nodiscard]] Result<SubscriptionInfo> subscriptionSSPanel(const Context& ctx, std::string_view credential);
  // Plan class → shop name; empty on any failure.
  [[nodiscard]] std::map<int64_t, std::string> fetchSSPanelShopNames(const Context& ctx, std::string_view credential);

  // Subscription download: all addresses at once, the first success wins.
  [[nodiscard]] Result<DownloadedSubscription> downloadSubscriptionCandidates(const Context& ctx,
                                                                             const std::vector<std::string>& urls) const;
  [[nodiscard]] Result<std::string> downloadSubscription(const Context& ctx, std::string_view url) const;

 private:
  friend Result<std::unique_ptr<TessraClient>> newTessraClient(std::string_view, std::string_view, const Config&);
  TessraClient() : client_(http::ClientOptions{.timeout = kPanelRequestLimit, .proxy = http::ProxyMode::Environment}) {}

  std::string panelURL_;
  std::string apiPrefix_;
  http::Client client_;
  std::string userAgent_;
  std::string subscriptionUserAgent_;
  std::string decryptKey_;
  bool useBearer_ = false;
  std::string panelType_;
  std::string subscriptionQuerySuffix_;
  mutable std::mutex sessionMu_;
  std::string sessionCookies_;  // guarded by sessionMu_
};

// A client for a panel line, an API prefix and a copy of the configuration
// (its PanelType must already hold the line's type).
[[nodiscard]] Result<std::unique_ptr<TessraClient>> newTessraClient(std::string_view panelURL,
                                                                    std::string_view apiPrefix, const Config& cfg);

}  // namespace sr
