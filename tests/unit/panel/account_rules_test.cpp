/*
 * Checks the account helpers: appending a query suffix to a subscription URL, building the link
 * URL from a panel address and token, picking an expiry time from candidate JSON values, and the
 * expiry and traffic checks. The expiry-parsing test runs under a fixed +08:00 zone set through
 * TZ, because date texts are read as local time.
 */
#include "panel/account.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace sr {
namespace {

// URL and suffix are trimmed and leading ? and & are stripped from the suffix, which is then
// joined with ? or with & when the URL already has a query; a blank suffix leaves the URL as it
// is, and a blank URL gives an empty result.
TEST(AccountRules, AppendQuerySuffix) {
  struct Case { std::string_view url, suffix, out; };
  const Case cases[] = {
      {"https://s.example.com/link/T", "clash=1", "https://s.example.com/link/T?clash=1"},
      {" https://s.example.com/x?a=1 ", "clash=1", "https://s.example.com/x?a=1&clash=1"},
      {"https://s.example.com/x", " ?&?clash=1&b=2 ", "https://s.example.com/x?clash=1&b=2"},
      {"https://s.example.com/x", "  ", "https://s.example.com/x"},
      {"https://s.example.com/x", "?& ", "https://s.example.com/x"},
      {"   ", "clash=1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(appendQuerySuffix(c.url, c.suffix), c.out) << c.url << " + " << c.suffix;
}

// The base is trimmed and loses its trailing slashes, and the trimmed token is inserted after
// /link/ as it stands; a blank token, or a base that is only a slash, gives an empty result.
TEST(AccountRules, SSPanelLinkURL) {
  EXPECT_EQ(buildSSPanelLinkURL(" https://p.example.com// ", " T0k ", "clash=1"),
            "https://p.example.com/link/T0k?clash=1");
  EXPECT_EQ(buildSSPanelLinkURL("https://p.example.com", "a/b?c", "clash=1"),
            "https://p.example.com/link/a/b?c&clash=1");  // verbatim token
  EXPECT_EQ(buildSSPanelLinkURL("https://p.example.com", " ", "clash=1"), "");
  EXPECT_EQ(buildSSPanelLinkURL("/", "T", "clash=1"), "");
}

class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // POSIX TZ form: the offset -8 means 8 hours east of UTC, with no zone files needed.
    setenv("TZ", "CST-8", 1);  // fixed +08:00, no tz database needed
    tzset();
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// A date or date-time text (space or T, fraction dropped) read as local time, or a positive JSON
// number, is taken; numeric texts, impossible dates, hour 24, one-digit fields, zero, negatives
// and other types are skipped, and 0 means none. For example 2024-02-29 13:04:05 at +08:00 is
// 05:04:05 UTC, 1709183045.
TEST_F(LocalZone, SSPanelExpiry) {
  auto j = [](std::string_view text) { return *parseJson(text); };
  struct Case { std::vector<Json> values; int64_t out; };
  const Case cases[] = {
      {{j(R"("2099-01-01")")}, 4070880000},
      {{j(R"("2024-02-29 13:04:05")")}, 1709183045},
      {{j(R"(" 2024-02-29T13:04:05 ")")}, 1709183045},
      {{j(R"("2024-02-29 13:04:05.250")")}, 1709183045},
      {{j(R"("0000-00-00 00:00:00")"), j("1700000000")}, 1700000000},
      {{j(R"("1700000000")"), j("5")}, 5},            // a numeric text is no date and no number
      {{j(R"("2023-02-29")"), j(R"("2024-13-01")"), j(R"("2024-1-01")")}, 0},
      {{j(R"("2024-01-01 24:00:00")"), j(R"("2024-01-01 1:00:00")")}, 0},
      {{j("null"), j("0"), j("-5"), j("true")}, 0},
      {{j(R"("")"), j(R"("9")")}, 0},
  };
  for (const auto& c : cases) {
    std::vector<const Json*> ptrs;
    for (const auto& v : c.values) ptrs.push_back(&v);
    int64_t got = 0;
    // sspanelExpiredAt takes a braced list, so each case is passed by its size, up to four values.
    switch (ptrs.size()) {
      case 1: got = sspanelExpiredAt({ptrs[0]}); break;
      case 2: got = sspanelExpiredAt({ptrs[0], ptrs[1]}); break;
      case 3: got = sspanelExpiredAt({ptrs[0], ptrs[1], ptrs[2]}); break;
      default: got = sspanelExpiredAt({ptrs[0], ptrs[1], ptrs[2], ptrs[3]}); break;
    }
    EXPECT_EQ(got, c.out) << Json(c.values).dump();
  }
}

// Expiry: 0 and negatives mean none, a past time is expired and a future one is not. Traffic: 60
// and 40 reach a total of 100 while 60 and 39 do not, and a total of 0 is not exhausted.
TEST(AccountRules, ExpiryAndTraffic) {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  EXPECT_FALSE(subscriptionExpiredAt(0));
  EXPECT_FALSE(subscriptionExpiredAt(-1));
  EXPECT_TRUE(subscriptionExpiredAt(1));
  EXPECT_TRUE(subscriptionExpiredAt(now - 1));
  EXPECT_FALSE(subscriptionExpiredAt(now + 3600));

  EXPECT_TRUE(trafficExhausted(100, 60, 40));
  EXPECT_FALSE(trafficExhausted(100, 60, 39));
  EXPECT_FALSE(trafficExhausted(0, 0, 0));
  EXPECT_FALSE(trafficExhausted(0, 5, 5));
}

}  // namespace
}  // namespace sr
