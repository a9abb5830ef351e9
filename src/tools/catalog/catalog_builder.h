#pragma once

// Builds the weight-catalog description of a GGUF model file: the whole file's SHA-256 and size and, for
// each chosen tensor, its name, byte size, SHA-256 and 64-bit FNV-1a hash (the RPC protocol's tensor
// hash), all from one sequential read of the file through a fixed buffer, so memory stays flat whatever
// the file's size. Also writes catalogs as the JSON document the provider embeds ("catalog.json").
//
// Errors: those of the GGUF reader; a model with more tensors chosen than a catalog model may list; read
// errors. Thread-safe (no shared state).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "weightcache/catalog.h"

namespace catalogtool {

struct catalogOptions {
  // Tensors smaller than this are left out; tensors above the catalog's 1 GiB limit always are.
  uint64_t minBytes = 1;
};

// The model's catalog entry, tensors in the order the file describes them. `leftOut`, when given,
// receives a line for each tensor left out for being larger than a catalog entry may be.
core::Result<weightcache::Model> catalogModel(const std::filesystem::path& path, const catalogOptions& options,
                                              std::vector<std::string>* leftOut = nullptr);

// The catalog document: {"models": [...]}, one entry a line, members in the order name, size, sha256,
// fnv64 (16 lowercase hex digits).
std::string catalogJson(const std::vector<weightcache::Model>& models);

}  // namespace catalogtool
