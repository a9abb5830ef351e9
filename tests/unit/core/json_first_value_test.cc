#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_raw.h"

namespace core {
namespace {

using namespace std::string_literals;

TEST(FirstValue, TakesExactlyTheFirstValue) {
  struct Case {
    std::string text;
    std::string value;
  };
  const Case cases[] = {
      {R"(  {"a":[1,{"b":"}"}]} trailing)", R"({"a":[1,{"b":"}"}]})"},
      {R"(["x\"]",2]{"next":1})", R"(["x\"]",2])"},
      {"\n\"text\" more", "\"text\""},
      {"-12.5e3,", "-12.5e3"},
      {"-0 ", "-0"},
      {"7]", "7"},
      {"true false", "true"},
      // What follows the value is ignored, however odd.
      {"{\"a\":1}\0garbage"s, R"({"a":1})"},
      {R"("\ud800" rest)", R"("\ud800")"},
      {R"([1,"\udfff\ud800"])", R"([1,"\udfff\ud800"])"},
      {"false", "false"},
      {"null}", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = firstValue(c.text);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, c.value);
  }
}

TEST(FirstValue, FailsWithoutACompleteValue) {
  // A number or literal that runs into other bytes is no value: no prefix of it is taken.
  const std::vector<std::string> texts = {"",     "   ",  R"({"a":)", "[1,2",  "nul",    "}",   "\xEF\xBB\xBF{}",
                                         R"({"a" 1})", "7843e65e3f00", "123abc", "1.5x", "truex", "null\"", "0\0"s};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto v = firstValue(text);
    ASSERT_FALSE(v);
    EXPECT_FALSE(v.error().message().empty());
  }
}

}  // namespace
}  // namespace core
