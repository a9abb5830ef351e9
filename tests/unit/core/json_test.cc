#include <gtest/gtest.h>

#include <limits>

#include "core/json_raw.h"
#include "core/json_writer.h"

namespace core {
namespace {

TEST(JsonWriterTest, EscapesStringsSafelyForPages) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"quote \" back \\", R"("quote \" back \\")"},
      {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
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
  w.key("raw").raw(R"({"x": 1.50})").endObject();
  EXPECT_EQ(w.str(), R"({"z":1,"a":[null,true],"raw":{"x": 1.50}})");
}

TEST(RawMembersTest, KeepsValueTextExactly) {
  auto members = rawMembers(R"( {"a" : 1.500e3, "b\"q":{"n":[1, "}"]}, "c":"x\"y" , "d":null} )");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].first, "a");
  EXPECT_EQ((*members)[0].second, "1.500e3");
  EXPECT_EQ((*members)[1].first, "b\"q");
  EXPECT_EQ((*members)[1].second, R"({"n":[1, "}"]})");
  EXPECT_EQ((*members)[2].second, R"("x\"y")");
  EXPECT_EQ((*members)[3].second, "null");
}

TEST(RawMembersTest, RefusesWhatIsNotOneObject) {
  for (const char* bad : {"", "[]", "1", R"({"a":})", R"({"a":1} {})", "{"}) {
    EXPECT_FALSE(rawMembers(bad)) << bad;
  }
}

}  // namespace
}  // namespace core
