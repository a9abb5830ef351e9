/*
 * Tests the table-driven reading of JSON members, where each rule pairs a member name with a
 * reader that stores into a variable. One sample record is decoded both from text and from an
 * already parsed value, and the shared tests demand the same outcome from both. Further tests
 * cover what only the text walk can show, such as repeated members and numbers too large for a
 * double, and how the errors of nested decoders are passed on.
 */
#include "provider/coordinator/json_members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_reader.h"

namespace provider {
namespace {

// A record with one member of each kind a table reads, as a decoder would declare it.
struct Record {
  // The starting values differ from what the tests decode, so a member left alone can be told from
  // one that was read.
  std::string name = "kept";
  int64_t count = 7;
  bool on = true;
  std::optional<double> rate = 1.5;
  std::optional<std::string> note = "kept";
  std::optional<std::string> raw;
  std::vector<std::string> inner;

  // The rules write into this record's own fields, so a table must not outlive the record it came
  // from.
  std::vector<MemberRule> table() {
    return {
        {"name", stringMember(name)},
        {"count", intMember(count)},
        {"on", boolMember(on)},
        {"rate", optionalDoubleMember(rate)},
        {"note", optionalStringMember(note)},
        {"raw", rawTextMember(raw)},
        {"inner", textMember([this](std::string_view text) {
           // A nested object of its own table, as the stats member of a reply is read.
           std::string value;
           const MemberRule nested[] = {{"value", stringMember(value)}};
           auto read = decodeMembers(text, nested, "inner member ");
           // The value is added only after the nested object was read in full; a refused one
           // leaves the list as it was.
           if (read) inner.push_back(value);
           return read;
         }),
         MemberErrors::kOwn},
    };
  }
};

// The table is a temporary that lives until the call returns, which is long enough because
// decoding is finished by then.
core::Result<void> decodeText(std::string_view text, Record& r) { return decodeMembers(text, r.table(), "record member "); }

core::Result<void> decodeValue(std::string_view text, Record& r) {
  auto value = core::parseJSON(text);
  // Text that does not parse fails here with the parser's own error, before any member is looked
  // at.
  if (!value) return core::fail(value.error());
  return decodeObjectMembers(*value, r.table(), "record member ");
}

using Decode = core::Result<void> (*)(std::string_view, Record&);

// The parameter is the decoding function, so each TEST_P body runs once from text and once from a
// parsed value.
class JsonMembersTest : public testing::TestWithParam<Decode> {};

TEST_P(JsonMembersTest, UndeclaredMembersAreIgnoredAndNullKeepsOrClearsTheValue) {
  Record r;
  auto read = GetParam()(R"({"other":[1,{"x":"y"}],"name":null,"count":null,"on":null,"rate":null,"note":null,)"
                         R"("raw":null})",
                         r);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(r.name, "kept");
  EXPECT_EQ(r.count, 7);
  EXPECT_TRUE(r.on);
  EXPECT_FALSE(r.rate) << "an optional member holds null as absent";
  EXPECT_FALSE(r.note);
  EXPECT_EQ(r.raw, "null") << "a raw member passes null through as written";
}

TEST_P(JsonMembersTest, DeclaredMembersAreRead) {
  Record r;
  auto read = GetParam()(R"({"name":"n","count":-3,"on":false,"rate":2,"note":"t","raw":{"a":[1,2]},)"
                         R"("inner":{"value":"v","skip":0}})",
                         r);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.count, -3);
  EXPECT_FALSE(r.on);
  EXPECT_EQ(r.rate, 2.0);
  EXPECT_EQ(r.note, "t");
  EXPECT_EQ(r.raw, R"({"a":[1,2]})");
  EXPECT_EQ(r.inner, std::vector<std::string>{"v"});
}

// A member's error names the member after the decoder's prefix; a nested decoder's own error passes through.
TEST_P(JsonMembersTest, ErrorsNameTheMember) {
  // For an integer, 1.0 is refused although its value is whole, and 9223372036854775808 is one
  // more than a signed 64-bit integer can hold.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"name":1})", "record member name: expected a string"},
      {R"({"count":1.0})", "record member count: expected an integer"},
      {R"({"count":9223372036854775808})", "record member count: integer out of range"},
      {R"({"on":"true"})", "record member on: expected a boolean"},
      {R"({"rate":"1"})", "record member rate: expected a number"},
      {R"({"note":[]})", "record member note: expected a string"},
      {R"({"inner":{"value":false}})", "inner member value: expected a string"},
  };
  for (const auto& c : cases) {
    Record r;
    auto read = GetParam()(c.text, r);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message(), c.error) << c.text;
  }
}

