// Prints the weight catalog of the deterministic test tensors; tests/release/catalog.json is its output:
//   build/bin/tessaryn-test-catalog > tests/release/catalog.json
#include <iostream>

#include "support/test_tensors.h"

int main() {
  std::cout << testsupport::catalogJson(testsupport::testCatalog());
  return 0;
}
