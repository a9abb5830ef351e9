#pragma once

// Reads where the tensors of a GGUF model file (versions 2 and 3) lie, without loading the file: the
// header, metadata and tensor descriptions are read through one fixed buffer and skipped where they are
// not needed, so memory stays flat for any file, and every count and length is checked against the
// file's size before it is used, so a malformed file fails with a clear error instead of a crash or a
// huge allocation.
//
// Errors: "<path>: <what is wrong>" (not a GGUF file, unsupported version, truncated header, bad tensor
// description, tensor outside the data section, unknown tensor type), or the system's error on opening
// or reading. Not thread-safe per call; separate calls are independent.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace catalogtool {

// One tensor as the file describes it.
struct ggufTensor {
  std::string name;
  uint64_t offset = 0;  // of its data, from the start of the file
  uint64_t size = 0;    // bytes of its data
};

struct ggufLayout {
  uint64_t fileSize = 0;
  std::vector<ggufTensor> tensors;  // in the order of the file's tensor descriptions
};

// Bytes of the data of a tensor of ggml type `type` with the dimensions `dims`; an error for an unknown
// type, a first dimension that is not a whole number of blocks, or a size beyond 64 bits.
core::Result<uint64_t> ggmlTensorBytes(uint32_t type, const std::vector<uint64_t>& dims);

core::Result<ggufLayout> readGgufLayout(const std::filesystem::path& path);

}  // namespace catalogtool
