/*
 * Describes a model file for the weight catalog and prints such descriptions as JSON. catalogModel
 * first takes the tensor layout from readGgufLayout and chooses the tensors, then reads the file
 * once from start to end. Every chunk feeds the whole-file hash and the hashes of those chosen
 * tensors it overlaps. Hashing follows file offsets while the entries keep the layout's order, and
 * an index in each tensorHash joins the two.
 */
#include "tools/catalog/catalog_builder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/fnv1a.h"
#include "core/sha256.h"
#include "core/path_text.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/system_error.h"
#include "tools/catalog/gguf.h"

namespace catalogtool {

namespace {

constexpr std::size_t kChunk = 1 << 20;

// One chosen tensor while the file streams past.
struct tensorHash {
  uint64_t begin, end;
  std::size_t entry;  // index into the model's entries
  core::Sha256 sha;
  core::Fnv1a64 fnv;
};

std::string hex16(uint64_t v) {
  // Sixteen digits and the terminator; 255 becomes "00000000000000ff".
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

core::Result<weightcache::Model> catalogModel(const std::filesystem::path& path, const catalogOptions& options,
                                              std::vector<std::string>* leftOut) {
  auto layout = readGgufLayout(path);
  if (!layout) return core::fail(layout.error());

  weightcache::Model model;
  model.Size = static_cast<int64_t>(layout->fileSize);
  std::vector<tensorHash> hashes;
  for (const auto& t : layout->tensors) {
    // Tensors of zero bytes are left out even when minBytes is 0.
    if (t.size < std::max<uint64_t>(options.minBytes, 1)) continue;
    if (t.size > static_cast<uint64_t>(weightcache::maxCatalogTensorSize)) {
      if (leftOut != nullptr) {
        leftOut->push_back(t.name + " (" + std::to_string(t.size) + " bytes, more than a catalog entry may hold)");
      }
      continue;
    }
    // Comes after both size filters, so tensors left out do not count towards the limit.
    if (model.Entries.size() == weightcache::maxCatalogEntries) {
      return core::fail(core::utf8Of(path) + ": more than " + std::to_string(weightcache::maxCatalogEntries) +
                        " tensors chosen, more than a catalog model may list (raise the minimum size)");
    }
    // The entry's index is stored because the sort below reorders `hashes` but not the entries.
    hashes.push_back({t.offset, t.offset + t.size, model.Entries.size(), {}, {}});
    model.Entries.push_back({t.name, static_cast<int64_t>(t.size), "", ""});
  }
  std::sort(hashes.begin(), hashes.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });

  auto opened = platform::openFile(path, {});
  if (!opened) return core::fail(core::utf8Of(path) + ": " + platform::systemCode(opened.error()).message());
  platform::UniqueFd fd = std::move(*opened);
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  core::Sha256 whole;
  uint64_t pos = 0;
  std::size_t next = 0;             // the first tensor not yet started
  // These point into `hashes`, which must not grow or be sorted from here on.
  std::vector<tensorHash*> active;  // tensors that the current chunk may feed
  // Reads no further than the size found with the layout, so bytes appended since then are not
  // hashed.
  while (pos < layout->fileSize) {
    auto n = platform::readSome(
        fd.get(), std::span<char>(buffer.get(), static_cast<std::size_t>(std::min<uint64_t>(kChunk, layout->fileSize - pos))));
    if (!n) return core::fail(core::utf8Of(path) + ": " + n.error().message());
    if (*n == 0) return core::fail(core::utf8Of(path) + ": the file became shorter while it was read");
    const uint64_t end = pos + static_cast<uint64_t>(*n);
    std::string_view chunk(buffer.get(), *n);
    whole.update(chunk);
    while (next < hashes.size() && hashes[next].begin < end) active.push_back(&hashes[next++]);
    for (tensorHash* t : active) {
      // Cuts the tensor's range to this chunk. With full 1 MiB chunks, a tensor of 100000 bytes at
      // offset 1000000 gets 48576 bytes from the first chunk and 51424 from the second.
      uint64_t from = std::max(t->begin, pos), to = std::min(t->end, end);
      if (from >= to) continue;
      std::string_view part = chunk.substr(static_cast<std::size_t>(from - pos), static_cast<std::size_t>(to - from));
      t->sha.update(part);
      t->fnv.update(part);
    }
    // A tensor that reaches beyond the chunk stays active for the next one.
    std::erase_if(active, [end](const tensorHash* t) { return t->end <= end; });
    pos = end;
  }
  model.SHA256 = whole.hexDigest();
  for (auto& t : hashes) {
    model.Entries[t.entry].SHA256 = t.sha.hexDigest();
    model.Entries[t.entry].FNV64 = hex16(t.fnv.value());
  }
  return model;
}

// The frame is written by hand to give each entry a line of its own, which the library's indented
// output would spread over several.
std::string catalogJson(const std::vector<weightcache::Model>& models) {
  using ordered = nlohmann::ordered_json;
  std::string out = "{\n \"models\": [\n";
  for (std::size_t m = 0; m < models.size(); ++m) {
    const auto& model = models[m];
    out += "  {\n   \"sha256\": \"" + model.SHA256 + "\",\n   \"size\": " + std::to_string(model.Size) +
           ",\n   \"entries\": [\n";
    for (std::size_t i = 0; i < model.Entries.size(); ++i) {
      const auto& e = model.Entries[i];
      // The ordered type keeps the members as listed; the library's default object sorts them by
      // key. dump also escapes the name.
      ordered line = {{"name", e.Name}, {"size", e.Size}, {"sha256", e.SHA256}, {"fnv64", e.FNV64}};
      out += "    " + line.dump(-1, ' ', false) + (i + 1 < model.Entries.size() ? ",\n" : "\n");
    }
    out += std::string("   ]\n  }") + (m + 1 < models.size() ? ",\n" : "\n");
  }
  return out + " ]\n}\n";
}

}  // namespace catalogtool
