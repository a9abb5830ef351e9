/*
 * Generates repeatable tensors and builds model files and catalogs from them. The bytes depend
 * only on name and size, so an entry's hashes and the file's contents agree although each side
 * generates the data again. For the same reason a tensor listed in two models is identical in
 * both.
 */
#include "support/test_tensors.h"

#include <cstdio>

#include "core/sha256.h"
#include "support/gguf_builder.h"
#include "tools/catalog/catalog_builder.h"

namespace testsupport {

std::string testTensor(std::string_view name, std::size_t size) {
  // splitmix64 seeded by the name: cheap, and every tensor differs from every other.
  uint64_t state = fnv1a64(name) ^ size;
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // Takes the low byte first by shifting, so the data is the same on every host. The last word
    // may be cut: a size of 10 uses 8 bytes of the first and 2 of the second.
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) data[i + j] = static_cast<char>(z >> (8 * j));
  }
  return data;
}

weightcache::Entry testEntry(std::string_view name, std::size_t size) {
  std::string data = testTensor(name, size);
  // Sixteen hex digits and the closing NUL.
  char fnv[17];
  std::snprintf(fnv, sizeof fnv, "%016llx", static_cast<unsigned long long>(fnv1a64(data)));
  return {std::string(name), static_cast<int64_t>(size), core::sha256Hex(data), fnv};
}

std::string testModelFile(const std::vector<weightcache::Entry>& entries) {
  std::vector<GgufTensor> tensors;
  // Only the name and size of an entry are used; its hashes are not checked here.
  for (const auto& e : entries) tensors.push_back({e.Name, testTensor(e.Name, static_cast<std::size_t>(e.Size)), 24, {}});
  return ggufBytes(tensors);
}

weightcache::Model testModel(std::vector<weightcache::Entry> entries) {
  // Built before the entries are moved into the result, since the file is made from them.
  std::string file = testModelFile(entries);
  return {core::sha256Hex(file), static_cast<int64_t>(file.size()), std::move(entries)};
}

namespace {

// The entries of the two test models.
std::vector<std::vector<weightcache::Entry>> testCatalogEntries() {
  // Sizes that end inside, on and across the relay's 64 KiB read-ahead chunks; the two models share one
  // tensor, as real model families do.
  return {{testEntry("output.weight", 200'003), testEntry("token_embd.weight", 1'048'583),
           testEntry("blk.0.ffn_down.weight", 65'536), testEntry("blk.1.ffn_down.weight", 4'096)},
          {testEntry("blk.0.ffn_down.weight", 65'536), testEntry("blk.0.ffn_up.weight", 131'072)}};
}

}  // namespace

// Files come in the same order as the models of testCatalog(), so file i hashes to the SHA-256 of
// model i. Among the sizes, 65536 fills one 64 KiB chunk exactly, and 1048583 is 16 chunks and 7
// bytes.
std::vector<std::string> testCatalogFiles() {
  std::vector<std::string> files;
  for (const auto& entries : testCatalogEntries()) files.push_back(testModelFile(entries));
  return files;
}

weightcache::Catalog testCatalog() {
  weightcache::Catalog catalog;
  for (auto& entries : testCatalogEntries()) catalog.Models.push_back(testModel(std::move(entries)));
  return catalog;
}

std::string catalogJson(const weightcache::Catalog& catalog) { return catalogtool::catalogJson(catalog.Models); }

}  // namespace testsupport
