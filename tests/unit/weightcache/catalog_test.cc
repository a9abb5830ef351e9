/*
 * Checks how a model catalog is parsed from JSON, validated and turned into a map keyed by tensor
 * hash. The first test edits a fresh copy of the shared test catalog for each case and hands it to
 * Cache::open, which has to refuse bad data before its folder exists. The others give JSON text or
 * catalogs to parseCatalog and indexCatalog directly, ending with the release catalog read from
 * the source tree. Parsing looks at structure and types, while the format of digests is judged
 * later, by open.
 */
#include "weightcache/catalog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/temp_dir.h"
#include "support/test_tensors.h"
#include "weightcache/cache.h"

namespace weightcache {
namespace {

// Pads with zeros to 16 lower-case hex digits, so 0x1000 becomes 0000000000001000. The buffer
// holds those digits and the terminating zero.
std::string fnvText(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// A model of `n` well-formed entries with distinct hashes; index never looks at tensor data.
Model syntheticModel(std::size_t n) {
  // A model size of 2^40 bytes is far above the sum of the entries, at most 4097 * 1024 bytes
  // here, so the number of entries is what decides the two count cases.
  Model m{std::string(64, 'e'), int64_t{1} << 40, {}};
  for (std::size_t i = 0; i < n; ++i) {
    // Size and SHA-256 text repeat while the hash counts up from 0x1000, so no two entries share a
    // key and none can clash.
    m.Entries.push_back({"t" + std::to_string(i), 1024, std::string(64, 'c'), fnvText(0x1000 + i)});
  }
  return m;
}

struct CatalogCase {
  const char* name;
  std::function<void(std::vector<Model>&)> change;
  const core::Error* expected;  // null: accepted
};

TEST(CatalogTest, OpenValidatesTheCatalogBeforeTouchingTheDisk) {
  const CatalogCase cases[] = {
      {"valid", [](auto&) {}, nullptr},
      {"fnv64 of 15 digits", [](auto& m) { m[0].Entries[0].FNV64.pop_back(); }, &invalidTensorCatalog()},
      {"fnv64 of 17 digits", [](auto& m) { m[0].Entries[0].FNV64 += "0"; }, &invalidTensorCatalog()},
      {"fnv64 with a non-hex digit", [](auto& m) { m[0].Entries[0].FNV64[3] = 'g'; }, &invalidTensorCatalog()},
      {"fnv64 with a sign", [](auto& m) { m[0].Entries[0].FNV64[0] = '+'; }, &invalidTensorCatalog()},
      {"fnv64 in upper case",
       [](auto& m) {
         // Case matters for one digest only: the hash passes in upper case, but the SHA-256 of the
         // next case is refused for it.
         for (char& c : m[0].Entries[0].FNV64) c = static_cast<char>(std::toupper(c));
       },
       nullptr},
      {"sha256 in upper case",
       [](auto& m) {
         for (char& c : m[0].Entries[0].SHA256) c = static_cast<char>(std::toupper(c));
       },
       &invalidTensorCatalog()},
      {"entry size 0", [](auto& m) { m[0].Entries[0].Size = 0; }, &invalidTensorCatalog()},
      {"entry size 1 GiB",
       [](auto& m) {
         // The model is enlarged first so that an entry of 1 GiB still fits in it. The limit is
         // inclusive: 1,073,741,824 bytes pass and one more, in the next case, is refused.
         m[0].Size = int64_t{4} << 30;
         m[0].Entries[0].Size = int64_t{1} << 30;
       },
       nullptr},
      {"entry size over 1 GiB",
       [](auto& m) {
         m[0].Size = int64_t{4} << 30;
         m[0].Entries[0].Size = (int64_t{1} << 30) + 1;
       },
       &invalidTensorCatalog()},
      {"entry larger than its model", [](auto& m) { m[0].Entries[0].Size = m[0].Size + 1; }, &invalidTensorCatalog()},
      {"model sha256 not a digest", [](auto& m) { m[1].SHA256 = "abc"; }, &invalidWeightsCatalog()},
      {"model size 0", [](auto& m) { m[1].Size = 0; }, &invalidWeightsCatalog()},
      {"4096 entries", [](auto& m) { m.push_back(syntheticModel(4096)); }, nullptr},
      {"4097 entries", [](auto& m) { m.push_back(syntheticModel(4097)); }, &invalidWeightsCatalog()},
      {"shared hash with another sha256",
       [](auto& m) { m[1].Entries[0].SHA256 = std::string(64, 'd'); }, &ambiguousTensorHash()},
      {"shared hash with another size", [](auto& m) { m[1].Entries[0].Size += 1; }, &ambiguousTensorHash()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto models = testsupport::testCatalog().Models;
    c.change(models);
    testsupport::TempDir tmp;
    // Nothing creates this subfolder beforehand, so the exists check below shows whether open got
    // as far as the disk.
    auto dir = tmp.path() / "weight-cache";
    auto cache = Cache::open(dir, 1 << 20, models, [](const auto&) -> core::Result<uint64_t> { return uint64_t{1} << 40; });
    if (c.expected == nullptr) {
      ASSERT_TRUE(cache) << cache.error().message();
      EXPECT_TRUE(*cache);
    } else {
      ASSERT_FALSE(cache);
      EXPECT_TRUE(cache.error().is(*c.expected)) << cache.error().message();
      EXPECT_FALSE(std::filesystem::exists(dir));
    }
  }
}

TEST(CatalogTest, IndexKeysEntriesByTheirHashAndKeepsSharedTensorsOnce) {
  auto catalog = testsupport::testCatalog();
  auto entries = indexCatalog(catalog);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 5u);  // six entries, one tensor listed in both models
  for (const auto& model : catalog.Models) {
    for (const auto& e : model.Entries) {
      // The key is recomputed from the tensor's bytes, not read from e.FNV64, so a wrong hash text
      // in the catalog would also fail here.
      auto it = entries->find(testsupport::fnv1a64(testsupport::testTensor(e.Name, e.Size)));
      ASSERT_NE(it, entries->end()) << e.Name;
      EXPECT_EQ(it->second.SHA256, e.SHA256);
    }
  }
}

TEST(CatalogTest, ParseIgnoresUnknownKeysAndRefusesWrongTypes) {
  auto parsed = parseCatalog(R"({"note":"x","models":[{"sha256":"s","size":5,"extra":1,
      "entries":[{"name":"n","size":3,"sha256":"d","fnv64":"f","more":[]}]}]})");
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->Models.size(), 1u);
  EXPECT_EQ(parsed->Models[0].Size, 5);
  ASSERT_EQ(parsed->Models[0].Entries.size(), 1u);
  EXPECT_EQ(parsed->Models[0].Entries[0].Name, "n");
  EXPECT_EQ(parsed->Models[0].Entries[0].FNV64, "f");

  // In order: an object instead of an array, a string and then a fraction instead of an integer, a
  // number instead of a string, text that breaks off, and an array at the top level.
  for (const char* bad : {R"({"models":{}})", R"({"models":[{"size":"5"}]})", R"({"models":[{"size":1.5}]})",
                          R"({"models":[{"entries":[{"fnv64":7}]}]})", R"({"models":[)", "[]"}) {
    EXPECT_FALSE(parseCatalog(bad)) << bad;
  }
}

