#include "core/json_value_end.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json_raw.h"

namespace core {
namespace {

struct EndCase {
  std::string stream;
  std::optional<std::size_t> end;  // bytes that hold the first value; nothing: not decided
};

std::vector<EndCase> endCases() {
  return {
      {R"({"a":1})", 7},
      {R"(  {"a":{"b":[1,2,{}]}} tail)", 22},
      {R"({"a":"}]{[\"\\"} {)", 16},  // brackets and escaped quotes inside a string
      {R"(["x\\"])", 7},               // an escaped backslash ends before the closing quote
      {R"("a string" rest)", 10},
      {"true false", 5},      // a literal, like a number, ends with the byte after it
      {"null}", 5},
      {"nullx", std::nullopt},  // not a literal unless it ends: only the whole stream decides
      {"false", std::nullopt},
      {"42 ", 3},        // a number ends with the byte after it
      {"-1.5e+3,", 8},
      {"42", std::nullopt},  // it might go on
      {R"({"a":[1,2)", std::nullopt},
      {R"({"a":"}})", std::nullopt},
      {"   \n\t", std::nullopt},
      {"", std::nullopt},
      {"<html>", 1},  // no value begins here: decided at once
      {"\xEF\xBB\xBF{}", 1},
  };
}

TEST(JsonValueEnd, FindsTheEndInAnySplitOfTheStream) {
  for (const auto& c : endCases()) {
    SCOPED_TRACE(c.stream);
    for (std::size_t piece = 1; piece <= std::max<std::size_t>(c.stream.size(), 1); ++piece) {
      JsonValueEnd scanner;
      std::optional<std::size_t> end;
      for (std::size_t at = 0; at < c.stream.size() && !end; at += piece) {
        end = scanner.feed(std::string_view(c.stream).substr(at, piece));
      }
      EXPECT_EQ(end, c.end) << "pieces of " << piece;
      if (c.end) {
        EXPECT_EQ(scanner.feed("}] 1"), c.end) << "later bytes change nothing once decided";
      }
    }
  }
}

TEST(JsonValueEnd, TheMarkedBytesDecodeAsTheWholeStream) {
  for (const auto& c : endCases()) {
    if (!c.end) continue;
    SCOPED_TRACE(c.stream);
    auto whole = firstValue(c.stream);
    auto marked = firstValue(std::string_view(c.stream).substr(0, *c.end));
    ASSERT_EQ(whole.has_value(), marked.has_value());
    if (whole) {
      EXPECT_EQ(*whole, *marked);
    }
  }
}

}  // namespace
}  // namespace core
