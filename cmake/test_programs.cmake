# How test code is compiled: for a short build. Most of its compile time goes to reading and
# instantiating the same headers (GoogleTest, the JSON library, Boost) source after source, so the sources
# of one target are compiled together in batches of eight (CMake's unity build): a test program builds in
# about a third of the time it took source by source. Names a source keeps to itself (in an unnamed
# namespace) must therefore differ between the sources of one target.
#
#   tessaryn_test_program(<target>)
#     a test program: the project's warnings (cmake/warnings.cmake), the batches, and for its own code:
#     g++:   -Og in release builds, a quarter less compile time than -O3 (-O1 is no faster, and makes
#            g++ 12 report std::string copies as out of bounds, a known false warning).
#     clang: -O0, half the compile time of -O1 under the sanitizers, which instrument test code all the
#            same.
#     What it tests (the product's libraries) and what it runs against (the fakes, the test support) keep
#     the build's optimization.
#   tessaryn_test_library(<target>)
#     a library of test code that benchmarks may link too (the test support): the project's warnings and
#     the batches; the build's optimization, since benchmarks measure against it.
# Precompiled headers were measured too and left out: building one takes 8 s per program with g++ and
# saves about 1 s per source; with clang under the sanitizers it saves nothing.
function(tessaryn_test_library target)
  tessaryn_warnings(${target})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
endfunction()

function(tessaryn_test_program target)
  tessaryn_test_library(${target})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -Og)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()
