#!/usr/bin/env bash
# The link-fault measurement (tests/tools/link_faults): the devnet provider in each of the three modes,
# side by side, behind a fault proxy at the devnet's coordinator port, with the release's own limits. It
# prints the table mode | fault | time to notice | time to serve again | lost work. Arguments pass on:
#   --outage S   dead link, coordinator down and result blackhole last S seconds (default 60)
#   --freeze S   the process groups stay stopped S seconds (default 120)
#   --bound S    how long a mode may take to serve again after a fault ends (default 420)
#   --only dead-link,cut,coord-down,freeze,result
# It needs the devnet's coordinator port free (-DTESSARYN_DEVNET_PORT= picks another at configure time).
# FAULTS_BUILD_DIR=build (default) selects the build folder; FAULTS_NO_BUILD=1 skips the build step.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${FAULTS_BUILD_DIR:-build}"
if [[ "${FAULTS_NO_BUILD:-0}" != 1 ]]; then
  [[ -f "$build/CMakeCache.txt" ]] || cmake --preset release >/dev/null
  cmake --build "$build" --parallel 2 --target tessaryn-link-faults tessaryn-devnet tessaryn-provider-devnet
fi
export TESSARYN_BIN_DIR="$PWD/$build/bin"
exec "$build/bin/tessaryn-link-faults" "$@"