// The catalog compiled into the tests is the generator's output, with digests of real data.
TEST(CatalogTest, EmbeddedTestCatalogHoldsTheDigestsOfTheTestTensors) {
  auto models = embeddedCatalog();
  ASSERT_TRUE(models) << models.error().message();
  auto expected = testsupport::testCatalog();
  // Comparing the JSON text covers the order of models and entries too, and a failure prints both
  // catalogs.
  EXPECT_EQ(testsupport::catalogJson(Catalog{*models}), testsupport::catalogJson(expected));
  EXPECT_TRUE(indexCatalog(Catalog{*models}));
}

// The release catalog lists the two pinned models' tensors; its digests stand in for the real ones.
TEST(CatalogTest, ReleaseCatalogListsThePinnedModelsTensors) {
  const char* source = std::getenv("TESSARYN_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  // A file that cannot be opened is not reported here; it leaves the text empty for parseCatalog.
  std::ifstream in(std::filesystem::path(source) / "release" / "catalog.json");
  std::stringstream text;
  text << in.rdbuf();
  auto catalog = parseCatalog(text.str());
  ASSERT_TRUE(catalog) << catalog.error().message();
  ASSERT_TRUE(indexCatalog(*catalog));
  ASSERT_EQ(catalog->Models.size(), 2u);

  const Model& large = catalog->Models[0];
  EXPECT_EQ(large.Size, 19'762'149'024);
  ASSERT_EQ(large.Entries.size(), 322u);
  EXPECT_EQ(large.Entries[0].Name, "output.weight");
  EXPECT_EQ(large.Entries[0].Size, 638'131'200);
  EXPECT_EQ(large.Entries[1].Name, "token_embd.weight");
  EXPECT_EQ(large.Entries[1].Size, 437'575'680);
  const char* perBlock[] = {"attn_output", "attn_q", "ffn_down", "ffn_gate", "ffn_up"};
  int largeDown = 0;
  for (int n = 0; n < 64; ++n) {
    for (int k = 0; k < 5; ++k) {
      // Two tensors come before the blocks and each block has five, which gives 2 + 64 * 5 = 322
      // entries. For n = 1 and k = 2 the index is 9, which must be blk.1.ffn_down.weight.
      const Entry& e = large.Entries[2 + 5 * n + k];
      EXPECT_EQ(e.Name, "blk." + std::to_string(n) + "." + perBlock[k] + ".weight");
      if (k == 2) {
        EXPECT_TRUE(e.Size == 107'520'000 || e.Size == 73'728'000) << e.Name;
        // The comparison adds 1 for the larger size. Which blocks have it is left open, but
        // exactly half of the 64 must.
        largeDown += e.Size == 107'520'000;
      } else {
        EXPECT_EQ(e.Size, k < 2 ? 23'592'960 : 73'728'000) << e.Name;
      }
    }
  }
  EXPECT_EQ(largeDown, 32);

  const Model& small = catalog->Models[1];
  EXPECT_EQ(small.Size, 1'117'320'736);
  ASSERT_EQ(small.Entries.size(), 16u);
  EXPECT_EQ(small.Entries[0].Name, "output.weight");
  EXPECT_EQ(small.Entries[0].Size, 191'439'360);
  EXPECT_EQ(small.Entries[1].Name, "token_embd.weight");
  EXPECT_EQ(small.Entries[1].Size, 131'272'704);
  // The names are in text order, not numeric order, so blk.10 comes before blk.5. Sorting this
  // list by number would break the match.
  const int blocks[] = {0, 1, 10, 13, 16, 19, 21, 24, 27, 5, 6, 7, 8, 9};
  for (int i = 0; i < 14; ++i) {
    EXPECT_EQ(small.Entries[2 + i].Name, "blk." + std::to_string(blocks[i]) + ".ffn_down.weight");
    EXPECT_EQ(small.Entries[2 + i].Size, 11'289'600);
  }
}

}  // namespace
}  // namespace weightcache
