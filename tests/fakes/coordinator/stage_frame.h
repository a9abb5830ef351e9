#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace fakes {

// One stage frame: a 4-byte little-endian header length H (2 to 65,536), a JSON object header of H bytes
// whose "payloadBytes" (an integer, 0 to 8,388,608) gives the length of the raw payload that follows.
// On the stage link one binary WebSocket message holds exactly one frame.
struct StageFrame {
  nlohmann::ordered_json header;
  std::string payload;
};

inline constexpr uint32_t kMaxStageHeader = 65536;
inline constexpr uint64_t kMaxStagePayload = 8388608;

// Encodes a frame; "payloadBytes" is set to the payload's true length.
core::Result<std::string> encodeStageFrame(nlohmann::ordered_json header, std::string_view payload);

// Decodes one whole message as strictly as the provider's own decoder: every deviation (lengths, a header
// that is not exactly one JSON object, a "payloadBytes" that is not an integer in range, leftover bytes) is
// an error naming the fault.
core::Result<StageFrame> decodeStageFrame(std::string_view message);

// Whether a header value is an integer in [min, max] (a JSON number written without fraction or exponent).
bool isInteger(const nlohmann::ordered_json& value, int64_t min, int64_t max);

}  // namespace fakes
