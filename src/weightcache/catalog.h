#pragma once

// The public tensor catalog: which tensors of which models the weight cache may hold, by RPC hash.
// Errors: parseCatalog fails on malformed documents; indexCatalog on an invalid entry (invalidWeightsCatalog,
// invalidTensorCatalog) or one hash naming two tensors (ambiguousTensorHash). Thread-safety: free functions;
// the values they return are plain data.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace weightcache {

// One public tensor of a model file.
struct Entry {
  std::string Name;
  int64_t Size = 0;    // bytes of the tensor's data
  std::string SHA256;  // of the data, 64 lowercase hex digits
  std::string FNV64;   // the RPC protocol's 64-bit hash of the data, 16 hex digits
};

struct Model {
  std::string SHA256;  // of the whole model file
  int64_t Size = 0;
  std::vector<Entry> Entries;
};

struct Catalog {
  std::vector<Model> Models;
};

// The tensors by the numeric value of their RPC hash.
using TensorIndex = std::unordered_map<uint64_t, Entry>;

const core::Error& invalidWeightsCatalog();  // "invalid public weights catalog"
const core::Error& invalidTensorCatalog();   // "invalid public tensor catalog"
const core::Error& ambiguousTensorHash();    // "ambiguous tensor hash"

constexpr int64_t maxCatalogTensorSize = int64_t{1} << 30;
constexpr std::size_t maxCatalogEntries = 4096;

// Reads a catalog document; keys it does not know are ignored, known keys of the wrong type fail.
core::Result<Catalog> parseCatalog(std::string_view json);

// The models of the "catalog.json" compiled into this program.
core::Result<std::vector<Model>> embeddedCatalog();

// Validates the catalog and maps every tensor hash to its entry; the first fault ends it with no map.
core::Result<TensorIndex> indexCatalog(const Catalog& catalog);

}  // namespace weightcache
