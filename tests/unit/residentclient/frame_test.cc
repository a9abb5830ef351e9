#include "residentclient/frame.h"

#include <gtest/gtest.h>

#include "residentclient/errors.h"

namespace residentclient {
namespace {

using namespace std::string_literals;

std::string lengthPrefix(std::size_t h) {
  std::string p(4, '\0');
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((h >> (8 * i)) & 0xFF);
  return p;
}

// A frame on the wire as a peer might send it, with the header text exactly as given.
std::string wire(const std::string& header, const std::string& payload = "") {
  return lengthPrefix(header.size()) + header + payload;
}

// A header of exactly `size` bytes declaring `payloadBytes`.
std::string paddedHeader(std::size_t size, std::size_t payloadBytes = 0) {
  std::string h = "{\"payloadBytes\":" + std::to_string(payloadBytes) + ",\"pad\":\"\"}";
  h.insert(h.size() - 2, size - h.size(), 'x');
  return h;
}

// Counts what readFrame takes from the stream, to show that a bad length stops it at once.
class countingReader : public platform::ByteReader {
 public:
  explicit countingReader(std::string_view bytes) : inner_(bytes) {}
  core::Result<std::size_t> read(std::span<char> buf) override {
    auto r = inner_.read(buf);
    if (r) consumed += *r;
    return r;
  }
  std::size_t consumed = 0;

