#include "support/test_tensors.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "core/sha256.h"

namespace testsupport {

uint64_t fnv1a64(std::string_view data) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : data) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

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
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) data[i + j] = static_cast<char>(z >> (8 * j));
  }
  return data;
}

weightcache::Entry testEntry(std::string_view name, std::size_t size) {
  std::string data = testTensor(name, size);
  char fnv[17];
  std::snprintf(fnv, sizeof fnv, "%016llx", static_cast<unsigned long long>(fnv1a64(data)));
  return {std::string(name), static_cast<int64_t>(size), core::sha256Hex(data), fnv};
}

weightcache::Model testModel(std::vector<weightcache::Entry> entries) {
  std::string file;
  for (const auto& e : entries) file += testTensor(e.Name, static_cast<std::size_t>(e.Size));
  return {core::sha256Hex(file), static_cast<int64_t>(file.size()), std::move(entries)};
}

weightcache::Catalog testCatalog() {
  // Sizes that end inside, on and across the relay's 64 KiB read-ahead chunks; the two models share one
  // tensor, as real model families do.
  return {{
      testModel({testEntry("output.weight", 200'003), testEntry("token_embd.weight", 1'048'583),
                 testEntry("blk.0.ffn_down.weight", 65'536), testEntry("blk.1.ffn_down.weight", 4'096)}),
      testModel({testEntry("blk.0.ffn_down.weight", 65'536), testEntry("blk.0.ffn_up.weight", 131'072)}),
  }};
}

std::string catalogJson(const weightcache::Catalog& catalog) {
  using ordered = nlohmann::ordered_json;
  std::string out = "{\n \"models\": [\n";
  for (std::size_t m = 0; m < catalog.Models.size(); ++m) {
    const auto& model = catalog.Models[m];
    out += "  {\n   \"sha256\": \"" + model.SHA256 + "\",\n   \"size\": " + std::to_string(model.Size) +
           ",\n   \"entries\": [\n";
    for (std::size_t i = 0; i < model.Entries.size(); ++i) {
      const auto& e = model.Entries[i];
      ordered line = {{"name", e.Name}, {"size", e.Size}, {"sha256", e.SHA256}, {"fnv64", e.FNV64}};
      out += "    " + line.dump(-1, ' ', false) + (i + 1 < model.Entries.size() ? ",\n" : "\n");
    }
    out += std::string("   ]\n  }") + (m + 1 < catalog.Models.size() ? ",\n" : "\n");
  }
  return out + " ]\n}\n";
}

}  // namespace testsupport
