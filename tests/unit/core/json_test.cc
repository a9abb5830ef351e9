/*
 * Checks both directions of handling JSON as text. JsonWriter builds a document by chained calls
 * and escapes strings so that they can stand inside a page, while rawMembers splits one object
 * into decoded names and untouched value text. Both must cope with bytes that are not valid UTF-8:
 * the writer replaces them, and the splitter refuses the whole text.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/json_raw.h"
#include "core/json_writer.h"

namespace core {
namespace {

using namespace std::string_literals;

TEST(JsonWriterTest, EscapesStringsSafelyForPages) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"quote \" back \\", R"("quote \" back \\")"},
      {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
      {"nul\0x"s, R"("nul\u0000x")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.string(c.in);
    EXPECT_EQ(w.str(), c.out) << c.in;
  }
}

// NaN has no JSON form and is written as null. Whole values carry no fraction, as in 80, and very
// large or small ones use an exponent.
TEST(JsonWriterTest, NumbersAreShortestAndFinite) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{0, "0"}, {12.5, "12.5"}, {80, "80"}, {0.1, "0.1"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {-2.5e-9, "-2.5e-9"},
               {std::numeric_limits<double>::quiet_NaN(), "null"}};
  for (const auto& c : cases) {
    JsonWriter w;
    w.number(c.in);
    EXPECT_EQ(w.str(), c.out);
  }
}

TEST(JsonWriterTest, MembersKeepWrittenOrder) {
  JsonWriter w;
  w.beginObject().key("z").number(int64_t{1}).key("a").beginArray().null().boolean(true).endArray();
  // The writer adds the commas and colons between members itself, but copies raw text as given, so
  // the inner space and 1.50 survive.
  w.key("raw").raw(R"({"x": 1.50})").endObject();
  EXPECT_EQ(w.str(), R"({"z":1,"a":[null,true],"raw":{"x": 1.50}})");
}

TEST(RawMembersTest, KeepsValueTextExactly) {
  auto members = rawMembers(R"( {"a" : 1.500e3, "b\"q":{"n":[1, "}"]}, "c":"x\"y" , "d":null} )");
  ASSERT_TRUE(members);
  // Checked with ASSERT because the indexing below needs all four members.
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].first, "a");
  EXPECT_EQ((*members)[0].second, "1.500e3");
  EXPECT_EQ((*members)[1].first, "b\"q");
  // The brace inside the string "}" must not end the nested object.
  EXPECT_EQ((*members)[1].second, R"({"n":[1, "}"]})");
  EXPECT_EQ((*members)[2].second, R"("x\"y")");
  EXPECT_EQ((*members)[3].second, "null");
}

// The whole text must be the one object: bytes after it, a NUL among them, are never taken for the end
// of the input, and only JSON whitespace surrounds the object.
TEST(RawMembersTest, AcceptsOnlyOneObjectAndWhitespace) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Texts with a NUL carry the s suffix; a plain literal would be cut at its first NUL on
  // conversion, and the case would test a shorter text.
  const Case cases[] = {
      {"empty", "", false},
      {"an array", "[]", false},
      {"a number", "1", false},
      {"a member without a value", R"({"a":})", false},
      {"two objects", R"({"a":1} {})", false},
      {"unclosed", "{", false},
      {"whitespace around", " \t\r\n{\"a\":1}\n ", true},
      {"NUL and garbage after", "{\"a\":1}\0garbage"s, false},
      {"NUL after", "{\"a\":1}\0"s, false},
      {"NUL inside", "{\"a\":1\0}"s, false},
      {"byte order mark", "\xEF\xBB\xBF{\"a\":1}", false},
      {"garbage after", R"({"a":1}x)", false},
      {"escaped lone surrogates", R"({"a":"\ud800","b":["\udfff\ud800"]})", true},
      {"broken escape after a high surrogate", R"({"a":"\ud800\uzzzz"})", false},
      {"cut literal", R"({"a":tru})", false},
      {"leading zero", R"({"a":01})", false},
      {"bare fraction point", R"({"a":1.})", false},
      {"raw control character", "{\"a\":\"\x01\"}", false},
      {"malformed UTF-8", "{\"a\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto members = rawMembers(c.text);
    // error() is read only when there is no value to hold.
    EXPECT_EQ(members.has_value(), c.accepted) << (members ? "" : members.error().message());
  }
}

TEST(RawMembersTest, LoneSurrogatesKeepTheirValueTextAndNamesDecode) {
  auto members = rawMembers(R"({"\ud800":"x\udc00","n":{"deep":"\ud800"}})");
  ASSERT_TRUE(members) << members.error().message();
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].first, "\xEF\xBF\xBD");
  // Names are decoded, so the lone half above became U+FFFD, but a value keeps its escape as
  // written.
  EXPECT_EQ((*members)[0].second, R"("x\udc00")");
  EXPECT_EQ((*members)[1].second, R"({"deep":"\ud800"})");
}

}  // namespace
}  // namespace core
