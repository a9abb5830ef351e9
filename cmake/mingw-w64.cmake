# Cross-compiling for Windows x64 with Debian's MinGW-w64 (posix threads, so std::thread and std::jthread
# work) and running the results under Wine. Libraries come only from the MinGW sysroot and the dependency
# prefix that scripts/windows-deps.sh builds (TESSARYN_WINDOWS_DEPS); host libraries are never found.
#
# Everything links statically: a static library is preferred everywhere, because otherwise -lpthread
# picks winpthread's import library and the link fails with duplicate symbols.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_AR ${_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_mingw}-ranlib CACHE FILEPATH "")

if(NOT TESSARYN_WINDOWS_DEPS AND DEFINED ENV{TESSARYN_WINDOWS_DEPS})
  set(TESSARYN_WINDOWS_DEPS $ENV{TESSARYN_WINDOWS_DEPS})
endif()
set(TESSARYN_WINDOWS_DEPS "${TESSARYN_WINDOWS_DEPS}" CACHE PATH "Prefix of the cross-built dependencies (scripts/windows-deps.sh)")
# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESSARYN_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw} ${TESSARYN_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_FIND_LIBRARY_PREFIXES lib "")

set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
# Boost is used for its headers only; the prefix links the host's header tree in.
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_USE_STATIC_LIBS ON)

# pkg-config sees only the prefix, and reports what a static link needs.
set(ENV{PKG_CONFIG_LIBDIR} "${TESSARYN_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under Wine.
find_program(_wine NAMES wine wine64)
if(_wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_wine})
endif()
