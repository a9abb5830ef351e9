/*
 * Compiles the shared patterns on first use in a function-local static, which C++ initialises once
 * even when threads race for it; patterns() and compilePatterns() both go through compiled(), so
 * whichever runs first does the checks.
 */
#include "provider/gpu/patterns.h"

#include <cstdio>
#include <cstdlib>

namespace provider {

namespace {

Patterns* compiled() {
  static Patterns* p = [] {
    auto* all = new Patterns();  // lives for the whole process
    for (const RE2* re : {&all->deviceID, &all->offload, &all->modelBuffer, &all->terminalSequence,
                          &all->jobID, &all->memoryReading, &all->deviceLine}) {
      if (!re->ok()) {
        std::fprintf(stderr, "regexp: Compile(%s): %s\n", re->pattern().c_str(), re->error().c_str());
        std::exit(1);
      }
    }
    return all;
  }();
  return p;
}

}  // namespace

const Patterns& patterns() { return *compiled(); }

void compilePatterns() { compiled(); }

}  // namespace provider
