/*
 * Tests the on-disk tensor cache through its public calls, with real files in a temporary
 * directory and a simulated volume for free space. The fixture can place tensors of a chosen age
 * before a cache is opened, so eviction at opening and during a store can be predicted file by
 * file. Tests then compare the directory listing with the counters in snapshot. Opening takes
 * exclusive hold of the directory, so a test that opens it again has to close the first cache.
 */
#include "weightcache/cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/hex.h"
#include "core/sha256.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_tensors.h"

namespace weightcache {
namespace {

using testsupport::readFile;
using testsupport::writeFile;

namespace fs = std::filesystem;
using testsupport::testEntry;
using testsupport::testTensor;

constexpr uint64_t GiB = uint64_t{1} << 30;

// A volume of `capacity` bytes on which only the cache's tensor files take space.
FreeSpaceReader volume(uint64_t capacity) {
  // The directory is measured again on each call, so an evicted file shows up as free space at
  // once. The capacity is captured by value because the reader outlives this function.
  return [capacity](const fs::path& dir) -> core::Result<uint64_t> {
    uint64_t used = 0;
    for (const auto& f : fs::directory_iterator(dir)) {
      // Files whose names are not 64 hex digits, such as the lock, take no space in this model;
      // that keeps the sums in the tests exact multiples of a tensor.
      if (core::isHex64(f.path().filename().string())) used += f.file_size();
    }
    // The difference is unsigned, so an overfull volume must be answered with 0 before it could
    // wrap to a huge number.
    return used >= capacity ? 0 : capacity - used;
  };
}

// 2^50 bytes is far above the 2 GiB reserve, so tests using it see the size limit alone.
FreeSpaceReader plentyOfSpace() { return volume(uint64_t{1} << 50); }

// Shared ground for the cache tests. place and open both work on dir, and an entry's index in
// entries identifies it in place, cached and the tests.
class CacheTest : public ::testing::Test {
 protected:
  // Three catalog tensors of 64 KiB, written straight into the directory with ascending ages.
  void SetUp() override {
    // The entries have equal sizes, so limits and volumes can be written as multiples of one
    // entry.
    for (const char* name : {"a", "b", "c", "d"}) entries.push_back(testEntry(name, 64 * 1024));
    models = {testsupport::testModel(entries)};
  }

  // Goes through the shared directory and catalog, so calling it twice in a test reopens the same
  // cache.
  core::Result<std::unique_ptr<Cache>> open(int64_t limit, FreeSpaceReader freeSpace = plentyOfSpace()) {
    return Cache::open(dir, limit, models, std::move(freeSpace));
  }

  // Puts entry i's tensor in place as if stored `age` seconds ago.
  void place(std::size_t i, int age) {
    // The directory may not exist yet, since place normally runs before the cache is opened.
    fs::create_directories(dir);
    auto p = dir / entries[i].SHA256;
    writeFile(p, testTensor(entries[i].Name, entries[i].Size));
    // The age is set after the write, because writing the file would reset its modification time
    // to now.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  }

  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& f : fs::directory_iterator(dir)) out.insert(f.path().filename().string());
    return out;
  }
  bool cached(std::size_t i) const { return fs::exists(dir / entries[i].SHA256); }

