/*
 * Checks how typed lookups read a parsed header and how a header is written back as JSON text.
 * Member text goes through parsed(), and the result is read with integer, text and truth. A value
 * of the wrong kind reads like a missing key: nullopt, an empty text or false. The last two tests
 * also run serializeHeader and compare its output byte for byte.
 */
#include "residentclient/header.h"

#include <gtest/gtest.h>

namespace residentclient {
namespace {

// The members must start with a comma, as they follow payloadBytes inside the object. A failed
// parse is recorded and the test goes on with an empty header.
Header parsed(const std::string& members) {
  auto h = parseHeader("{\"payloadBytes\":0" + members + "}");
  EXPECT_TRUE(h) << members;
  return h.value_or(Header{});
}

TEST(ResidentHeader, IntegerRule) {
  struct integerCase {
    const char* json;  // the value of "v"
    int64_t min, max;
    std::optional<int64_t> expected;
  };
  // Both bounds are inclusive: with 0 to 10, 10 passes and 11 does not. Spelling counts too, so
  // 1e3 is refused although 1000 is in range. One past INT64_MAX gives nullopt, not a wrapped or
  // clamped value.
  const integerCase cases[] = {
      {"7", 0, 10, 7},
      {"0", 0, 0, 0},
      {"-0", 0, 0, 0},
      {"-5", -10, 10, -5},
      {"10", 0, 10, 10},
      {"11", 0, 10, std::nullopt},
      {"-1", 0, 10, std::nullopt},
      {"1.0", 0, 10, std::nullopt},
      {"1e3", 0, 10000, std::nullopt},
      {"\"5\"", 0, 10, std::nullopt},
      {"null", 0, 10, std::nullopt},
      {"true", 0, 10, std::nullopt},
      {"[1]", 0, 10, std::nullopt},
      {"9223372036854775807", 0, INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, 0, INT64_MIN},
      {"9223372036854775808", INT64_MIN, INT64_MAX, std::nullopt},
      {"12345678901234567890", INT64_MIN, INT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Header h = parsed(std::string(",\"v\":") + c.json);
    EXPECT_EQ(integer(h, "v", c.min, c.max), c.expected);
  }
  EXPECT_EQ(integer(Header{}, "v", 0, 10), std::nullopt) << "a missing key";
  EXPECT_EQ(integer(Header{{"v", 5}}, "v", 0, 10), 5) << "a number made here";
}

TEST(ResidentHeader, TextAndTruth) {
  Header h = parsed(",\"s\":\"x\",\"n\":1,\"t\":true,\"f\":false,\"q\":\"true\"");
  EXPECT_EQ(text(h, "s"), "x");
  EXPECT_EQ(text(h, "n"), "");
  EXPECT_EQ(text(h, "missing"), "");
  EXPECT_TRUE(truth(h, "t"));
  EXPECT_FALSE(truth(h, "f"));
  EXPECT_FALSE(truth(h, "q"));
  EXPECT_FALSE(truth(h, "missing"));
}

// A JavaScript coordinator escapes the lone surrogates of a broken user text; the header keeps such a
// text as valid UTF-8 with U+FFFD in their place, so it can be relayed to the runtime.
TEST(ResidentHeader, EscapedLoneSurrogatesBecomeReplacementCharacters) {
  Header h = parsed(R"(,"text":"a\ud800b\udc00","pair":"\ud83d\ude00")");
  // The literal is split because a hex escape takes in every hex digit after it, and b is one.
  EXPECT_EQ(text(h, "text"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(text(h, "pair"), "\xF0\x9F\x98\x80");
  auto again = serializeHeader(h);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "{\"pair\":\"\xF0\x9F\x98\x80\",\"payloadBytes\":0,\"text\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}");
}

TEST(ResidentHeader, SerialisesCompactAndCanonical) {
  Header h = {{"op", "info"}, {"b", true}, {"n", nullptr}, {"list", Array{1, "two"}}, {"neg", -3}};
  auto text = serializeHeader(h);
  ASSERT_TRUE(text);
  // Keys come out sorted, not in the order given: op was first and is now last.
  EXPECT_EQ(*text, "{\"b\":true,\"list\":[1,\"two\"],\"n\":null,\"neg\":-3,\"op\":\"info\"}");
}

}  // namespace
}  // namespace residentclient