// A test that must hold for both ways of decoding belongs in JsonMembersTest; the plain tests
// below are for what differs or concerns one of them.
INSTANTIATE_TEST_SUITE_P(TextAndDecodedObject, JsonMembersTest, testing::Values(decodeText, decodeValue));

TEST(JsonMembersTextTest, EveryCopyOfARepeatedMemberIsReadInOrder) {
  Record r;
  ASSERT_TRUE(decodeText(R"({"inner":{"value":"a"},"name":"x","inner":{"value":"b"},"name":"y"})", r));
  // Each copy calls its reader, so a reader that collects gets both values while one that assigns
  // keeps the last, "y".
  EXPECT_EQ(r.inner, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.name, "y");
  // The first copy is wrong and the second good. Reading in order stops at the first, so the later
  // copy cannot make up for it.
  Record bad;
  auto read = decodeText(R"({"name":1,"name":"y"})", bad);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "record member name: expected a string");
}

TEST(JsonMembersTextTest, AnUndeclaredMemberIsNeverDecoded) {
  Record r;
  // 1e400 is beyond the largest double, about 1.8e308. The walk skips it under an unknown name but
  // must fail below, where count asks for it.
  ASSERT_TRUE(decodeText(R"({"huge":1e400,"count":2})", r)) << "a number past a double only fails where it is read";
  EXPECT_EQ(r.count, 2);
  auto read = decodeText(R"({"count":1e400})", r);
  ASSERT_FALSE(read);
  // Only the prefix is compared, which leaves the wording of the number error open.
  EXPECT_TRUE(read.error().message().starts_with("record member count: ")) << read.error().message();
}

TEST(JsonMembersTextTest, OnlyAnObjectIsWalked) {
  Record r;
  // The last two texts start as good objects, but one has text after its end and the other is
  // never closed. A good beginning does not make either of them acceptable.
  for (const char* text : {"[]", "null", "1", R"({"name":"a"} x)", R"({"name":"a")"}) {
    EXPECT_FALSE(decodeText(text, r)) << text;
  }
  // The parsed form needs its own check, since a valid array gets past the parser and has to be
  // refused by the walk.
  auto value = core::parseJSON("[1]");
  ASSERT_TRUE(value);
  auto read = decodeObjectMembers(*value, r.table(), "record member ");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "expected an object");
}

TEST(JsonMembersTextTest, ANestedDecodersErrorKeepsItsIdentity) {
  const core::Error refused("refused");
  // Both readers fail with the same error. With kOwn it must come out as that very error, which
  // callers can still match; without it, the prefix and member name are put before the text.
  const MemberRule table[] = {
      {"own", textMember([&](std::string_view) { return core::Result<void>(core::fail(refused)); }), MemberErrors::kOwn},
      {"labelled", textMember([&](std::string_view) { return core::Result<void>(core::fail(refused)); })},
  };
  auto own = decodeMembers(std::string_view(R"({"own":1})"), table, "p ");
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().is(refused));
  auto labelled = decodeMembers(std::string_view(R"({"labelled":1})"), table, "p ");
  ASSERT_FALSE(labelled);
  EXPECT_EQ(labelled.error().message(), "p labelled: refused");
}

}  // namespace
}  // namespace provider
