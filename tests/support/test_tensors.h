#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/fnv1a.h"
#include "weightcache/catalog.h"

namespace testsupport {

// The RPC protocol's 64-bit FNV-1a hash (the catalog's `fnv64`).
inline uint64_t fnv1a64(std::string_view data) { return core::fnv1a64(data); }

// Deterministic bytes of a test tensor: the same name and size always give the same data.
std::string testTensor(std::string_view name, std::size_t size);

// A catalog entry with the real digests of testTensor(name, size).
weightcache::Entry testEntry(std::string_view name, std::size_t size);

// The GGUF model file that holds the entries' tensors (testModelFile), with that file's real size and
// SHA-256: what the catalog tool must find in it.
weightcache::Model testModel(std::vector<weightcache::Entry> entries);
std::string testModelFile(const std::vector<weightcache::Entry>& entries);

// The catalog compiled into the tests (tests/release/catalog.json, which tessaryn-catalog writes from the
// files of testCatalogFiles), and its JSON text, one entry a line.
weightcache::Catalog testCatalog();
std::vector<std::string> testCatalogFiles();
std::string catalogJson(const weightcache::Catalog& catalog);

}  // namespace testsupport
