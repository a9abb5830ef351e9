// Writes the GGUF files of the tests' two models (deterministic test tensors) into a folder; the tests'
// weight catalog is the catalog tool's output for them:
//   build/bin/tessaryn-test-models /tmp/test-models &&
//   build/bin/tessaryn-catalog /tmp/test-models/model-0.gguf /tmp/test-models/model-1.gguf > tests/release/catalog.json
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/test_tensors.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tessaryn-test-models DIR\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  auto files = testsupport::testCatalogFiles();
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::ofstream out(dir / ("model-" + std::to_string(i) + ".gguf"), std::ios::binary | std::ios::trunc);
    out.write(files[i].data(), static_cast<std::streamsize>(files[i].size()));
    if (!out) return 1;
  }
  return 0;
}