  testsupport::TempDir tmp;
  // Initialised from tmp, so it has to be declared after it. The two nested levels do not exist at
  // first, which lets a test see whether the cache created them.
  fs::path dir = tmp.path() / "data" / "weight-cache";
  std::vector<Entry> entries;
  std::vector<Model> models;
};

TEST_F(CacheTest, LimitZeroMeansNoCacheAndNothingOnDisk) {
  auto cache = open(0);
  ASSERT_TRUE(cache);
  // Being switched off is not an error: the result succeeds and holds a null pointer. Callers
  // therefore use the free functions snapshot and closeCache, which accept null.
  EXPECT_EQ(*cache, nullptr);
  // The parent folder is checked, so even a created and abandoned directory level would be
  // noticed.
  EXPECT_FALSE(fs::exists(tmp.path() / "data"));
  Stats zero = snapshot(cache->get());
  EXPECT_FALSE(zero.Enabled);
  EXPECT_EQ(zero.LimitBytes, 0);
  EXPECT_EQ(zero.StoredBytes, 0);
  EXPECT_EQ(zero.Hits + zero.Misses + zero.AvoidedBytes + zero.WrittenBytes + zero.WriteFailures, 0u);
  EXPECT_TRUE(closeCache(nullptr));
}

TEST_F(CacheTest, LimitMustLieBetweenZeroAnd1024GiB) {
  // 2^40 bytes is 1024 GiB, the inclusive upper end. A limit of 1 byte is too small for a tensor
  // but still turns the cache on.
  for (int64_t limit : {int64_t{1} << 40, int64_t{1}}) {
    auto cache = open(limit);
    ASSERT_TRUE(cache) << cache.error().message();
    EXPECT_EQ((*cache)->snapshot().LimitBytes, limit);
    EXPECT_TRUE((*cache)->snapshot().Enabled);
  }
  // One byte above the top, one below zero, and the most negative value, which has no positive
  // counterpart.
  for (int64_t limit : {(int64_t{1} << 40) + 1, int64_t{-1}, INT64_MIN}) {
    auto cache = open(limit);
    ASSERT_FALSE(cache);
    EXPECT_TRUE(cache.error().is(invalidCacheLimit()));
    EXPECT_EQ(cache.error().message(), "cache limit must be 0–1024 GiB");
  }
}

TEST_F(CacheTest, DirectoryIsCreatedPrivateAndMustBeARealDirectory) {
  auto cache = open(GiB);
  ASSERT_TRUE(cache);
  EXPECT_TRUE(fs::is_directory(dir));
  if (testsupport::kFileModes) {
    // The mask removes bits outside the permission set before comparing. Directory and lock file
    // are open to the owner alone.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir / "cache.lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // Closed first, so that the refusal below can only be due to the link and not to the directory
  // being in use.
  ASSERT_TRUE((*cache)->close());
  if (!testsupport::kSymbolicLinks) return;

  auto link = tmp.path() / "link";
  fs::create_directory_symlink(dir, link);
  auto viaLink = Cache::open(link, GiB, models, plentyOfSpace());
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().message(), "cache must be a real directory");
}

TEST_F(CacheTest, SecondOpenOfTheSameDirectoryIsRefusedUntilTheFirstCloses) {
  auto first = open(GiB);
  ASSERT_TRUE(first);
  auto second = open(GiB);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "cache is unavailable or in use by another provider");
  // Closing gives the directory up; the next open succeeds though the first object still exists.
  ASSERT_TRUE((*first)->close());
  auto third = open(GiB);
  EXPECT_TRUE(third) << third.error().message();
}

TEST_F(CacheTest, OpenRemovesLeftoverTemporaryFilesAndKeepsForeignOnes) {
  place(0, 10);
  // This directory resembles a leftover but its name ends in .tmp.d, so it must survive the
  // cleaning.
  fs::create_directories(dir / "public-0123456789abcdef0123456789abcdef.tmp.d");
  writeFile(dir / "public-0123456789abcdef0123456789abcdef.tmp", "half a tensor");
  writeFile(dir / "public-x.tmp", "another");
  writeFile(dir / "notes.txt", std::string(5000, 'n'));
  writeFile(dir / (std::string(64, 'A')), "upper-case name, not a cache file");
  auto cache = open(GiB);
  ASSERT_TRUE(cache);
  // Both .tmp files are gone. The text file and the upper-case name stay, and neither adds to
  // StoredBytes, which counts the one real tensor.
  EXPECT_EQ(names(), (std::set<std::string>{"cache.lock", "notes.txt", std::string(64, 'A'), entries[0].SHA256,
                                            "public-0123456789abcdef0123456789abcdef.tmp.d"}));
  EXPECT_EQ((*cache)->snapshot().StoredBytes, entries[0].Size);
}

TEST_F(CacheTest, LookupReturnsVerifiedDataAndCountsOnlyMisses) {
  place(0, 10);
  auto cache = open(GiB);
  ASSERT_TRUE(cache);
  auto data = (*cache)->lookup(entries[0]);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, testTensor(entries[0].Name, entries[0].Size));
  // This entry was placed nowhere, so the lookup is the one miss counted below.
  EXPECT_FALSE((*cache)->lookup(entries[1]));
  (*cache)->hit(data->size());
  Stats s = (*cache)->snapshot();
  EXPECT_EQ(s.Misses, 1u);
  // The hit comes from the separate hit call, which also adds the size to AvoidedBytes; a
  // successful lookup by itself counts nothing.
  EXPECT_EQ(s.Hits, 1u);
  EXPECT_EQ(s.AvoidedBytes, data->size());
}

