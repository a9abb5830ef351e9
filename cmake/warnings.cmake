# Our own targets build with every warning as an error; third-party headers come in as system headers.
function(tessaryn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # -Wrestrict misfires on std::string concatenation in g++ 12 at -O3 (GCC bug 105329); clang has no such option.
    target_compile_options(${target} PRIVATE -Wno-restrict)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Which lock guards which member, as core/thread_annotations.h declares it; g++ has no such check.
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
endfunction()

# The folder of system-specific sources in a package: windows/ for Windows builds, posix/ otherwise.
if(WIN32)
  set(TESSARYN_SYSTEM_DIR windows)
else()
  set(TESSARYN_SYSTEM_DIR posix)
endif()

# One static library per package, made of every source in its folder (and its system folder, above), so
# that a new file needs no build change. A package without sources yet is a header-only interface.
function(tessaryn_package name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cc ${dir}/${TESSARYN_SYSTEM_DIR}/*.cc)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    tessaryn_warnings(${name})
    set(${name}_scope PUBLIC PARENT_SCOPE)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    set(${name}_scope INTERFACE PARENT_SCOPE)
  endif()
endfunction()
