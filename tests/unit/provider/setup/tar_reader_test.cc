// The tar reader's bounds on what is not an entry's data, and its stop when the context ends, on
// streams built in memory.
#include "provider/setup/tar_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "support/tar_builder.h"

namespace provider {
namespace {

using testsupport::ZipEntry;

// A tar stream from memory; after `cancelAfter` reads it ends the reader's context.
struct MemorySource {
  explicit MemorySource(std::string b) : bytes(std::move(b)) {}
  std::string bytes;
  std::size_t at = 0;
  std::size_t reads = 0;
  std::optional<std::size_t> cancelAfter;
  core::CancelFunc cancel;

  core::Result<std::size_t> operator()(char* buffer, std::size_t n) {
    if (cancelAfter && ++reads > *cancelAfter) cancel();
    std::size_t step = std::min(n, bytes.size() - at);
    std::memcpy(buffer, bytes.data() + at, step);
    at += step;
    return step;
  }
};

// Reads every entry with its data, then what follows the end; the first error, or none.
std::optional<core::Error> readAll(TarReader& tar) {
  std::string data(65536, '\0');
  for (;;) {
    auto entry = tar.next();
    if (!entry) return entry.error();
    if (!*entry) break;
    for (;;) {
      auto n = tar.read(data.data(), data.size());
      if (!n) return n.error();
      if (*n == 0) break;
    }
  }
  if (auto finished = tar.finish(); !finished) return finished.error();
  return std::nullopt;
}

testsupport::TarEntry paxNamed(std::string path, std::size_t headers) {
  testsupport::TarEntry e = ZipEntry::file("short", "x");
  e.paxPath = std::move(path);
  e.paxHeaders = headers;
  return e;
}

TEST(TarReaderTest, MetadataIsBoundedPerEntryAndPerArchive) {
  // Each record alone is well within the limit; the bounds are on what adds up.
  const std::string sixteenth(kTarMetadataLimit / 16 - 64, 'p');
  const std::string nearlyOneMiB(kTarMetadataLimit - 64, 'q');
  const std::size_t entriesAtArchiveLimit = kTarArchiveMetadataLimit / kTarMetadataLimit;
  struct Case {
    const char* label;
    std::vector<testsupport::TarEntry> entries;
    bool refused;
  };
  std::vector<Case> cases = {
      {"16 records of a sixteenth before one entry", {paxNamed(sixteenth, 16)}, false},
      {"17 records of a sixteenth before one entry", {paxNamed(sixteenth, 17)}, true},
      {"entries each near the limit, the archive within its own",
       std::vector<testsupport::TarEntry>(entriesAtArchiveLimit, paxNamed(nearlyOneMiB, 1)), false},
      {"one entry more than the archive's limit allows",
       std::vector<testsupport::TarEntry>(entriesAtArchiveLimit + 1, paxNamed(nearlyOneMiB, 1)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MemorySource source(testsupport::tarBytes(c.entries));
    TarReader tar(core::Context::background(), std::ref(source), "a.tar");
    auto failure = readAll(tar);
    if (c.refused) {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->message(), "a.tar: extended header too large");
    } else {
      EXPECT_FALSE(failure) << failure->message();
    }
  }
}

// Headers, metadata, data and what follows the end all stop at the next read once the context ends.
TEST(TarReaderTest, StopsAtTheNextReadOnceTheContextEnds) {
  struct Case {
    const char* label;
    std::string bytes;
  };
  const std::string tar = testsupport::tarBytes({ZipEntry::file("a.bin", std::string(4 << 20, 'a'))});
  const Case cases[] = {
      {"in an entry's data", tar},
      {"in a run of metadata records", testsupport::tarBytes({paxNamed(std::string(1000, 'p'), 900)})},
      {"after the end", testsupport::tarBytes({}) + std::string(kTarTrailingLimit - 1024, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [ctx, cancel] = core::withCancel(core::Context::background());
    MemorySource source(c.bytes);
    source.cancelAfter = 3;
    source.cancel = cancel;
    TarReader tar(ctx, std::ref(source), "a.tar");
    auto failure = readAll(tar);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->is(core::canceled())) << failure->message();
    EXPECT_EQ(source.reads, 4u);
  }
}

}  // namespace
}  // namespace provider
