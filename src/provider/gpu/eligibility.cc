/*
 * Decides which listed GPU may contribute, going by the memory figures in its description text.
 * readMemory extracts the figures, MemoryReading::valid checks them, and contributionDevice
 * returns the first device in listing order that passes.
 */
#include "provider/gpu/eligibility.h"

#include <charconv>

#include "provider/gpu/patterns.h"

namespace provider {

namespace {

constexpr int64_t kMinimumTotalMiB = 4096;
constexpr int64_t kIndividualFreeMiB = 3072;
constexpr const char* kNoDevice =
    "No matching compatible Vulkan GPU. Automatic AI contribution requires at least 4 GiB VRAM and a valid "
    "free-memory reading. Check your driver or select another GPU in Advanced options.";

bool parseMiB(const std::string& digits, int64_t& out) {
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // The whole string must be consumed and the number must fit 64 bits.
  return ec == std::errc() && end == digits.data() + digits.size();
}

// A reading whose numbers do not fit 64 bits cannot be a real one.
constexpr MemoryReading kUnreadable{0, -1};

}  // namespace

// 4096 total with 0 free is valid; 8192 total with 9000 free is not.
bool MemoryReading::valid() const { return totalMiB >= kMinimumTotalMiB && freeMiB >= 0 && totalMiB >= freeMiB; }

std::optional<MemoryReading> readMemory(const std::string& name) {
  std::string total, free;
  if (!RE2::PartialMatch(name, patterns().memoryReading, &total, &free)) return std::nullopt;
  MemoryReading r;
  if (!parseMiB(total, r.totalMiB) || !parseMiB(free, r.freeMiB)) return kUnreadable;
  return r;
}

core::Result<Device> contributionDevice(const std::vector<Device>& devices, const std::string& requested, bool relaxed) {
  for (const auto& d : devices) {
    if (!requested.empty() && d.ID != requested) continue;
    if (!RE2::FullMatch(d.ID, patterns().deviceID)) continue;
    auto reading = readMemory(d.Name);
    if (!reading || !reading->valid()) continue;
    // With no device requested, and readings of 8192/2000 MiB and 8192/6000 MiB total/free, the
    // strict choice is the second device and the relaxed one the first.
    if (!relaxed && reading->freeMiB < kIndividualFreeMiB) continue;
    return d;
  }
  return core::fail(kNoDevice);
}

}  // namespace provider
