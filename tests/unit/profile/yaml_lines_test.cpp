/*
 * Tests the line-level YAML helpers: recognising a top-level key on one line, stripping or
 * splitting top-level blocks by key, pulling rule strings out of the rules block, and quoting and
 * unquoting scalars. Each helper is driven by a table of inputs and expected outputs.
 * quoteYAMLScalar is also checked to round-trip through unquoteYAMLScalar on awkward byte strings.
 */
#include "profile/yaml_lines.h"

#include <gtest/gtest.h>

#include <array>

namespace sr {
namespace {

TEST(YamlTopLevelKey, Table) {
  struct Case {
    std::string_view line;
    std::optional<std::string> key;
  };
  // Keys are lower-cased (Cyrillic too) and lose one or two layers of quotes. A line qualifies
  // only if it is not indented by a space or tab, is not a comment, document marker or "- " list
  // item, and has a non-empty key before the first colon with no space or bracket in an unquoted
  // key.
  const Case cases[] = {
      {"mode: rule\n", "mode"},
      {"Mode: rule\r\n", "mode"},
      {"MODE:rule", "mode"},
      {"mode:", "mode"},
      {"  mode: rule", std::nullopt},
      {"\tmode: rule", std::nullopt},
      {"# mode: rule", std::nullopt},
      {"#mode: rule", std::nullopt},
      {"\vmode: rule", "mode"},  // not indented by a space or tab: trimmed like any line
      {"---", std::nullopt},
      {"--- \r\n", std::nullopt},
      {"...", std::nullopt},
      {"\"proxy-groups\": []", "proxy-groups"},
      {"'Rules' :", "rules"},
      {"\"'dns'\": {}", "dns"},
      {"\"\": x", std::nullopt},
      {": x", std::nullopt},
      {"proxies", std::nullopt},
      {"", std::nullopt},
      {"\r\n", std::nullopt},
      {"[a, b]: c", std::nullopt},
      {"{a: b}: c", std::nullopt},
      {"a]b: c", std::nullopt},
      {"- DOMAIN,example.com,DIRECT", std::nullopt},
      {"- IP-CIDR6,2001:db8::/32,DIRECT", std::nullopt},
      {"-key: v", "-key"},
      {"key with space: v", std::nullopt},
      {"tab\tkey: v", "tab\tkey"},
      {"ПРОКСИ: v", "прокси"},
      {"url: http://example.com", "url"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yamlTopLevelKey(c.line), c.key) << "line: " << c.line;
  }
}

std::string stripKeys(std::string_view text, std::initializer_list<std::string_view> keys) {
  // Views the key list as a span so the table rows can give their keys inline.
  return stripTopLevelKeys(text, std::span(keys.begin(), keys.size()));
}

TEST(StripTopLevelKeys, Table) {
  struct Case {
    std::string_view name, text;
    std::initializer_list<std::string_view> keys;
    std::string_view want;
  };
  // A dropped key takes everything up to the next column-0 key with it, comments and blank lines
  // included. Output uses LF and, unless empty, ends with one LF. Only CR LF pairs are converted,
  // so a lone CR stays.
  const Case cases[] = {
      {"drops the block with its comments and blank lines", "a: 1\nmode: x\n  sub: 2\n\n# c\nb: 2\n", {"mode"},
       "a: 1\nb: 2\n"},
      {"capitals in the document", "MODE: x\nb: 2\n", {"mode"}, "b: 2\n"},
      {"only dropped keys give the empty string", "mode: x\n  y: 1\nport: 1\n", {"mode", "port"}, ""},
      {"markers dropped in any state", "a: 1\n---\nb: 2\n...\n", {}, "a: 1\nb: 2\n"},
      {"leading comments kept, leading blank lines trimmed", "\n\n  \n# head\nmode: x\nb: 1", {"mode"},
       "# head\nb: 1\n"},
      {"CR LF normalised, lone CR kept", "a: 1\r\nb: x\ry\r\n", {}, "a: 1\nb: x\ry\n"},
      {"indented or commented key is no key line", "a:\n  mode: x\n# mode: y\n", {"mode"},
       "a:\n  mode: x\n# mode: y\n"},
      {"column-0 list item stays with its block", "rules:\n- IP-CIDR6,2001:db8::/32,DIRECT\nmode: x\n", {"mode"},
       "rules:\n- IP-CIDR6,2001:db8::/32,DIRECT\n"},
      {"trailing white space trimmed", "a: 1\n\n \t\n", {}, "a: 1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stripKeys(c.text, c.keys), c.want) << c.name;
  }
}

TEST(StripRuntimeKeys, DropsAllEighteenKeysAndDNSOnRequest) {
  std::string doc;
  // Each runtime key is written with a nested line, so the whole block has to go. dns is kept
  // unless the second argument is true.
  for (auto key : kRuntimeKeys) doc += std::string(key) + ": 1\n  nested: 2\n";
  doc += "dns:\n  enable: true\nsniffer:\n  enable: true\nrules:\n  - MATCH,DIRECT\n";
  EXPECT_EQ(stripRuntimeKeys(doc, false), "dns:\n  enable: true\nsniffer:\n  enable: true\nrules:\n  - MATCH,DIRECT\n");
  EXPECT_EQ(stripRuntimeKeys(doc, true), "sniffer:\n  enable: true\nrules:\n  - MATCH,DIRECT\n");
}

TEST(SplitTopLevelBlock, Table) {
  struct Case {
    std::string_view name, text, key, before, block, after;
  };
  // before and after surround the first key line that matches case-insensitively. The block ends
  // at the next column-0 key line, even one for the same key. When the key is absent, before holds
  // the text untouched, CR LF and all.
  const Case cases[] = {
      {"middle block", "a: 1\nrules:\n  - X\n\nb: 2\n", "rules", "a: 1\n", "rules:\n  - X\n\n", "b: 2\n"},
      {"last block runs to the end", "a: 1\nrules:\n- X", "rules", "a: 1\n", "rules:\n- X", ""},
      {"second key line of the same key ends the block", "rules:\n- A\nRules:\n- B\n", "rules", "", "rules:\n- A\n",
       "Rules:\n- B\n"},
      {"CR LF normalised in all three parts", "a: 1\r\nrules:\r\n- X\r\nb: 2\r\n", "rules", "a: 1\n",
       "rules:\n- X\n", "b: 2\n"},
      {"absent key gives the text untouched", "a: 1\r\n  rules: x\r\n", "rules", "a: 1\r\n  rules: x\r\n", "", ""},
  };
  for (const auto& c : cases) {
    TopLevelSplit got = splitTopLevelBlock(c.text, c.key);
    EXPECT_EQ(got.before, c.before) << c.name;
    EXPECT_EQ(got.block, c.block) << c.name;
    EXPECT_EQ(got.after, c.after) << c.name;
  }
}

TEST(ExtractTopLevelRules, UnquotesSkipsAndDeduplicates) {
  const std::string_view doc =
      "proxies: []\n"
      "rules: [IGNORED]\n"
      "  - 'DOMAIN,it''s.example,DIRECT'\n"
      "  - \"DOMAIN-SUFFIX,quoted.example,Proxy\"\n"
      "  - # just a comment\n"
      "  -\n"
      "      - MATCH,DIRECT # tail stays\n"
      "  - \"DOMAIN-SUFFIX,quoted.example,Proxy\"\n"
      "  not a list item\n"
      "other: 1\n"
      "  - NOT,A,RULE\n";
  // Only items of the first rules block count. The flow value on the key line is ignored, quotes
  // are removed with '' turning into ', empty and comment-only items are skipped, and a repeat is
  // dropped. A deeper-indented item still counts with its trailing comment kept, and items after
  // the next key are ignored.
  EXPECT_EQ(extractTopLevelRules(doc),
            (std::vector<std::string>{"DOMAIN,it's.example,DIRECT", "DOMAIN-SUFFIX,quoted.example,Proxy",
                                      "MATCH,DIRECT # tail stays"}));
  EXPECT_TRUE(extractTopLevelRules("proxies: []\n").empty());
}

TEST(UnquoteYAMLScalar, Table) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"  plain text  ", "plain text"},
      {"\"a\\tb\\n\\\\\\\"\"", "a\tb\n\\\""},
      {"\"\\a\\b\\f\\r\\vx\"", "\a\b\f\r\vx"},
      {"\"\\x41\\101\\u00e9\\U0001F600\"", "AA\u00e9\U0001F600"},
      {"\"\\xff\\377\"", "\xff\xff"},
      {"\" padded \"", "padded"},
      {"\"it\\'s\"", "\"it\\'s\""},      // \' is no escape in double quotes
      {"\"", "\""},                      // one double quote
      {"\"a\"b\"", "\"a\"b\""},          // unescaped quote inside
      {"\"a\nb\"", "\"a\nb\""},          // raw LF inside
      {"\"\\400\"", "\"\\400\""},        // octal above 377
      {"\"\\12\"", "\"\\12\""},          // two octal digits
      {"\"\\x4\"", "\"\\x4\""},          // one hex digit
      {"\"\\ud800\"", "\"\\ud800\""},    // surrogate
      {"\"\\U00110000\"", "\"\\U00110000\""},
      {"\"trailing\\\"", "\"trailing\\\""},
      {"'it''s'", "it's"},
      {"'a\\n'", "a\\n"},
      {"''", ""},
      {"'", "'"},
      {"'\"x\"'", "\"x\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unquoteYAMLScalar(c.in), c.want) << "input: " << c.in;
  }
}

TEST(QuoteYAMLScalar, Table) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"a\"b\\c\td", "\"a\\\"b\\\\c\\td\""},
      {"\a\b\f\n\r\v", "\"\\a\\b\\f\\n\\r\\v\""},
      {std::string_view("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"中文 é", "\"中文 é\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},                 // invalid UTF-8 bytes
      {"\u00a0\u200b\u2028\u0085", "\"\\u00a0\\u200b\\u2028\\u0085\""},  // space, format, separators
      {"\U0001F600\U000E0001\U000F0000", "\"\U0001F600\\U000e0001\\U000f0000\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteYAMLScalar(c.in), c.want) << "input: " << c.in;
  }
}

TEST(QuoteYAMLScalar, RoundTripsThroughUnquote) {
  const std::string_view awkward[] = {
      "DOMAIN,example.com,DIRECT",
      "quote \" backslash \\ tab \t inside",
      "it's 'single'",
      "line\nbreak\r\nand bell \a",
      std::string_view("nul \x00 inside", 12),
      "\xff raw \x80 bytes \xc3",
      "inner\u00a0nbsp and \u200b zero width",
      "emoji \U0001F600 and private \U000F0001",
      "\\x41 looks like an escape",
      "#not a comment",
      "\"",
  };
  for (auto s : awkward) {
    // The round trip has to hold for NUL, invalid raw bytes, quotes and text that only looks like
    // an escape, so quoting keeps every byte that unquoting gives back.
    EXPECT_EQ(unquoteYAMLScalar(quoteYAMLScalar(s)), s) << "input: " << s;
  }
}

}  // namespace
}  // namespace sr
