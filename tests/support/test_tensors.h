#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "weightcache/catalog.h"

namespace testsupport {

// The RPC protocol's 64-bit FNV-1a hash (the catalog's `fnv64`).
uint64_t fnv1a64(std::string_view data);

// Deterministic bytes of a test tensor: the same name and size always give the same data.
std::string testTensor(std::string_view name, std::size_t size);

// A catalog entry with the real digests of testTensor(name, size).
weightcache::Entry testEntry(std::string_view name, std::size_t size);

// A model file made of its entries' tensors back to back, with that file's real size and SHA-256.
weightcache::Model testModel(std::vector<weightcache::Entry> entries);

// The catalog compiled into the tests (tests/release/catalog.json), and its JSON text, one entry a line.
weightcache::Catalog testCatalog();
std::string catalogJson(const weightcache::Catalog& catalog);

}  // namespace testsupport
