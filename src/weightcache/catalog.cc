/*
 * Turns the catalog's JSON text into models and entries, then into a map from 64-bit tensor hash
 * to entry. Parsing checks only JSON types and integer range; digests, sizes and hash conflicts
 * are checked when the index is built, so a parsed catalog is not yet a valid one. Helpers report
 * bad values by throwing, and the parser turns each exception into an error result.
 */
#include "weightcache/catalog.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "core/embedded.h"
#include "core/hex.h"

namespace weightcache {
namespace {

using nlohmann::json;

// Reads `obj[key]` into `out` when present; a value of another type is a decoding error.
void readString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // A missing or null key leaves the field at its default; an empty digest or a zero size is then
  // refused by indexCatalog.
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" is not a string");
  out = it->get<std::string>();
}

void readSize(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  // The library keeps non-negative parsed integers as unsigned, so this is where values above
  // INT64_MAX show up; converting 2^63 unchecked would give a negative size. Negative numbers pass
  // here and fail the minimum of 1 in indexCatalog.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      throw std::invalid_argument(std::string("\"") + key + "\" is out of range");
    }
  } else if (!it->is_number_integer()) {
    throw std::invalid_argument(std::string("\"") + key + "\" is not an integer");
  }
  out = it->get<int64_t>();
}

const json* readArray(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_array()) throw std::invalid_argument(std::string("\"") + key + "\" is not an array");
  // Points into `obj`, so it is valid only while the parsed document lives.
  return &*it;
}

void requireObject(const json& value, const char* what) {
  if (!value.is_object()) throw std::invalid_argument(std::string(what) + " is not an object");
}

// The 16 hexadecimal digits of an entry's `fnv64`, either letter case.
std::optional<uint64_t> parseFNV64(std::string_view s) {
  if (s.size() != 16) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (!core::isHexDigit(c)) return std::nullopt;
    // Setting bit 0x20 turns an upper-case letter into lower case: 'C' becomes 'c', and 'c' - 'a'
    // + 10 is 12. Digits sort before letters in ASCII, so one comparison separates them.
    int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value << 4 | static_cast<uint64_t>(d);
  }
  return value;
}

bool validEntry(const Entry& e, const Model& m) {
  // A tensor cannot be larger than the model file that holds it.
  return parseFNV64(e.FNV64) && core::isHex64(e.SHA256) && e.Size >= 1 && e.Size <= maxCatalogTensorSize &&
         e.Size <= m.Size;
}

}  // namespace

const core::Error& invalidWeightsCatalog() {
  static const core::Error err("invalid public weights catalog");
  return err;
}

const core::Error& invalidTensorCatalog() {
  static const core::Error err("invalid public tensor catalog");
  return err;
}

const core::Error& ambiguousTensorHash() {
  static const core::Error err("ambiguous tensor hash");
  return err;
}

core::Result<Catalog> parseCatalog(std::string_view text) {
  try {
    json doc = json::parse(text);
    requireObject(doc, "the catalog");
    Catalog catalog;
    // Without a "models" array the result is an empty catalog, not an error.
    if (const json* models = readArray(doc, "models")) {
      for (const json& m : *models) {
        requireObject(m, "a model");
        Model model;
        readString(m, "sha256", model.SHA256);
        readSize(m, "size", model.Size);
        if (const json* entries = readArray(m, "entries")) {
          for (const json& e : *entries) {
            requireObject(e, "an entry");
            Entry entry;
            readString(e, "name", entry.Name);
            readSize(e, "size", entry.Size);
            readString(e, "sha256", entry.SHA256);
            readString(e, "fnv64", entry.FNV64);
            model.Entries.push_back(std::move(entry));
          }
        }
        catalog.Models.push_back(std::move(model));
      }
    }
    return catalog;
  } catch (const std::exception& e) {
    // Catches the JSON library's syntax errors as well as the helpers' own, giving for example:
    // catalog.json: "size" is not an integer.
    return core::fail(std::string("catalog.json: ") + e.what());
  }
}

core::Result<std::vector<Model>> embeddedCatalog() {
  auto file = core::embeddedFile("catalog.json");
  if (!file) return core::fail("catalog.json: not part of this build");
  auto catalog = parseCatalog(*file);
  if (!catalog) return core::fail(catalog.error());
  return std::move(catalog->Models);
}

// The first bad model or entry fails the whole index; no partial map is returned.
core::Result<TensorIndex> indexCatalog(const Catalog& catalog) {
  TensorIndex entries;
  for (const Model& model : catalog.Models) {
    if (!core::isHex64(model.SHA256) || model.Size < 1 || model.Entries.size() > maxCatalogEntries) {
      return core::fail(invalidWeightsCatalog());
    }
    for (const Entry& entry : model.Entries) {
      if (!validEntry(entry, model)) return core::fail(invalidTensorCatalog());
      // Dereferencing is sound because validEntry has already parsed the same text.
      uint64_t hash = *parseFNV64(entry.FNV64);
      if (auto it = entries.find(hash); it != entries.end()) {
        // The same tensor may appear in two models; one hash naming two different tensors may not.
        if (it->second.SHA256 != entry.SHA256 || it->second.Size != entry.Size) {
          return core::fail(ambiguousTensorHash());
        }
      }
      // For a tensor listed twice the later entry replaces the earlier one; digest and size are
      // equal, so only the name or the letter case of the hash can differ.
      entries[hash] = entry;
    }
  }
  return entries;
}

}  // namespace weightcache
