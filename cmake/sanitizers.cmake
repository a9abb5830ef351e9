# Sanitizer and fuzzing builds. Both instrument every target of the build (product, tests and fakes), so
# that a fault is caught in whichever of them it happens.
#
#   TESSARYN_SANITIZE=address,undefined  AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer;
#                                        any report ends the program (no recovery)
#   TESSARYN_SANITIZE=thread             ThreadSanitizer
#   TESSARYN_FUZZ=ON                     the libFuzzer targets of fuzz/ (clang only); implies coverage
#                                        instrumentation plus address and undefined for everything built
set(TESSARYN_SANITIZE "" CACHE STRING "Sanitizers for every target: a -fsanitize= list such as address,undefined or thread")
option(TESSARYN_FUZZ "Build the libFuzzer targets in fuzz/ (needs clang)" OFF)

if(TESSARYN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TESSARYN_FUZZ needs clang (libFuzzer); configure with the fuzz preset or CMAKE_CXX_COMPILER=clang++-19")
  endif()
  if(TESSARYN_SANITIZE STREQUAL "")
    set(TESSARYN_SANITIZE address,undefined)
  endif()
  # Coverage feedback for the code under test; only the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(NOT TESSARYN_SANITIZE STREQUAL "")
  add_compile_options(-fsanitize=${TESSARYN_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${TESSARYN_SANITIZE})
  if(TESSARYN_SANITIZE MATCHES "undefined")
    # A report is a failure, not a line in a log.
    add_compile_options(-fno-sanitize-recover=all)
    # The dynamic-type check probes memory through a pipe; when every descriptor is taken (which the
    # server's descriptor-exhaustion test does on purpose) the probe fails and the check reports valid
    # objects as having an invalid vptr, and it cannot be suppressed then. The other checks stay on.
    add_compile_options(-fno-sanitize=vptr)
  endif()
endif()
