/*
 * Turns a header and a payload into the single byte string that travels as one message, and back.
 * Encoding writes the length prefix, the JSON text and the raw payload in that order. Decoding
 * walks the same layout and checks each length before it slices the message with it, so a returned
 * frame accounts for every byte received.
 */
#include "fakes/coordinator/stage_frame.h"

namespace fakes {

bool isInteger(const nlohmann::ordered_json& value, int64_t min, int64_t max) {
  // nlohmann parses a non-negative integer as unsigned. The test against INT64_MAX comes before
  // the casts, because 2^63 would otherwise turn negative and could pass a range with a negative
  // minimum.
  if (value.is_number_unsigned()) {
    auto v = value.get<uint64_t>();
    return v <= static_cast<uint64_t>(INT64_MAX) && static_cast<int64_t>(v) >= min && static_cast<int64_t>(v) <= max;
  }
  if (value.is_number_integer()) {
    auto v = value.get<int64_t>();
    return v >= min && v <= max;
  }
  return false;
}

core::Result<std::string> encodeStageFrame(nlohmann::ordered_json header, std::string_view payload) {
  if (payload.size() > kMaxStagePayload) return core::fail("stage payload larger than 8 MiB");
  if (!header.is_object()) return core::fail("stage header must be a JSON object");
  // Replaces any value the caller put there. It has to be set before dump(), as the prefix counts
  // the bytes of the finished text.
  header["payloadBytes"] = payload.size();
  std::string text = header.dump();
  if (text.size() < 2 || text.size() > kMaxStageHeader) return core::fail("stage header of " + std::to_string(text.size()) + " bytes");
  std::string out;
  out.reserve(4 + text.size() + payload.size());
  auto h = static_cast<uint32_t>(text.size());
  // Lowest byte first whatever the host's order: a length of 300 (0x12c) goes out as 2c 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((h >> (8 * i)) & 0xff));
  out += text;
  out += payload;
  return out;
}

core::Result<StageFrame> decodeStageFrame(std::string_view message) {
  if (message.size() < 4) return core::fail("stage message of " + std::to_string(message.size()) + " bytes");
  uint32_t h = 0;
  for (int i = 3; i >= 0; --i) h = (h << 8) | static_cast<uint8_t>(message[i]);
  if (h < 2 || h > kMaxStageHeader) return core::fail("stage header length " + std::to_string(h));
  if (message.size() < 4 + uint64_t{h}) return core::fail("stage message shorter than its header");
  StageFrame frame;
  // The last argument turns parse exceptions off; bad text gives a discarded value, which the next
  // line refuses.
  frame.header = nlohmann::ordered_json::parse(message.substr(4, h), nullptr, false);
  if (frame.header.is_discarded() || !frame.header.is_object()) return core::fail("stage header is not one JSON object");
  auto bytes = frame.header.find("payloadBytes");
  if (bytes == frame.header.end() || !isInteger(*bytes, 0, kMaxStagePayload)) {
    return core::fail("stage header without an integer payloadBytes from 0 to 8388608");
  }
  uint64_t p = bytes->get<uint64_t>();
  // Equality, not a minimum: H = 20 with payloadBytes 8 needs exactly 32 bytes, so 31 and 33 both
  // fail.
  if (message.size() != 4 + uint64_t{h} + p) {
    return core::fail("stage message of " + std::to_string(message.size()) + " bytes for a frame of " +
                      std::to_string(4 + uint64_t{h} + p));
  }
  frame.payload = std::string(message.substr(4 + h));
  return frame;
}

}  // namespace fakes
