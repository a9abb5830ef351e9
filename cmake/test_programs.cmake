# How test programs are compiled: for a short build, not for speed. What they test (the product's
# libraries) and what they run against (the fakes, the test support) keep the build's optimization; a
# test's own code only calls, waits and compares, and most of its compile time goes to optimizing
# GoogleTest's and the JSON library's templates.
#
#   tessaryn_test_program(<target>)
#     the project's warnings (cmake/warnings.cmake), then:
#     g++:   -Og in release builds, a quarter less compile time than -O3 (-O1 is no faster).
#     clang: -O0, half the compile time of -O1 under the sanitizers, which instrument test code all the
#            same.
# Precompiled headers were measured too and left out: building one takes 8 s per program with g++ and
# saves about 1 s per source; with clang under the sanitizers it saves nothing.
function(tessaryn_test_program target)
  tessaryn_warnings(${target})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -Og)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()
