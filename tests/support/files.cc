/*
 * Reads and writes whole files and makes repeatable content from a seed. patternBytes() and
 * writePatternFile() share one generator, so equal sizes and seeds give the same bytes in memory
 * and on disk.
 */
#include "support/files.h"

#include <cstdint>
#include <fstream>
#include <iterator>

#include "core/sha256.h"

namespace testsupport {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

namespace {

// Fills `out` with the pattern that the generator state `x` continues.
void fillPattern(std::string& out, uint32_t& x) {
  for (auto& c : out) {
    x = x * 1103515245 + 12345;
    // Uses bits 16 to 23, since the lowest bits of such a generator repeat after very few steps.
    c = static_cast<char>(x >> 16);
  }
}

}  // namespace

std::string patternBytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  fillPattern(s, x);
  return s;
}

std::string writePatternFile(const std::filesystem::path& path, int64_t size, unsigned seed) {
  std::string block(1 << 20, '\0');
  uint32_t x = seed;
  core::Sha256 hash;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int64_t left = size; left > 0; left -= static_cast<int64_t>(block.size())) {
    // Only the last block shrinks: 2.5 MiB is written as 1, 1 and 0.5 MiB, with x carried across
    // them.
    if (left < static_cast<int64_t>(block.size())) block.resize(static_cast<std::size_t>(left));
    fillPattern(block, x);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    hash.update(block);
  }
  return hash.hexDigest();
}

}  // namespace testsupport
