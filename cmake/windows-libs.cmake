# The Windows build's libraries from the dependency prefix (scripts/windows-deps.sh) as imported targets
# under the names the pkg-config modules have on Linux. Static libraries must be linked before what they
# use; the prefix's pkg-config files do not say so in a form CMake orders, so the order is stated here.
find_path(TESSARYN_DEPS_INCLUDE curl/curl.h REQUIRED)
find_library(TESSARYN_CURL_LIB curl REQUIRED)
find_library(TESSARYN_ZIP_LIB zip REQUIRED)
find_library(TESSARYN_RE2_LIB re2 REQUIRED)

add_library(PkgConfig::CURL INTERFACE IMPORTED)
target_include_directories(PkgConfig::CURL INTERFACE ${TESSARYN_DEPS_INCLUDE})
target_link_libraries(PkgConfig::CURL INTERFACE ${TESSARYN_CURL_LIB} OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB ws2_32
                      crypt32 bcrypt advapi32 winmm)

add_library(PkgConfig::LIBZIP INTERFACE IMPORTED)
target_include_directories(PkgConfig::LIBZIP INTERFACE ${TESSARYN_DEPS_INCLUDE})
target_link_libraries(PkgConfig::LIBZIP INTERFACE ${TESSARYN_ZIP_LIB} ZLIB::ZLIB advapi32 bcrypt)

add_library(PkgConfig::RE2 INTERFACE IMPORTED)
target_include_directories(PkgConfig::RE2 INTERFACE ${TESSARYN_DEPS_INCLUDE})
target_link_libraries(PkgConfig::RE2 INTERFACE ${TESSARYN_RE2_LIB} Threads::Threads)