TEST_F(CacheTest, WrongContentIsDeletedAndWrongSizeIsKept) {
  place(0, 10);
  place(1, 10);
  // Same size, other bytes.
  auto corrupt = testTensor(entries[0].Name, entries[0].Size);
  // One flipped bit leaves the size right, so only the content check can notice it.
  corrupt[100] ^= 1;
  writeFile(dir / entries[0].SHA256, corrupt);
  writeFile(dir / entries[1].SHA256, testTensor(entries[1].Name, entries[1].Size) + "x");
  auto cache = open(GiB);
  ASSERT_TRUE(cache);

  EXPECT_FALSE((*cache)->lookup(entries[0]));
  EXPECT_FALSE(cached(0));
  EXPECT_FALSE((*cache)->lookup(entries[1]));
  // A file of the wrong size is a miss but is left in place, unlike the corrupt one. Both lookups
  // count as misses.
  EXPECT_TRUE(cached(1));
  EXPECT_EQ((*cache)->snapshot().Misses, 2u);

  // The next store of the entry replaces the file of the wrong size.
  (*cache)->store(entries[1], testTensor(entries[1].Name, entries[1].Size));
  EXPECT_EQ(readFile(dir / entries[1].SHA256), testTensor(entries[1].Name, entries[1].Size));
  EXPECT_TRUE((*cache)->lookup(entries[1]));
}

