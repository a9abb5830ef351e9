#!/usr/bin/env bash
# Cross-builds the Windows x64 provider (build-windows/bin/tessaryn-provider.exe) and its test programs
# with MinGW-w64, on the dependency prefix of scripts/windows-deps.sh, and packs
# build-windows/tessaryn-provider-windows-x64.zip: the program (its page and release data are compiled
# in) and a short README.
#
# The Windows build's local devnet (build-windows/devnet, bin/tessaryn-provider-devnet.exe) is generated
# by the native build's tessaryn-devnet-data and run by its tessaryn-devnet, so both are built first.
#
# Environment: JOBS (default: the number of processors). Extra arguments go to `cmake --build`, e.g.
# `--target tessaryn-provider` to build the program alone.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
TESSARYN_WINDOWS_DEPS=$(scripts/windows-deps.sh | tail -1)
export TESSARYN_WINDOWS_DEPS
scripts/install-deps.sh >/dev/null
cmake --preset release >/dev/null
cmake --build build --parallel "${JOBS:-$(nproc)}" --target tessaryn-devnet-data tessaryn-devnet
export TESSARYN_HOST_DEVNET_DATA=$PWD/build/bin/tessaryn-devnet-data
deps_done=$SECONDS
cmake --preset windows >/dev/null
cmake --build build-windows --parallel "${JOBS:-$(nproc)}" "$@"
build_done=$SECONDS

out=build-windows/package
rm -rf "$out"
mkdir -p "$out"
cp build-windows/bin/tessaryn-provider.exe "$out/"
x86_64-w64-mingw32-strip "$out/tessaryn-provider.exe"
# Windows line ends, for Notepad.
sed 's/$/\r/' packaging/windows/README.txt >"$out/README.txt"
[[ -f LICENSE ]] && cp LICENSE "$out/LICENSE.txt"
rm -f build-windows/tessaryn-provider-windows-x64.zip
(cd "$out" && zip -q -X ../tessaryn-provider-windows-x64.zip ./*)
echo "build-windows: dependencies $((deps_done - start)) s, build $((build_done - deps_done)) s;" \
  "archive build-windows/tessaryn-provider-windows-x64.zip"
