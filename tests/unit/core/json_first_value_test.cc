#include <gtest/gtest.h>

#include "core/json_raw.h"

namespace core {
namespace {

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
      {"123abc", "123"},
      {"true false", "true"},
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
  for (std::string text : {"", "   ", R"({"a":)", "[1,2", "nul", "}", "\xEF\xBB\xBF{}", R"({"a" 1})"}) {
    SCOPED_TRACE(text);
    auto v = firstValue(text);
    ASSERT_FALSE(v);
    EXPECT_FALSE(v.error().message().empty());
  }
}

}  // namespace
}  // namespace core