TEST_F(CacheTest, StoreWritesThroughATemporaryFileAndCounts) {
  auto cache = open(GiB);
  ASSERT_TRUE(cache);
  auto data = testTensor(entries[2].Name, entries[2].Size);
  (*cache)->store(entries[2], data);
  // No temporary file remains beside the finished tensor.
  EXPECT_EQ(names(), (std::set<std::string>{"cache.lock", entries[2].SHA256}));
  EXPECT_EQ(readFile(dir / entries[2].SHA256), data);
  if (testsupport::kFileModes) {
    EXPECT_EQ(fs::status(dir / entries[2].SHA256).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  Stats s = (*cache)->snapshot();
  EXPECT_EQ(s.WrittenBytes, data.size());
  // WrittenBytes counts this session's writes and StoredBytes what lies on disk; they agree here
  // because the cache began empty.
  EXPECT_EQ(s.StoredBytes, entries[2].Size);
  EXPECT_EQ(s.WriteFailures, 0u);
  EXPECT_EQ((*cache)->lookup(entries[2]), data);
}

TEST_F(CacheTest, MismatchingStoreChangesNothing) {
  place(0, 10);
  auto cache = open(GiB);
  ASSERT_TRUE(cache);
  auto before = (*cache)->snapshot();
  auto data = testTensor(entries[1].Name, entries[1].Size);
  auto altered = data;
  // Three ways to be wrong follow: one bit changed, one byte missing, and another entry's data of
  // the right size.
  altered[0] ^= 1;
  (*cache)->store(entries[1], altered);
  (*cache)->store(entries[1], data.substr(1));
  (*cache)->store(entries[1], testTensor(entries[2].Name, entries[2].Size));
  EXPECT_EQ(names(), (std::set<std::string>{"cache.lock", entries[0].SHA256}));
  auto after = (*cache)->snapshot();
  EXPECT_EQ(after.StoredBytes, before.StoredBytes);
  EXPECT_EQ(after.WrittenBytes, 0u);
  // Refused data is not a write failure. That counter is for stores that were valid but could not
  // be carried out.
  EXPECT_EQ(after.WriteFailures, 0u);
  EXPECT_EQ(after.Misses, 0u);
}

TEST_F(CacheTest, OpenEvictsOldestFirstUntilTheLimitHolds) {
  place(0, 30);
  place(1, 20);
  place(2, 10);
  // Three tensors take 192 KiB and the limit is 128 KiB, so removing the one aged 30 seconds is
  // enough and the other two must stay.
  auto cache = open(2 * entries[0].Size);
  ASSERT_TRUE(cache);
  EXPECT_FALSE(cached(0));
  EXPECT_TRUE(cached(1));
  EXPECT_TRUE(cached(2));
  EXPECT_EQ((*cache)->snapshot().StoredBytes, 2 * entries[0].Size);
}

TEST_F(CacheTest, OpenEvictsOldestFirstUntilTwoGiBAreFree) {
  place(0, 30);
  place(1, 20);
  place(2, 10);
  // Room for exactly one tensor beside the 2 GiB reserve.
  auto cache = open(GiB, volume(2 * GiB + entries[0].Size));
  ASSERT_TRUE(cache);
  EXPECT_FALSE(cached(0));
  EXPECT_FALSE(cached(1));
  EXPECT_TRUE(cached(2));
  EXPECT_EQ((*cache)->snapshot().StoredBytes, entries[2].Size);

  // A nearly full volume empties the cache and opening still succeeds.
  ASSERT_TRUE((*cache)->close());
  // A 1 GiB volume cannot reach the 2 GiB reserve even when empty, so eviction runs until no
  // tensor is left.
  auto full = open(GiB, volume(GiB));
  ASSERT_TRUE(full);
  EXPECT_FALSE(cached(2));
  EXPECT_EQ((*full)->snapshot().StoredBytes, 0);
}

TEST_F(CacheTest, StoreThatCannotMakeRoomCountsAFailureAndWritesNothing) {
  place(0, 20);
  place(1, 10);
  auto cache = open(3 * entries[0].Size, volume(2 * GiB + 3 * entries[0].Size));
  ASSERT_TRUE(cache);
  // At 256 KiB this tensor exceeds the whole limit of 192 KiB, so no amount of eviction can make
  // it fit.
  auto big = testEntry("big", 4 * 64 * 1024);
  (*cache)->store(big, testTensor(big.Name, big.Size));
  // The two placed tensors are gone as well: the store evicts first and gives up when nothing is
  // left to remove.
  EXPECT_EQ(names(), (std::set<std::string>{"cache.lock"}));
  Stats s = (*cache)->snapshot();
  EXPECT_EQ(s.WriteFailures, 1u);
  EXPECT_EQ(s.WrittenBytes, 0u);
  EXPECT_EQ(s.StoredBytes, 0);
}

TEST_F(CacheTest, StoreEvictsForTheFreeSpaceReserve) {
  place(0, 20);
  place(1, 10);
  // Two tensors leave exactly 2 GiB free, so opening removes nothing. The third needs another 64
  // KiB, and evicting the oldest provides it.
  auto cache = open(GiB, volume(2 * GiB + 2 * entries[0].Size));
  ASSERT_TRUE(cache);
  (*cache)->store(entries[2], testTensor(entries[2].Name, entries[2].Size));
  EXPECT_FALSE(cached(0));
  EXPECT_TRUE(cached(1));
  EXPECT_TRUE(cached(2));
  EXPECT_EQ((*cache)->snapshot().StoredBytes, 2 * entries[0].Size);
}

TEST_F(CacheTest, LookedUpTensorBecomesTheNewest) {
  place(0, 30);
  place(1, 20);
  auto cache = open(2 * entries[0].Size);
  ASSERT_TRUE(cache);
  // The lookup has to come before the store. It renews entry 0, which was the older one, so entry
  // 1 is evicted instead.
  ASSERT_TRUE((*cache)->lookup(entries[0]));
  (*cache)->store(entries[2], testTensor(entries[2].Name, entries[2].Size));
  EXPECT_TRUE(cached(0));
  EXPECT_FALSE(cached(1));
  EXPECT_TRUE(cached(2));
}

TEST_F(CacheTest, CountsStartAtZeroInEverySession) {
  auto cache = open(GiB);
  ASSERT_TRUE(cache);
  (*cache)->store(entries[0], testTensor(entries[0].Name, entries[0].Size));
  ASSERT_TRUE((*cache)->lookup(entries[0]));
  ASSERT_TRUE((*cache)->close());
  auto again = open(GiB);
  ASSERT_TRUE(again);
  Stats s = (*again)->snapshot();
  // The stored size is found again from the files on disk, while the counters belong to the
  // session that was closed.
  EXPECT_EQ(s.StoredBytes, entries[0].Size);
  EXPECT_EQ(s.WrittenBytes, 0u);
  EXPECT_EQ(s.Hits + s.Misses, 0u);
}

}  // namespace
}  // namespace weightcache
