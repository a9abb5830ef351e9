/*
 * Checks the stage frame codec in both directions: a four-byte little-endian header length, a JSON
 * header, then the payload. Expected and malformed messages come from a local builder instead of
 * the encoder, so the decoder can be given headers the encoder would not write.
 */
#include "fakes/coordinator/stage_frame.h"

#include <gtest/gtest.h>

namespace {

// Computes only the length prefix and leaves header and payload as given, so the two may disagree.
// A 39-byte header gets the prefix 27 00 00 00 in hex.
std::string message(std::string_view header, std::string_view payload = {}) {
  std::string out;
  auto h = static_cast<uint32_t>(header.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((h >> (8 * i)) & 0xff));
  return out + std::string(header) + std::string(payload);
}

TEST(StageFrame, EncodesLittleEndianLengthAndTruePayloadSize) {
  // The caller's 99 is replaced by the real payload size, 3, and the members keep their order.
  auto bytes = fakes::encodeStageFrame({{"op", "info"}, {"id", "a"}, {"payloadBytes", 99}}, "xyz");
  ASSERT_TRUE(bytes);
  std::string header = R"({"op":"info","id":"a","payloadBytes":3})";
  EXPECT_EQ(*bytes, message(header, "xyz"));
  auto decoded = fakes::decodeStageFrame(*bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header["payloadBytes"], 3);
  EXPECT_EQ(decoded->payload, "xyz");
}

TEST(StageFrame, RefusesEveryMalformedMessage) {
  std::string tooLong(65537, ' ');
  tooLong[0] = '{';
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"three bytes", std::string("\x02\x00\x00", 3)},
      {"header length 1", message("{")},
      {"header length 65537", message(tooLong)},
      {"missing payloadBytes", message("{}")},
      {"payloadBytes quoted", message(R"({"payloadBytes":"0"})")},
      {"payloadBytes fraction", message(R"({"payloadBytes":0.0})", "")},
      {"payloadBytes exponent", message(R"({"payloadBytes":0e0})")},
      {"payloadBytes above 8 MiB", message(R"({"payloadBytes":8388609})")},
      {"header is an array", message(R"([{"payloadBytes":0}])")},
      {"two objects", message(R"({"payloadBytes":0}{})")},
      {"payload shorter than declared", message(R"({"payloadBytes":2})", "x")},
      {"one extra byte", message(R"({"payloadBytes":1})", "xy")},
  };
  for (const auto& c : cases) EXPECT_FALSE(fakes::decodeStageFrame(c.bytes)) << c.name;
}

// The trailing space and line feed count towards the header length. 8388608 bytes is the last size
// accepted; the encoder refuses one more.
TEST(StageFrame, AcceptsWhitespaceAfterTheHeaderAndTheLargestPayloadSize) {
  EXPECT_TRUE(fakes::decodeStageFrame(message("{\"payloadBytes\":0} \n")));
  std::string payload(8388608, 'p');
  EXPECT_TRUE(fakes::decodeStageFrame(message(R"({"payloadBytes":8388608})", payload)));
  EXPECT_FALSE(fakes::encodeStageFrame({{"op", "x"}}, payload + "p"));
}

}  // namespace
