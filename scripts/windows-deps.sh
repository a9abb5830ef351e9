#!/usr/bin/env bash
# Cross-builds the libraries the Windows build links (OpenSSL, curl, RE2, libzip, GoogleTest) from
# Debian's own source packages into one prefix outside the checkout, and prints that prefix on the last
# line of its output.
#
# The prefix is named after the hash of this script and of the toolchain file, so a second run (or another
# clone) with the same recipe finds it complete and returns at once; a changed recipe builds a new one.
# The sources come through apt, which checks them against the signed archive indexes; nothing
# unverified is downloaded or run. Needs root (or sudo) for apt-get the first time.
#
# Environment: TESSARYN_WINDOWS_DEPS_ROOT (default ~/.cache/tessaryn) holds the prefixes; JOBS (default 2).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$here/cmake/mingw-w64.cmake
hash=$(cat "$0" "$toolchain" | sha256sum | cut -c1-16)
root=${TESSARYN_WINDOWS_DEPS_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaryn}
prefix=$root/windows-deps-$hash
jobs=${JOBS:-2}

if [[ -f $prefix/.complete ]]; then
  echo "$prefix"
  exit 0
fi

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)

# Source lines for the suites the machine already uses, so that `apt-get source` gets the same versions.
if ! apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -q '^Sources$'; then
  srcfile=/etc/apt/sources.list.d/tessaryn-deb-src.sources
  echo "Adding Debian source lines in $srcfile" >&2
  {
    for f in /etc/apt/sources.list.d/debian.sources; do
      [[ -f $f ]] && sed -n '/^Types:.*deb/,/^$/p' "$f" | sed 's/^Types:.*/Types: deb-src/'
    done
  } | "${sudo_cmd[@]}" tee "$srcfile" >/dev/null
  if [[ ! -s $srcfile ]]; then
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s %s-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\nTypes: deb-src\nURIs: http://deb.debian.org/debian-security\nSuites: %s-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$codename" "$codename" "$codename" | "${sudo_cmd[@]}" tee "$srcfile" >/dev/null
  fi
  # Forces install-deps.sh below to refresh the indexes with the new lines.
  "${sudo_cmd[@]}" apt-get update -q >&2
fi

"$here/scripts/install-deps.sh" \
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 \
  libz-mingw-w64-dev wine wine64 unicode-data python3-six dpkg-dev make perl python3 zip unzip >&2

mkdir -p "$root"
# One build at a time per prefix; a second caller waits and then finds it complete.
exec 9>"$prefix.lock"
flock 9
if [[ -f $prefix/.complete ]]; then
  echo "$prefix"
  exit 0
