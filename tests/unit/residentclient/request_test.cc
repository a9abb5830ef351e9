/*
 * Exercises validRequest, which decides from a request header, its payload and the stage's own
 * description whether the request may run. Table rows give the header members as JSON, and check
 * decodes a row, passes it on with the shared description and compares the verdict. The start in
 * the description selects the form of a forward request: tokens in the header when it is 0, rows
 * of floats in the payload otherwise. The last test turns this round and varies the description
 * under a fixed request.
 */
#include "residentclient/request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "residentclient/frame.h"

namespace residentclient {
namespace {

// The description of a stage as its runtime reports it; only four fields matter here.
Header stageInfo(int64_t start, int64_t context = 512, int64_t width = 4, int64_t vocab = 100) {
  // The defaults are small so that the limits are easy to reach: with a vocabulary of 100 the
  // largest token is 99, and with width 4 a row takes 16 bytes.
  return {{"start", start}, {"context", context}, {"width", width}, {"vocab", vocab}};
}

// The first argument counts floats, not rows: at width 4, rows(8) is two rows or 32 bytes.
std::string rows(std::size_t floats, float fill = 0.25f) {
  std::string out(floats * 4, '\0');
  for (std::size_t i = 0; i < floats; ++i) std::memcpy(out.data() + i * 4, &fill, 4);
  return out;
}

// Requests arrive decoded, with numbers as text, so the cases are written as JSON.
Header request(const std::string& members) {
  // payloadBytes is 0 in every request built here, even where a payload is passed. The accepted
  // two-row case therefore shows that the length is judged by the payload argument, not by this
  // member.
  auto h = parseHeader("{\"payloadBytes\":0," + members + "}");
  EXPECT_TRUE(h) << members;
  return h.value_or(Header{});
}

// members is the inside of a JSON object without its braces; request adds those.
struct requestCase {
  const char* name;
  std::string members;
  std::string payload;
  bool valid;
};

// The description is shared by the whole table, so rows that need another stage start belong in a
// separate call.
void check(const std::vector<requestCase>& cases, const Header& info) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validRequest(request(c.members), c.payload, info), c.valid);
  }
}

TEST(ResidentValidRequest, IdsKeysAndSimpleOperations) {
  // The longest id allowed; the row that adds one more character must fail.
  const std::string id64(64, 'a');
  // An operation accepts its own set of members and nothing more, so an extra key is refused just
  // like a missing one, even a key that another operation uses. Ids and session names allow
  // letters, digits, hyphen and underscore; a dot or a space is refused. The text limit for
  // tokenize is inclusive at 16,384 bytes.
  check(
      {
          {"info", R"("id":"r1","op":"info")", "", true},
          {"info with a payload", R"("id":"r1","op":"info")", "x", false},
          {"info with an extra key", R"("id":"r1","op":"info","stage":0)", "", false},
          {"no op", R"("id":"r1")", "", false},
          {"op not text", R"("id":"r1","op":1)", "", false},
          {"unknown op", R"("id":"r1","op":"hello")", "", false},
          {"no id", R"("op":"info")", "", false},
          {"id of 64 characters", R"("id":")" + id64 + R"(","op":"info")", "", true},
          {"id of 65 characters", R"("id":")" + id64 + R"(a","op":"info")", "", false},
          {"id with a dot", R"("id":"r.1","op":"info")", "", false},
          {"id with - and _", R"("id":"A-z_9","op":"info")", "", true},
          {"id a number", R"("id":1,"op":"info")", "", false},
          {"open", R"("id":"r","op":"open","session":"s-1")", "", true},
          {"open without session", R"("id":"r","op":"open")", "", false},
          {"open with a bad session", R"("id":"r","op":"open","session":"a b")", "", false},
          {"open with a payload", R"("id":"r","op":"open","session":"s")", "x", false},
          {"close", R"("id":"r","op":"close","session":"s")", "", true},
          {"close with text", R"("id":"r","op":"close","session":"s","text":"x")", "", false},
          {"tokenize", R"("id":"r","op":"tokenize","text":"Hello.")", "", true},
          {"tokenize empty text", R"("id":"r","op":"tokenize","text":"")", "", true},
          {"tokenize 16,384 bytes", R"("id":"r","op":"tokenize","text":")" + std::string(16384, 'x') + "\"", "", true},
          {"tokenize 16,385 bytes", R"("id":"r","op":"tokenize","text":")" + std::string(16385, 'x') + "\"", "", false},
          {"tokenize without text", R"("id":"r","op":"tokenize")", "", false},
          {"tokenize with session", R"("id":"r","op":"tokenize","text":"a","session":"s")", "", false},
      },
      stageInfo(0));
}

