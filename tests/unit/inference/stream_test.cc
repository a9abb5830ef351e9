/*
 * Drives ReadStream with in-memory server-sent event streams and checks the answer, the token
 * count or the exact error text. Small builders wrap payloads as events, and bodyOf turns the text
 * into a reader that returns it piece by piece. The table covers framing, limits and malformed
 * input at several piece sizes. Two further tests cover the progress callback and a context
 * cancelled from inside it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "inference/stream.h"

namespace inference {
namespace {

std::string data(const std::string& payload) { return "data: " + payload + "\n\n"; }
// The text goes into the JSON unescaped, so a case can pass JSON escapes or a raw invalid byte; a
// plain quote would break the event.
std::string content(const std::string& text) {
  return data(R"({"choices":[{"index":0,"delta":{"content":")" + text + R"("}}]})");
}
// The count is a string so that cases can also send null, 2.5 or a negative number.
std::string usage(const std::string& count) { return data(R"({"choices":[],"usage":{"completion_tokens":)" + count + "}}"); }
const std::string kDone = data("[DONE]");

// A body that hands out `text` in pieces of `piece` bytes, then ends or fails.
ByteReader bodyOf(const std::string& text, std::size_t piece, bool failAtEnd = false) {
  // The offset is shared because the reader may be copied as a function object; every copy then
  // goes on from the same position.
  auto offset = std::make_shared<std::size_t>(0);
  return [text, piece, failAtEnd, offset](std::span<char> buf) -> core::Result<std::size_t> {
    // Once the text is used up n is 0, which the reader returns as the end of the body, or
    // replaces with an error when failAtEnd is set. The failure therefore comes only after all the
    // bytes were delivered.
    std::size_t n = std::min({piece, buf.size(), text.size() - *offset});
    if (n == 0 && failAtEnd) return core::fail("connection reset");
    std::memcpy(buf.data(), text.data() + *offset, n);
    *offset += n;
    return n;
  };
}

// A stream of exactly `size` bytes: one answer, padding comment lines, and "[DONE]".
std::string streamOfSize(std::size_t size) {
  std::string head = content("ok");
  // Size must be at least the head plus the closing event, 58 + 14 bytes. For 1,048,576 that
  // leaves 1,048,504 bytes of padding: 17 lines of 60,000 and one of 28,504.
  std::size_t padding = size - head.size() - kDone.size();
  std::string pad;
  while (padding > 0) {
    // Lines stay below the 65,536-byte line limit, so only the total size can make the stream
    // fail. The colon and the line feed take two bytes of each line, hence the 2 subtracted below;
    // a last piece of one byte would not work.
    std::size_t line = std::min<std::size_t>(padding, 60'000);
    pad += ":" + std::string(line - 2, 'x') + "\n";
    padding -= line;
  }
  return head + pad + kDone;
}

// Limits are tested on both sides: 12,000 answer bytes pass and 12,001 fail; a line of 65,536
// bytes without its line feed passes and one more fails; 1,024 tokens pass and 1,025 fail. A count
// out of range has its own error, while a fraction such as 2.5 makes the whole stream invalid.
TEST(ReadStreamTest, StreamsGiveAnswerOrError) {
  struct Case {
    const char* name;
    std::string stream;
    std::string answer;  // empty when an error is expected
    // Stays empty when no count arrived or the count was null; a reported 0 is a value and
    // replaces an earlier 3.
    std::optional<int64_t> tokens;
    std::string error;
    bool failAtEnd = false;
  } cases[] = {
      {"chunks joined", content("Hel") + content("lo") + usage("2") + kDone, "Hello", 2, ""},
      {"crlf, names, comments and ids ignored",
       "event: message\r\nid: 7\r\n: keep-alive\r\ndata: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"}}]}\r\n\r\n"
       "data: [DONE]\r\n\r\n",
       "Hi", std::nullopt, ""},
      {"only lines that begin with data: belong to the event",
       "data: {\"choices\":\ndata: [{\"index\":0,\n data:\"delta\":{\"content\":\"Hi\"}}]}\n\n" + kDone, "", std::nullopt,
       "invalid inference stream"},
      {"split event", "data: {\"choices\":\ndata: [{\"index\":0,\ndata:\"delta\":{\"content\":\"Hi\"}}]}\n\n" + kDone, "Hi",
       std::nullopt, ""},
      {"data lines are joined with line feeds", content("a") + "data: [DO\ndata: NE]\n\n" + kDone, "", std::nullopt,
       "invalid inference stream"},
      {"other choices and null content add nothing",
       data(R"({"choices":[{"index":1,"delta":{"content":"X"}},{"index":0,"delta":{"content":"A"}}]})") +
           data(R"({"choices":[{"index":0,"delta":{"content":null}},{"index":0,"delta":{}},null]})") +
           data(R"({"choices":[{"delta":{"content":"B"}}],"error":null,"extra":[1]})") + kDone,
       "AB", std::nullopt, ""},
      {"done at the very end without a blank line", content("a") + "data: [DONE]", "a", std::nullopt, ""},
      {"input after done is not read", content("a") + kDone + "data: {oops\n\n", "a", std::nullopt, ""},
      {"missing done", content("complete answer") + usage("3"), "", std::nullopt,
       "inference stream ended before completion"},
      {"empty stream", "", "", std::nullopt, "inference stream ended before completion"},
      {"empty answer", kDone, "", std::nullopt, "empty inference answer"},
      {"white-space answer", content(" \\n\\t") + kDone, "", std::nullopt, "empty inference answer"},
      {"answer at its limit", content(std::string(6'000, 'a')) + content(std::string(6'000, 'b')) + kDone,
       std::string(6'000, 'a') + std::string(6'000, 'b'), std::nullopt, ""},
      {"answer too long", content(std::string(6'000, 'a')) + content(std::string(6'001, 'b')) + kDone, "", std::nullopt,
       "inference answer too long"},
      {"line at its limit", ":" + std::string(65'535, 'x') + "\n" + content("a") + kDone, "a", std::nullopt, ""},
      {"oversized line", ":" + std::string(65'536, 'x') + "\n" + content("a") + kDone, "", std::nullopt,
       "invalid or oversized inference stream"},
      {"stream at its limit", streamOfSize(1'048'576), "ok", std::nullopt, ""},
      {"stream too large", streamOfSize(1'048'577), "", std::nullopt, "inference stream too large"},
      {"read error", content("a"), "", std::nullopt, "invalid or oversized inference stream", true},
      {"invalid UTF-8", content("\xff") + kDone, "", std::nullopt, "invalid inference stream"},
      {"not JSON", data("{oops") + kDone, "", std::nullopt, "invalid inference stream"},
      {"not an object", data("[1]") + kDone, "", std::nullopt, "invalid inference stream"},
      {"wrong member type", data(R"({"choices":[{"index":"0","delta":{"content":"a"}}]})") + kDone, "", std::nullopt,
       "invalid inference stream"},
      {"error member", content("a") + data(R"({"error":{"message":"out of memory"}})") + kDone, "", std::nullopt,
       "invalid inference stream"},
      {"token counts, latest wins", content("a") + usage("3") + usage("0") + kDone, "a", 0, ""},
      {"null token count", content("a") + usage("null") + kDone, "a", std::nullopt, ""},
      {"token count at its limit", content("a") + usage("1024") + kDone, "a", 1024, ""},
      {"token count too large", content("a") + usage("1025") + kDone, "", std::nullopt, "invalid inference token count"},
      {"negative token count", content("a") + usage("-1") + kDone, "", std::nullopt, "invalid inference token count"},
      {"fractional token count", content("a") + usage("2.5") + kDone, "", std::nullopt, "invalid inference stream"},
  };
  for (const auto& c : cases) {
    // Pieces of one byte, of a few bytes and whole: where a read ends must not matter.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 21}) {
      // One-byte pieces would take over a million reads for the two streams at the total size
      // limit, so those run with the larger pieces only.
      if (piece == 1 && c.stream.size() > 200'000) continue;
      // The empty callback shows that progress is optional.
      auto got = ReadStream(core::Context::background(), bodyOf(c.stream, piece, c.failAtEnd), {});
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      if (c.error.empty()) {
        // A fatal assertion is needed here, since the lines after it read the result's value.
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->answer, c.answer);
        EXPECT_EQ(got->completionTokens, c.tokens);
      } else {
        ASSERT_FALSE(got.has_value()) << got->answer;
        EXPECT_EQ(got.error().message(), c.error);
      }
    }
  }
}

// Four calls are expected from five content deltas: the empty one and the usage event cause none,
// while the two deltas that share one event cause a call each.
TEST(ReadStreamTest, ProgressReceivesTheWholeAnswerSoFar) {
  std::string stream = content("Hel") + content("") + content("lo") + usage("2") +
                       data(R"({"choices":[{"index":0,"delta":{"content":" you"}},{"index":0,"delta":{"content":"!"}}]})") +
                       kDone;
  std::vector<std::string> seen;
  auto got = ReadStream(core::Context::background(), bodyOf(stream, 5), [&](const std::string& answer) {
    seen.push_back(answer);
  });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"Hel", "Hello", "Hello you", "Hello you!"}));
}

TEST(ReadStreamTest, EndedContextEndsTheReadWithItsError) {
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  int calls = 0;
  std::string stream = content("a") + content("b") + kDone;
  // The body offers the whole stream in a single piece, so the second event can already be at hand
  // when the first callback cancels. One call in total shows that the context is checked again
  // before more text is reported, and the partial answer "a" gives way to the cancellation error.
  auto got = ReadStream(ctx, bodyOf(stream, stream.size()), [&, cancel = cancel](const std::string&) {
    ++calls;
    cancel();
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(core::canceled()));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace inference
