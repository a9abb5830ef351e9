#include "core/background_sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sha256.h"
#include "support/files.h"

namespace {

constexpr std::size_t kBlock = core::BackgroundSha256::kBlockSize;
constexpr std::size_t kRing = core::BackgroundSha256::kBlocks * kBlock;

// Feeds `data` in pieces of the given sizes (cycling), as a receiver hands over what arrived.
std::string digestInPieces(const std::string& data, const std::vector<std::size_t>& pieces) {
  core::BackgroundSha256 hash;
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    std::size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
    hash.update(std::string_view(data).substr(at, n));
    at += n;
  }
  return hash.hexDigest();
}

TEST(BackgroundSha256, MatchesTheDirectHashWhateverTheLengthAndPieces) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> pieces;
  } cases[] = {
      {0, {1}},
      {1, {1}},
      {kBlock - 1, {kBlock}},
      {kBlock, {kBlock}},
      {kBlock + 1, {7, 65536}},
      // More than the ring holds: the caller must wait for blocks to come back, in order.
      {3 * kRing + 12345, {262144, 1, kBlock + 3, 4096}},
  };
  for (const auto& c : cases) {
    std::string data = testsupport::patternBytes(c.length);
    EXPECT_EQ(digestInPieces(data, c.pieces), core::sha256Hex(data)) << "length " << c.length;
  }
}

TEST(BackgroundSha256, ResetStartsOverAndTheHashIsReusable) {
  std::string discarded = testsupport::patternBytes(kRing + 17), kept = testsupport::patternBytes(2 * kBlock + 5);
  core::BackgroundSha256 hash;
  hash.update(discarded);
  hash.reset();
  hash.update(kept);
  EXPECT_EQ(hash.hexDigest(), core::sha256Hex(kept));
  hash.reset();
  hash.update("abc");
  EXPECT_EQ(hash.hexDigest(), core::sha256Hex("abc"));
}

}  // namespace
