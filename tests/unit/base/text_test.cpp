#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sr {
namespace {

TEST(TextTest, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  abc  ", "abc"},
      {"\u3000全角空格\u3000", "全角空格"},           // ideographic space
      {"\u00a0nbsp\u0085", "nbsp"},                   // no-break space, next line
      {"\u2003\u200aem\u2028\u2029\u202f\u205f", "em"},  // space separators, line/paragraph separators
      {"\u1680ogham", "ogham"},
      {"\u200bzero-width\u200b", "\u200bzero-width\u200b"},  // not white space
      {"\ufeffbom", "\ufeffbom"},
      {"中 文", "中 文"},  // inner white space stays
      {"中\u3000", "中"},
      {" \xff ", "\xff"},      // an invalid byte is kept and stops the trim
      {"a\xe3\x80", "a\xe3\x80"},  // a cut ideographic space is not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(trimSpace(c.in)), c.want) << "input: " << c.in;
  }
}

TEST(TextTest, SplitFieldsAtRunsOfWhiteSpace) {
  auto fields = splitFields("  management\t40000 \r");
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0], "management");
  EXPECT_EQ(fields[1], "40000");
  EXPECT_TRUE(splitFields(" \u3000 ").empty());
  auto wide = splitFields("a\u3000b");
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(wide[1], "b");
}

TEST(TextTest, CompactMessageCutsAt240BytesAfterTrimming) {
  const std::string x240(240, 'x');
  EXPECT_EQ(compactMessage("  short \n"), "short");
  EXPECT_EQ(compactMessage("\n" + x240 + "  "), x240) << "exactly 240 bytes after trimming stays whole";
  EXPECT_EQ(compactMessage(x240 + "y"), x240 + "...");
  EXPECT_EQ(compactMessage(""), "");

  // The cut counts bytes and may split a multi-byte character.
  std::string chinese = "a";
  for (int i = 0; i < 80; ++i) chinese += "中";  // 1 + 240 bytes
  std::string want = chinese.substr(0, 240) + "...";
  EXPECT_EQ(compactMessage(chinese), want);
  EXPECT_EQ(want.substr(238, 2), "\xe4\xb8") << "the last character is cut after two of its three bytes";
}

TEST(TextTest, CaseMappingIsUnicodeAware) {
  EXPECT_EQ(toLower("ÄÖÜ ABC Σ"), "äöü abc σ");
  EXPECT_EQ(toUpper("äöü abc"), "ÄÖÜ ABC");
  EXPECT_EQ(asciiLower("ÄBC"), "Äbc");
  EXPECT_EQ(toLower("A\xff" "B"), "a\xff" "b") << "invalid bytes pass through";
}

}  // namespace
}  // namespace sr