TEST(ResidentValidRequest, ForwardOnTheFirstStage) {
  // With a context of 512, position 510 plus two tokens ends at exactly 512 and passes, while 511
  // plus two gives 513 and fails. A step holds 1 to 128 tokens, and tokens run from 0 to vocab -
  // 1. Position and tokens must be integers by their spelling, so 1.0 and a quoted 0 are refused.
  check(
      {
          {"one token", R"("id":"r","op":"forward","session":"s","position":0,"tokens":[5])", "", true},
          {"128 tokens", R"("id":"r","op":"forward","session":"s","position":0,"tokens":[)" +
                             [] { std::string t; for (int i = 0; i < 128; ++i) t += (i ? ",1" : "1"); return t; }() + "]",
           "", true},
          {"129 tokens", R"("id":"r","op":"forward","session":"s","position":0,"tokens":[)" +
                             [] { std::string t; for (int i = 0; i < 129; ++i) t += (i ? ",1" : "1"); return t; }() + "]",
           "", false},
          {"no tokens", R"("id":"r","op":"forward","session":"s","position":0,"tokens":[])", "", false},
          {"tokens not an array", R"("id":"r","op":"forward","session":"s","position":0,"tokens":5)", "", false},
          {"token at vocab - 1", R"("id":"r","op":"forward","session":"s","position":0,"tokens":[99])", "", true},
          {"token equal to vocab", R"("id":"r","op":"forward","session":"s","position":0,"tokens":[100])", "", false},
          {"negative token", R"("id":"r","op":"forward","session":"s","position":0,"tokens":[-1])", "", false},
          {"token 1.0", R"("id":"r","op":"forward","session":"s","position":0,"tokens":[1.0])", "", false},
          {"with a payload", R"("id":"r","op":"forward","session":"s","position":0,"tokens":[1])", "abcd", false},
          {"with count", R"("id":"r","op":"forward","session":"s","position":0,"tokens":[1],"count":1)", "", false},
          {"position + tokens = context", R"("id":"r","op":"forward","session":"s","position":510,"tokens":[1,2])", "", true},
          {"one more", R"("id":"r","op":"forward","session":"s","position":511,"tokens":[1,2])", "", false},
          {"position beyond context", R"("id":"r","op":"forward","session":"s","position":513,"tokens":[1])", "", false},
          {"negative position", R"("id":"r","op":"forward","session":"s","position":-1,"tokens":[1])", "", false},
          {"position quoted", R"("id":"r","op":"forward","session":"s","position":"0","tokens":[1])", "", false},
          {"no position", R"("id":"r","op":"forward","session":"s","tokens":[1])", "", false},
          {"no session", R"("id":"r","op":"forward","position":0,"tokens":[1])", "", false},
      },
      stageInfo(0));
}

TEST(ResidentValidRequest, ForwardOnALaterStage) {
  // One bad float among good ones is enough to refuse the payload, so both special values are
  // planted in an otherwise valid block.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::string oneNaN = rows(8);
  // Byte 20 is float number 5, in the second row, so a check that stopped after the first row
  // would miss it.
  std::memcpy(oneNaN.data() + 20, &nan, 4);
  std::string oneInf = rows(8);
  // Byte 4 is the second float of the first row.
  std::memcpy(oneInf.data() + 4, &inf, 4);
  // Two rows of width 4 need 2 * 4 * 4 = 32 bytes; 28 and 33 are both refused. For count 129 the
  // payload has the matching size, so the limit of 128 is what fails. Tokens are refused here with
  // or without a count, because this stage starts at layer 48.
  check(
      {
          {"two rows", R"("id":"r","op":"forward","session":"s","position":0,"count":2)", rows(8), true},
          {"payload one float short", R"("id":"r","op":"forward","session":"s","position":0,"count":2)", rows(7), false},
          {"payload one byte long", R"("id":"r","op":"forward","session":"s","position":0,"count":2)", rows(8) + "x", false},
          {"a NaN", R"("id":"r","op":"forward","session":"s","position":0,"count":2)", oneNaN, false},
          {"an infinity", R"("id":"r","op":"forward","session":"s","position":0,"count":2)", oneInf, false},
          {"count 0", R"("id":"r","op":"forward","session":"s","position":0,"count":0)", "", false},
          {"count 129", R"("id":"r","op":"forward","session":"s","position":0,"count":129)", rows(129 * 4), false},
          {"no count", R"("id":"r","op":"forward","session":"s","position":0)", "", false},
          {"tokens instead of count", R"("id":"r","op":"forward","session":"s","position":0,"tokens":[1])", "", false},
          {"tokens beside count", R"("id":"r","op":"forward","session":"s","position":0,"count":1,"tokens":[1])",
           rows(4), false},
          {"position + count = context", R"("id":"r","op":"forward","session":"s","position":510,"count":2)", rows(8), true},
          {"one more", R"("id":"r","op":"forward","session":"s","position":511,"count":2)", rows(8), false},
      },
      stageInfo(48));
}

TEST(ResidentValidRequest, StageLimitsComeFromTheInfoUnderTheIntegerRule) {
  // The same request is used throughout, so the verdicts differ through the description alone.
  Header req = request(R"("id":"r","op":"forward","session":"s","position":0,"tokens":[1])");
  // 128 is the smallest context that still counts.
  EXPECT_TRUE(validRequest(req, "", stageInfo(0, 128)));
  // A context outside 128..2048 counts as 0, so no step fits.
  EXPECT_FALSE(validRequest(req, "", stageInfo(0, 127)));
  // The upper side behaves the same: 4096 is not cut down to 2048 but counts as 0, so even one
  // token at position 0 is too many.
  EXPECT_FALSE(validRequest(req, "", stageInfo(0, 4096)));
  // A start that fails the rule counts as 0: the stage takes tokens.
  EXPECT_TRUE(validRequest(req, "", {{"start", "48"}, {"context", 512}, {"vocab", 100}}));
  // A vocabulary that fails the rule leaves no valid token.
  EXPECT_FALSE(validRequest(req, "", stageInfo(0, 512, 4, 0)));
}

}  // namespace
}  // namespace residentclient
