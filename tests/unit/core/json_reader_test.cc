/*
 * Runs parseJSON on text at the edges of the format and compares the results with nlohmann values.
 * The cases cover string escapes, number types, repeated keys, nesting depth and the wording of
 * errors. Failures come back as a result with a message, which the tests print when a parse fails
 * unexpectedly.
 */
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace core {
namespace {

using namespace std::string_literals;

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(JsonReader, EscapedSurrogatesDecodeToValidUTF8) {
  struct Case {
    const char* name;
    std::string json;
    std::string decoded;
  };
  const Case cases[] = {
      {"lone high surrogate", R"("\ud800")", kReplacement},
      {"lone low surrogate", R"("a\udc00b")", "a" + kReplacement + "b"},
      {"a pair", R"("x\ud83d\ude00y")", "x\xF0\x9F\x98\x80y"},
      {"a pair in upper case hex", R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {"high then an escape that is no low half", R"("\ud800\u0041")", kReplacement + "A"},
      {"high then a pair", R"("\ud800\ud83d\ude00")", kReplacement + "\xF0\x9F\x98\x80"},
      {"halves in the wrong order", R"("\ude00\ud83d")", kReplacement + kReplacement},
      {"high at the very end", R"("tail\udbff")", "tail" + kReplacement},
      {"other escapes", R"("\u00e9\/\"\\\b\f\n\r\t\u0000")", "\xC3\xA9/\"\\\b\f\n\r\t\0"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parseJSON(c.json);
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(v->get<std::string>(), c.decoded);
  }
}

TEST(JsonReader, NumbersTakeNlohmannsTypes) {
  struct Case {
    const char* json;
    nlohmann::json::value_t type;
    double value;
  };
  using t = nlohmann::json::value_t;
  // The first value past 64 bits turns into a double: 18446744073709551615 is the largest unsigned
  // integer, and -9223372036854775809 is one below the smallest signed one. The minus sign makes
  // -0 a signed integer, though it compares equal to 0.
  const Case cases[] = {
      {"-0", t::number_integer, 0},
      {"7", t::number_unsigned, 7},
      {"-7", t::number_integer, -7},
      {"18446744073709551615", t::number_unsigned, 18446744073709551615.0},
      {"18446744073709551616", t::number_float, 18446744073709551616.0},
      {"-9223372036854775809", t::number_float, -9223372036854775809.0},
      {"1.5e3", t::number_float, 1500},
      {"-0.25", t::number_float, -0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = parseJSON(c.json);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->type(), c.type);
    EXPECT_EQ(v->get<double>(), c.value);
  }
  // A number too large for a double is refused, not turned into infinity.
  EXPECT_FALSE(parseJSON("1e400")) << "beyond a double";
}

TEST(JsonReader, ObjectsAndArraysNestAsWritten) {
  auto v = parseJSON(R"( {"a":[1,{"b":null},[]],"c":{},"a2":true,"c":"later"} )");
  ASSERT_TRUE(v) << v.error().message();
  // The key "c" is written twice and the later value replaces the empty object, so the expected
  // text names it once.
  EXPECT_EQ(*v, nlohmann::json::parse(R"({"a":[1,{"b":null},[]],"a2":true,"c":"later"})"));
}

TEST(JsonReader, NestingIsBounded) {
  // Balanced brackets keep the text valid at either depth, so the limit alone decides.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseJSON(nested(kMaxJSONDepth)));
  EXPECT_FALSE(parseJSON(nested(kMaxJSONDepth + 1)));
  // Far deeper than any call stack would take: refused without recursing.
  EXPECT_FALSE(parseJSON(std::string(1 << 20, '[')));
}

TEST(JsonReader, ErrorsNameTheOffendingByteWithoutCopyingIt) {
  auto v = parseJSON("{\"a\":1}\0"s);
  ASSERT_FALSE(v);
  // The object fills offsets 0 to 6, which puts the NUL at 7. The s suffix keeps that NUL in the
  // string.
  EXPECT_NE(v.error().message().find("offset 7"), std::string::npos) << v.error().message();
  auto broken = parseJSON("\xff");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("0xff"), std::string::npos) << broken.error().message();
}

}  // namespace
}  // namespace core
