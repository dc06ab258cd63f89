/*
 * Tests the JSON helpers by parsing literal documents and reading them back as strings, integers
 * and objects. It also checks that parsing reports errors and that dumping takes invalid UTF-8
 * without throwing. The parsed helper turns a parse failure into a test failure and returns a
 * default Json, so a bad literal shows up as its own error and later reads still run.
 */
#include "base/json_value.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sr {
namespace {

Json parsed(const char* text) {
  auto j = parseJson(text);
  EXPECT_TRUE(j.has_value()) << text;
  // value_or lets the test continue after a parse error.
  return j.value_or(Json());
}

// Integers up to six digits print plainly. From 1000000 and 1234567 on, numbers use exponent form
// with at least two exponent digits, and 1699999999 keeps all its digits there. Fractions switch
// to exponent form below 0.0001, and 0.30000000000000004 keeps every digit.
TEST(JsonValueTest, StringValueOfEveryKind) {
  struct Case {
    const char* json;  // parsed as a document, as panel answers are
    const char* want;
  } cases[] = {
      {"null", ""},
      {R"(" keep blanks ")", " keep blanks "},
      {R"("")", ""},
      {"true", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-2", "-2"},
      {"1.5", "1.5"},
      {"123456", "123456"},
      {"1234567", "1.234567e+06"},
      {"1e6", "1e+06"},
      {"1000000", "1e+06"},
      {"999999", "999999"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"0.000123", "0.000123"},
      {"1e21", "1e+21"},
      {"1e100", "1e+100"},
      {"-1.5e-7", "-1.5e-07"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"1699999999", "1.699999999e+09"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stringValue(parsed(c.json)), c.want) << c.json;
  }
  EXPECT_EQ(stringValue(get(parsed(R"({"a":1})"), "missing")), "") << "an absent key reads as null";
  // An object still yields some non-empty text.
  EXPECT_FALSE(stringValue(parsed(R"({"a":[1]})")).empty()) << "objects give some debugging text";
}

// JSON numbers truncate toward zero, so 12.9 gives 12 and -12.9 gives -12. A string must be a
// whole, optionally signed, ASCII decimal integer within int64 once Unicode white space is
// trimmed. Booleans, null, arrays, objects and every other string give nullopt.
TEST(JsonValueTest, NumberValueTruncatesNumbersAndParsesStrictIntegers) {
  struct Case {
    const char* json;
    std::optional<int64_t> want;
  } cases[] = {
      {"42", 42},
      {"-7", -7},
      {"12.9", 12},
      {"-12.9", -12},
      {"0.5", 0},
      {"1e3", 1000},
      {R"("42")", 42},
      {R"("  42\t")", 42},
      {R"("\u3000 42")", 42},  // trimmed of Unicode white space too
      {R"("+7")", 7},
      {R"("-7")", -7},
      {R"("0")", 0},
      {R"("9223372036854775807")", INT64_MAX},
      {R"("-9223372036854775808")", INT64_MIN},
      {R"("9223372036854775808")", std::nullopt},  // out of range
      {R"("")", std::nullopt},
      {R"("   ")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("-")", std::nullopt},
      {R"("+-5")", std::nullopt},
      {R"("4 2")", std::nullopt},
      {R"("42abc")", std::nullopt},
      {R"("1.5")", std::nullopt},
      {R"("1e3")", std::nullopt},
      {R"("0x10")", std::nullopt},
      {R"("١٢")", std::nullopt},  // Arabic-Indic digits are not base-10 ASCII digits
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"a":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numberValue(parsed(c.json)), c.want) << c.json;
  }
}

// Returns the first entry that is non-empty after trimming, in its trimmed form. All-blank or
// empty input gives an empty string.
TEST(JsonValueTest, FirstNonEmptyTrimsAndSkipsBlanks) {
  EXPECT_EQ(firstNonEmpty({"", "  ", " \u3000a b\t", "c"}), "a b");
  EXPECT_EQ(firstNonEmpty({"x", "y"}), "x");
  EXPECT_EQ(firstNonEmpty({"", " \n"}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
}

// Any non-object, including a string that reads "{}", becomes an empty object.
TEST(JsonValueTest, ObjectValueGivesObjectsOnly) {
  Json obj = parsed(R"({"a":1})");
  EXPECT_EQ(objectValue(obj), obj);
  for (const char* other : {"null", "[1]", R"("{}")", "3", "true"}) {
    Json v = objectValue(parsed(other));
    EXPECT_TRUE(v.is_object()) << other;
    EXPECT_TRUE(v.empty()) << other;
  }
}

TEST(JsonValueTest, FirstInt64TakesTheFirstAcceptedValueZeroIncluded) {
  Json doc = parsed(R"({"none":null,"text":"abc","zero":"0","five":5,"float":3.7,"flag":true,"s":" 12 "})");
  // at keeps whatever get returns. For a missing key that is a value that reads as null.
  auto at = [&](const char* k) { return &get(doc, k); };
  EXPECT_EQ(firstInt64({at("none"), at("text"), at("zero"), at("five")}), 0) << "\"0\" is accepted";
  EXPECT_EQ(firstInt64({at("flag"), at("float"), at("five")}), 3);
  EXPECT_EQ(firstInt64({at("missing"), at("s")}), 12);
  EXPECT_EQ(firstInt64({at("none"), at("text"), at("flag")}), 0);
  EXPECT_EQ(firstInt64({nullptr, at("five")}), 5);
  EXPECT_EQ(firstInt64({}), 0);
}

// Empty text, an unclosed object, trailing text, a trailing comma, a cut literal and an invalid
// UTF-8 byte each give no value instead of throwing.
TEST(JsonValueTest, ParseJsonReportsErrorsWithoutThrowing) {
  for (const char* bad : {"", "{", "{} x", "[1,]", "nul", "\xff"}) {
    EXPECT_FALSE(parseJson(bad).has_value()) << bad;
  }
  EXPECT_TRUE(parseJson(" {\"a\": [1, 2.5, \"x\", null]} ").has_value());
}

// Both dumps take strings with invalid UTF-8 bytes, and the indented output parses back as valid
// JSON.
TEST(JsonValueTest, DumpReplacesInvalidUtf8InsteadOfThrowing) {
  Json j = std::string("a\xff");
  EXPECT_NO_THROW((void)dumpCompact(j));
  OrderedJson o = {{"k", std::string("\xc3")}};
  std::string text;
  EXPECT_NO_THROW(text = dumpIndented(o));
  EXPECT_TRUE(parseJson(text).has_value()) << text;
}

}  // namespace
}  // namespace sr