 private:
  platform::MemoryReader inner_;
};

TEST(ResidentFrame, WireInputs) {
  const std::string eightMiB(kMaxPayloadBytes, 'p');
  struct wireCase {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  const wireCase cases[] = {
      {"header length 1", lengthPrefix(1) + "{", false},
      {"header length 2, {} without payloadBytes", wire("{}"), false},
      {"header of 65,536 bytes", wire(paddedHeader(65536)), true},
      {"header length 65,537", wire(paddedHeader(65537)), false},
      {"payloadBytes 8,388,608", wire("{\"payloadBytes\":8388608}", eightMiB), true},
      {"payloadBytes 8,388,609", wire("{\"payloadBytes\":8388609}", eightMiB + "p"), false},
      {"payloadBytes quoted", wire("{\"payloadBytes\":\"5\"}", "12345"), false},
      {"payloadBytes 5.0", wire("{\"payloadBytes\":5.0}", "12345"), false},
      {"payloadBytes 5e0", wire("{\"payloadBytes\":5e0}", "12345"), false},
      {"payloadBytes negative", wire("{\"payloadBytes\":-1}"), false},
      {"payloadBytes missing", wire("{\"op\":\"info\"}"), false},
      {"header null", wire("null"), false},
      {"header an array", wire("[{\"payloadBytes\":0}]"), false},
      {"two objects", wire("{\"payloadBytes\":0}{\"payloadBytes\":0}"), false},
      {"trailing spaces and newline", wire("{\"payloadBytes\":0}  \n"), true},
      {"leading whitespace", wire("\t {\"payloadBytes\":0}"), true},
      {"trailing garbage byte", wire("{\"payloadBytes\":0}x"), false},
      {"NUL then garbage after the object", wire("{\"payloadBytes\":0}\0{\"x\":1}"s), false},
      {"NUL after the object", wire("{\"payloadBytes\":0}\0"s), false},
      {"NUL before the object", wire("\0{\"payloadBytes\":0}"s), false},
      {"byte order mark", wire("\xEF\xBB\xBF{\"payloadBytes\":0}"), false},
      {"form feed is not JSON whitespace", wire("{\"payloadBytes\":0}\f"), false},
      {"number running into a letter", wire("{\"payloadBytes\":0,\"a\":[1e5e]}"), false},
      {"escaped lone surrogate in a text", wire("{\"payloadBytes\":0,\"text\":\"a\\ud800\"}"), true},
      {"invalid UTF-8 in a text", wire("{\"payloadBytes\":0,\"a\":\"\xff\"}"), false},
      {"a valid frame plus one byte", wire("{\"payloadBytes\":2}", "ab") + "c", false},
      {"payload cut short", wire("{\"payloadBytes\":3}", "ab"), false},
      {"3 bytes", std::string("\x02\x00\x00", 3), false},
      {"empty message", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = decodeFrame(c.bytes);
    EXPECT_EQ(frame.has_value(), c.accepted);
    if (!frame) {
      EXPECT_TRUE(frame.error().is(invalidStageFrame())) << frame.error().message();
    }
  }
}

TEST(ResidentFrame, DecodedPayloadIsTheBytesAfterTheHeader) {
  auto frame = decodeFrame(wire("{\"op\":\"forward\",\"payloadBytes\":4}", "\x01\x02\x03\x04"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Payload.view(), "\x01\x02\x03\x04");
  EXPECT_EQ(text(frame->Header, "op"), "forward");
}

TEST(ResidentFrame, BadHeaderLengthStopsReadingAtOnce) {
  for (std::size_t h : {std::size_t(0), std::size_t(1), std::size_t(65537), std::size_t(0xFFFFFFFF)}) {
    SCOPED_TRACE(h);
    const std::string bytes = lengthPrefix(h) + std::string(70000, ' ');
    countingReader in(bytes);
    auto frame = readFrame(in);
    ASSERT_FALSE(frame);
    EXPECT_TRUE(frame.error().is(invalidStageFrame()));
    EXPECT_EQ(in.consumed, 4u);
  }
}

TEST(ResidentFrame, StreamEndsPassThroughUnchanged) {
  struct endCase {
    const char* name;
    std::string bytes;
    const core::Error* expected;
  };
  const endCase cases[] = {
      {"nothing", "", &platform::endOfStream()},
      {"inside the length", std::string("\x05\x00", 2), &platform::unexpectedEndOfStream()},
      {"inside the header", lengthPrefix(20) + "{\"payload", &platform::unexpectedEndOfStream()},
      {"inside the payload", wire("{\"payloadBytes\":3}", "a"), &platform::unexpectedEndOfStream()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::MemoryReader in(c.bytes);
    auto frame = readFrame(in);
    ASSERT_FALSE(frame);
    EXPECT_TRUE(frame.error().is(*c.expected)) << frame.error().message();
  }
}

TEST(ResidentFrame, ReadsFramesOneAfterAnother) {
  std::string stream = wire("{\"id\":\"a\",\"payloadBytes\":1}", "1") + wire("{\"id\":\"b\",\"payloadBytes\":0}");
  platform::MemoryReader in(stream);
  auto first = readFrame(in);
  auto second = readFrame(in);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(text(first->Header, "id"), "a");
  EXPECT_EQ(first->Payload.view(), "1");
  EXPECT_EQ(text(second->Header, "id"), "b");
  EXPECT_TRUE(readFrame(in).error().is(platform::endOfStream()));
}

TEST(ResidentFrame, EncodingWritesTheTruePayloadLength) {
  Header caller = {{"op", "forward"}, {"payloadBytes", 99}};
  auto bytes = encodeFrame(caller, "abc");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(text(caller, "op"), "forward");
  EXPECT_EQ(integer(caller, "payloadBytes", 0, 1000), 99) << "the caller's header must stay as it was";
  std::string header = "{\"op\":\"forward\",\"payloadBytes\":3}";
  EXPECT_EQ(*bytes, wire(header, "abc"));
}

// A length spelled -0 is a length of zero; writing the frame again spells it plainly, as every length
// is written, while the rest of the header keeps its spelling.
TEST(ResidentFrame, ReEncodingSpellsTheLengthPlainly) {
  auto frame = decodeFrame(wire("{\"id\":\"w\",\"payloadBytes\":-0,\"zero\":-0}"));
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->Payload.view().empty());
  auto again = encodeFrame(frame->Header, frame->Payload);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, wire("{\"id\":\"w\",\"payloadBytes\":0,\"zero\":-0}"));
}

TEST(ResidentFrame, EncodingRefusesWhatCannotBeAFrame) {
  EXPECT_TRUE(encodeFrame({}, std::string(kMaxPayloadBytes, 'x')));
  auto tooLong = encodeFrame({}, std::string(kMaxPayloadBytes + 1, 'x'));
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().is(invalidStageFrame()));

  auto hugeHeader = encodeFrame({{"text", std::string(kMaxHeaderBytes, 'a')}}, "");
  ASSERT_FALSE(hugeHeader);
  EXPECT_TRUE(hugeHeader.error().is(invalidStageFrame()));

  auto badText = encodeFrame({{"text", std::string("\xc3\x28")}}, "");
  ASSERT_FALSE(badText);
  EXPECT_TRUE(badText.error().is(invalidStageFrame()));

  auto badNumber = encodeFrame({{"n", Number{"1."}}}, "");
  ASSERT_FALSE(badNumber);
  EXPECT_TRUE(badNumber.error().is(invalidStageFrame()));
}

TEST(ResidentFrame, DecodeEncodeKeepsEveryValue) {
  const std::string header =
      "{\"big\":12345678901234567890,\"exp\":1e3,\"frac\":-0.50,\"huge\":123456789012345678901234567890,"
      "\"id\":\"a\\\"b\\\\\\n\\u0001é\",\"list\":[1,true,null,{\"x\":[-0,-0.0,0E+1]}],\"payloadBytes\":2,"
      "\"zero\":-0}";
  auto frame = decodeFrame(wire(header, "xy"));
  ASSERT_TRUE(frame);
  EXPECT_FALSE(integer(frame->Header, "big", INT64_MIN, INT64_MAX)) << "20 digits do not fit 64 bits";
  auto again = encodeFrame(frame->Header, frame->Payload);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, wire(header, "xy"));
}

TEST(ResidentFrame, LaterDuplicateKeyWins) {
  auto frame = decodeFrame(wire("{\"payloadBytes\":5,\"a\":1,\"a\":\"two\",\"payloadBytes\":0}"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(text(frame->Header, "a"), "two");
  EXPECT_EQ(integer(frame->Header, "payloadBytes", 0, 0), 0);
}

}  // namespace
}  // namespace residentclient
