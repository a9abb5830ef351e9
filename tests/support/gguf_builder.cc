/*
 * Assembles a GGUF image in one growing string: header and metadata first, then a description of
 * each tensor, then the data blocks. ggufBytes makes two passes over the tensors. The first
 * assigns aligned offsets while writing descriptions, and the second pads up to those offsets and
 * appends the data. ggufTensorInfoOffset rebuilds the same header and takes its length, so both
 * must be given the same alignment to agree.
 */
#include "support/gguf_builder.h"

#include <cstring>

namespace testsupport {

namespace {

template <class T>
void put(std::string& out, T v) {
  // Copies the value's bytes in host order. Callers name T explicitly because its size fixes the
  // width of the field.
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void putString(std::string& out, const std::string& s) {
  put<uint64_t>(out, s.size());
  out += s;
}

std::string header(const std::vector<GgufTensor>& tensors, uint32_t alignment) {
  std::string out = "GGUF";
  put<uint32_t>(out, 3);
  put<uint64_t>(out, tensors.size());
  // This count must equal the number of key/value pairs written below: three fixed ones, plus
  // general.alignment when it is not 32.
  put<uint64_t>(out, alignment == 32 ? 3 : 4);
  putString(out, "general.architecture");
  put<uint32_t>(out, 8);  // string
  putString(out, "test");
  putString(out, "tokenizer.ggml.tokens");
  put<uint32_t>(out, 9);  // array
  put<uint32_t>(out, 8);  // of strings
  put<uint64_t>(out, 3);
  for (const char* t : {"<s>", "hello", "world"}) putString(out, t);
  putString(out, "test.block_count");
  put<uint32_t>(out, 4);  // u32
  put<uint32_t>(out, 2);
  if (alignment != 32) {
    putString(out, "general.alignment");
    put<uint32_t>(out, 4);
    put<uint32_t>(out, alignment);
  }
  return out;
}

// Rounds n up to a multiple of a, which must not be zero: with a = 32, 33 gives 64 / 32 * 32 = 64,
// and 32 stays 32.
uint64_t alignUp(uint64_t n, uint64_t a) { return (n + a - 1) / a * a; }

}  // namespace

std::size_t ggufTensorInfoOffset(const std::vector<GgufTensor>& tensors, uint32_t alignment) {
  return header(tensors, alignment).size();
}

std::string ggufBytes(const std::vector<GgufTensor>& tensors, uint32_t alignment) {
  std::string out = header(tensors, alignment);
  uint64_t offset = 0;
  std::vector<uint64_t> offsets;
  for (const auto& t : tensors) {
    putString(out, t.name);
    std::vector<uint64_t> dims = t.dims.empty() ? std::vector<uint64_t>{t.data.size()} : t.dims;
    put<uint32_t>(out, static_cast<uint32_t>(dims.size()));
    for (uint64_t d : dims) put<uint64_t>(out, d);
    put<uint32_t>(out, t.type);
    // Offsets count from the start of the data section, not of the file. With alignment 32,
    // tensors of 5 and 10 bytes get offsets 0 and 32.
    offset = alignUp(offset, alignment);
    put<uint64_t>(out, offset);
    offsets.push_back(offset);
    offset += t.data.size();
  }
  out.resize(alignUp(out.size(), alignment), '\0');
  const std::size_t dataStart = out.size();
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    // Fills the gap after the previous tensor with zeros; nothing is padded after the last one.
    out.resize(dataStart + offsets[i], '\0');
    out += tensors[i].data;
  }
  return out;
}

}  // namespace testsupport
