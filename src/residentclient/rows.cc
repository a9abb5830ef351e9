/*
 * Scans a payload four bytes at a time, building each number from its bytes so the host's byte
 * order does not matter; an empty payload passes.
 */
#include "residentclient/rows.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace residentclient {

bool finiteRows(std::string_view payload) {
  for (std::size_t i = 0; i + 4 <= payload.size(); i += 4) {
    auto byte = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(payload[i + k])); };
    uint32_t bits = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    if (!std::isfinite(std::bit_cast<float>(bits))) return false;
  }
  return true;
}

}  // namespace residentclient
