/*
 * Tests the GGUF reader and the catalog builder on files written to a temporary folder. The tests
 * rebuild the compiled-in catalog from its model files, check layout, filtering and digests at
 * several alignments, check tensor byte sizes, and damage a valid file in one place at a time to
 * see the matching error. Those that need files share a fixture that writes the bytes and returns
 * the path to read.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>

#include "core/fnv1a.h"
#include "core/sha256.h"
#include "support/files.h"
#include "support/gguf_builder.h"
#include "support/temp_dir.h"
#include "support/test_tensors.h"
#include "tools/catalog/catalog_builder.h"
#include "tools/catalog/gguf.h"

namespace catalogtool {
namespace {

namespace fs = std::filesystem;
using testsupport::GgufTensor;

// Calls to write without a name share the path model.gguf, so a test must finish reading one file
// before it writes the next.
class CatalogToolTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& bytes, const std::string& name = "model.gguf") {
    fs::path p = tmp.path() / name;
    testsupport::writeFile(p, bytes);
    return p;
  }
  testsupport::TempDir tmp;
};

// The catalog the tool writes for the tests' model files is the one computed independently from the test
// tensors, and the one the tests compile in.
TEST_F(CatalogToolTest, ReproducesTheTestCatalogFromItsModelFiles) {
  auto files = testsupport::testCatalogFiles();
  auto expected = testsupport::testCatalog();
  ASSERT_EQ(files.size(), expected.Models.size());
  std::vector<weightcache::Model> models;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto model = catalogModel(write(files[i], "model-" + std::to_string(i) + ".gguf"), {});
    ASSERT_TRUE(model) << model.error().message();
    models.push_back(*model);
  }
  EXPECT_EQ(catalogJson(models), testsupport::catalogJson(expected));
  // Without TESSARYN_SOURCE_DIR the test fails instead of skipping the comparison with the
  // checked-in file.
  const char* source = std::getenv("TESSARYN_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  // The text is compared whole, so a change in formatting alone fails too.
  EXPECT_EQ(catalogJson(models), testsupport::readFile(fs::path(source) / "tests" / "release" / "catalog.json"))
      << "regenerate it with tessaryn-test-models and tessaryn-catalog (tests/tools/test_models)";
}

TEST_F(CatalogToolTest, ListsTensorsInFileOrderFromTheMinimumSizeAndReadsAlignment) {
  std::vector<GgufTensor> tensors = {{"output.weight", std::string(300, 'o'), 24, {}},
                                     {"norm.weight", std::string(8, 'n'), 0, {2}},  // two F32 values
                                     {"blk.0.ffn_down.weight", std::string(1000, 'd'), 24, {}},
                                     {"quant.weight", std::string(144, 'q'), 12, {256}}};  // one Q4_K block
  for (uint32_t alignment : {32u, 64u, 4096u}) {
    SCOPED_TRACE(alignment);
    std::string bytes = testsupport::ggufBytes(tensors, alignment);
    auto layout = readGgufLayout(write(bytes));
    ASSERT_TRUE(layout) << layout.error().message();
    ASSERT_EQ(layout->tensors.size(), tensors.size());
    for (std::size_t i = 0; i < tensors.size(); ++i) {
      EXPECT_EQ(layout->tensors[i].name, tensors[i].name);
      // The first tensor's 300 bytes are no multiple of 32, so the next one can start 320 bytes
      // further on at the earliest; the reader has to follow such gaps.
      EXPECT_EQ(layout->tensors[i].offset % alignment, 0u);
      // Offsets count from the start of the file, not of the tensor data, so they cut straight
      // into the file's bytes.
      EXPECT_EQ(bytes.substr(layout->tensors[i].offset, layout->tensors[i].size), tensors[i].data);
    }
    // The minimum equals the size of quant.weight, which shows that the bound is inclusive: 300,
    // 1000 and 144 bytes stay, and the 8 bytes of norm.weight drop out.
    auto model = catalogModel(write(bytes), {.minBytes = 144});
    ASSERT_TRUE(model) << model.error().message();
    EXPECT_EQ(model->SHA256, core::sha256Hex(bytes));
    EXPECT_EQ(model->Size, static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(model->Entries.size(), 3u);
    EXPECT_EQ(model->Entries[0].Name, "output.weight");
    EXPECT_EQ(model->Entries[1].Name, "blk.0.ffn_down.weight");
    EXPECT_EQ(model->Entries[2].Name, "quant.weight");
    // Entry 1 is tensor 2 of the input, because norm.weight between them was left out.
    EXPECT_EQ(model->Entries[1].SHA256, core::sha256Hex(tensors[2].data));
    char fnv[17];
    // Padded to 16 digits, so a hash with leading zeros keeps its full width; the 17th byte is the
    // terminator.
    std::snprintf(fnv, sizeof fnv, "%016llx", static_cast<unsigned long long>(core::fnv1a64(tensors[2].data)));
    EXPECT_EQ(model->Entries[1].FNV64, fnv);
  }
}

TEST(GgmlTypesTest, SizesOfThePinnedModelsTensors) {
  // Qwen3 32B Q4_K_M: output (Q6_K), token_embd (Q4_K), ffn_down in Q6_K; Qwen2.5 1.5B: ffn_down in Q6_K.
  EXPECT_EQ(ggmlTensorBytes(14, {5120, 151936}).value(), 638'131'200u);
  // 5120 x 151936 is 777,912,320 elements, or 3,038,720 blocks of 256. At 144 bytes a block that
  // makes 437,575,680; the same blocks at 210 bytes make the 638,131,200 of type 14 above.
  EXPECT_EQ(ggmlTensorBytes(12, {5120, 151936}).value(), 437'575'680u);
  EXPECT_EQ(ggmlTensorBytes(14, {25600, 5120}).value(), 107'520'000u);
  EXPECT_EQ(ggmlTensorBytes(12, {5120, 8192}).value(), 23'592'960u);
  EXPECT_EQ(ggmlTensorBytes(14, {8960, 1536}).value(), 11'289'600u);
  EXPECT_FALSE(ggmlTensorBytes(4, {32}));          // a removed type
  EXPECT_FALSE(ggmlTensorBytes(200, {32}));        // unknown
  EXPECT_FALSE(ggmlTensorBytes(12, {100}));        // not whole blocks
  EXPECT_FALSE(ggmlTensorBytes(0, {1ULL << 62, 1ULL << 62}));  // beyond 64 bits
}

// Overwrites bytes in place without changing the length, so the whole value must fit inside the
// string. memcpy allows any offset, aligned or not, and writes the host's byte order, which
// matches GGUF's little-endian fields on a little-endian machine.
template <class T>
void poke(std::string& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Malformed files end with a clear error, never a crash or an allocation their counts ask for.
TEST_F(CatalogToolTest, MalformedFilesFailClearly) {
  const std::vector<GgufTensor> tensors = {{"a.weight", std::string(100, 'a'), 24, {}}, {"b.weight", std::string(50, 'b'), 24, {}}};
  const std::string good = testsupport::ggufBytes(tensors);
  // The name a.weight has 8 characters, hence the two eights below: 8 bytes of length and 8 of
  // name put the dimension count at info + 16, the dimension at + 20, the type at + 28 and the
  // offset at + 32. A first tensor with a longer name or more dimensions would move them.
  const std::size_t info = testsupport::ggufTensorInfoOffset(tensors);
  // Offsets inside the first tensor description: name length, name, dimension count, dimension, type,
  // offset.
  const std::size_t nameLen = info, dimCount = info + 8 + 8, dim0 = dimCount + 4, type = dim0 + 8, offset = type + 4;
  // damage edits a copy of the valid file; expected is a part of the error message, not all of it.
  struct Case {
    std::string label;
    std::function<void(std::string&)> damage;
    std::string expected;
  };
  // The header fields sit at fixed places: version at 4, tensor count at 8, metadata count at 16,
  // first key length at 24. That key's value type comes after the 8-byte length and 20 characters,
  // at 52, so a first key of another length would move it.
  const std::vector<Case> cases = {
      {"not GGUF", [](std::string& b) { b[0] = 'X'; }, "not a GGUF file"},
      {"version 1", [](std::string& b) { poke<uint32_t>(b, 4, 1); }, "unsupported GGUF version 1"},
      {"version 4", [](std::string& b) { poke<uint32_t>(b, 4, 4); }, "unsupported GGUF version 4"},
      {"huge tensor count", [](std::string& b) { poke<uint64_t>(b, 8, uint64_t{1} << 60); }, "does not fit the file"},
      {"huge metadata count", [](std::string& b) { poke<uint64_t>(b, 16, uint64_t{1} << 60); }, "does not fit the file"},
      {"huge key length", [](std::string& b) { poke<uint64_t>(b, 24, uint64_t{1} << 62); }, "past the end"},
      {"unknown value type", [](std::string& b) { poke<uint32_t>(b, 24 + 8 + 20, 77); }, "unknown metadata value type 77"},
      {"huge name length", [&](std::string& b) { poke<uint64_t>(b, nameLen, uint64_t{1} << 40); }, "past the end"},
      {"five dimensions", [&](std::string& b) { poke<uint32_t>(b, dimCount, 5); }, "has 5 dimensions"},
      {"unknown tensor type", [&](std::string& b) { poke<uint32_t>(b, type, 99); }, "unknown tensor type 99"},
      {"oversized dimension", [&](std::string& b) { poke<uint64_t>(b, dim0, uint64_t{1} << 50); }, "lies outside"},
      {"offset past the end", [&](std::string& b) { poke<uint64_t>(b, offset, uint64_t{1} << 20); }, "lies outside"},
      {"misaligned offset", [&](std::string& b) { poke<uint64_t>(b, offset, 3); }, "not aligned"},
      {"cut inside the data", [](std::string& b) { b.resize(b.size() - 10); }, "lies outside"},
      {"cut inside the header", [&](std::string& b) { b.resize(info + 5); }, "ends inside its header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a fresh copy, so damage does not add up.
    std::string bytes = good;
    c.damage(bytes);
    auto model = catalogModel(write(bytes), {});
    // Ends the test on an unexpected success, which would hold no error for the checks below to
    // read.
    ASSERT_FALSE(model);
    EXPECT_NE(model.error().message().find(c.expected), std::string::npos) << model.error().message();
    EXPECT_NE(model.error().message().find("model.gguf"), std::string::npos) << "the error names the file";
  }
  // Every shorter prefix of a valid file fails cleanly.
  for (std::size_t n = 0; n < good.size(); n += 7) {
    // The cuts start with an empty file and move on by 7 bytes, so they fall at varying positions
    // inside the 4-byte and 8-byte fields.
    EXPECT_FALSE(readGgufLayout(write(good.substr(0, n)))) << n;
  }
  // A path that cannot be read must also come back as an error; an exception would fail the test.
  EXPECT_FALSE(catalogModel(tmp.path() / "absent.gguf", {}));
  EXPECT_FALSE(catalogModel(tmp.path(), {})) << "a folder is no model";
}

}  // namespace
}  // namespace catalogtool