fi
work=$(mktemp -d "$root/windows-deps-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Built in place (the pkg-config and CMake files name it); the mark at the end says it is whole.
stage=$prefix
rm -rf "$stage"
mkdir -p "$stage"
cd "$work"

mingw=x86_64-w64-mingw32
cmake_build() {  # <source dir> <cmake options...>
  local src=$1
  shift
  cmake -S "$src" -B "$src/build-win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTESSARYN_WINDOWS_DEPS="$stage" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >&2
  cmake --build "$src/build-win" --parallel "$jobs" >&2
  cmake --install "$src/build-win" >&2
}
# The release suite's version (the security suite's newest source is not always on the mirrors).
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
fetch_source() {  # <source package>; prints the unpacked folder
  (cd "$work" && apt-get source -q "$1/$codename" >&2) || return 1
  local dir
  dir=$(find "$work" -maxdepth 1 -type d -name "$1-[0-9]*" | head -1)
  [[ -n $dir ]] || return 1
  echo "$dir"
}
timed() {  # <name> <command...>
  local start=$SECONDS
  "${@:2}"
  echo "windows-deps: $1 took $((SECONDS - start)) s" >&2
}

openssl() {
  local src=$1
  # Static only, and without the parts that load code at run time (engines, modules, the legacy
  # provider, CryptoAPI's engine); the library reads no configuration module from disk. The ciphers,
  # digests and protocols that neither TLS 1.2/1.3 to a current server nor this program use are left out
  # too: less to build on a cold machine and less to attack.
  (cd "$src" && ./Configure mingw64 no-shared no-tests no-dso no-engine no-module no-legacy no-capieng \
    no-aria no-bf no-camellia no-cast no-cms no-comp no-ct no-dtls no-gost no-idea no-md4 no-mdc2 no-ocb \
    no-rc2 no-rc4 no-rc5 no-scrypt no-seed no-siphash no-sm2 no-sm3 no-sm4 no-srp no-srtp no-ssl3 no-ts \
    no-whirlpool \
    CC=$mingw-gcc-posix AR=$mingw-ar RANLIB=$mingw-ranlib RC=$mingw-windres \
    --prefix="$stage" --libdir=lib --openssldir="$stage/ssl" >&2 &&
    make -j"$jobs" build_libs >&2 && make install_dev >&2)
}

curl_() {
  local src=$1
  # OpenSSL, not Schannel: the same TLS code as on Linux, with the Windows root store loaded at run time
  # (CURLSSLOPT_NATIVE_CA). HTTP(S) only.
  cmake_build "$src" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DOPENSSL_ROOT_DIR="$stage" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_ZLIB=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF
}

re2() {
  local src=$1
  # Debian's source leaves out the generated tables; they are made again (Unicode's from unicode-data).
  (cd "$src" &&
    perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
  cmake_build "$src" -DRE2_BUILD_TESTING=OFF
  # This version's CMake build installs no pkg-config file; the project finds RE2 through one.
  mkdir -p "$stage/lib/pkgconfig"
  printf 'prefix=%s\nName: re2\nDescription: RE2 is a fast, safe, thread-friendly regular expression engine.\nVersion: 0.0.0\nCflags: -I${prefix}/include\nLibs: -L${prefix}/lib -lre2\n' \
    "$stage" >"$stage/lib/pkgconfig/re2.pc"
}

libzip() {
  local src=$1
  cmake_build "$src" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
}

googletest() {
  cp -r /usr/src/googletest "$work/googletest"
  cmake_build "$work/googletest" -Dgtest_disable_pthreads=OFF -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
}

# The header-only libraries are the host's, reached through the prefix so that the cross compiler never
# searches the host's /usr/include (whose C library headers would shadow MinGW's).
host_headers() {
  mkdir -p "$stage/include" "$stage/lib/cmake/nlohmann_json"
  ln -s /usr/include/boost "$stage/include/boost"
  ln -s /usr/include/nlohmann "$stage/include/nlohmann"
  cat >"$stage/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<'EOF'
# The host's header-only nlohmann/json, linked into this prefix.
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include")
endif()
EOF
}

total=$SECONDS
timed headers host_headers
# The sources first, one download at a time.
openssl_src=$(fetch_source openssl)
curl_src=$(fetch_source curl)
re2_src=$(fetch_source re2)
libzip_src=$(fetch_source libzip)
timed openssl openssl "$openssl_src"
# curl needs OpenSSL installed first, and its configure step runs on one core for over a minute; RE2,
# libzip and GoogleTest need nothing of the others, so they build on the other core meanwhile. Their
# output goes to a log of its own, shown after curl's, so the two do not interleave.
others() {
  timed re2 re2 "$re2_src"
  timed libzip libzip "$libzip_src"
  timed googletest googletest
}
# Each runs in a subshell of its own, where a failing step ends it at once.
others 2>"$work/others.log" &
others_pid=$!
timed curl curl_ "$curl_src" &
curl_pid=$!
curl_status=0
wait "$curl_pid" || curl_status=$?
others_status=0
wait "$others_pid" || others_status=$?
cat "$work/others.log" >&2
((curl_status == 0 && others_status == 0)) || exit 1
touch "$stage/.complete"
echo "windows-deps: all took $((SECONDS - total)) s" >&2
echo "$prefix"
