#pragma once

// Writes small GGUF model files for tests: a version-3 header with a little metadata of several kinds
// (so readers must step over it), tensor descriptions and aligned tensor data. Tensors are I8 (one byte
// an element) unless given another type, so any byte size can be had. The bytes can be damaged
// afterwards to test readers against malformed input.

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct GgufTensor {
  std::string name;
  std::string data;
  uint32_t type = 24;           // ggml I8
  std::vector<uint64_t> dims;   // empty: { data.size() }
};

// The file's bytes. `alignment` is written as general.alignment when it is not the default 32.
std::string ggufBytes(const std::vector<GgufTensor>& tensors, uint32_t alignment = 32);

// Offset of the first tensor description (after the header and the metadata) in ggufBytes' output.
std::size_t ggufTensorInfoOffset(const std::vector<GgufTensor>& tensors, uint32_t alignment = 32);

}  // namespace testsupport
