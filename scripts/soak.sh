#!/usr/bin/env bash
# Soak run: the devnet provider program against the fake coordinator on loopback for long series of
# collective tunnel drops, stage-link drops, links killed silently (the path falls silent through a fault
# proxy, then carries again), individual-mode jobs and start/stop cycles of each mode, with
# its memory, threads and descriptors watched (tests/soak/soak.cc). Stops by itself; exit status 1 on a
# failure. Full counts by default (about 70 minutes on two cores, half of it the silent kills):
#   TESSARYN_SOAK_SCALE=0.25          all five counts scaled (a CI-sized run: 0.02)
#   TESSARYN_SOAK_TUNNEL_DROPS=1000   TESSARYN_SOAK_STAGE_DROPS=1000
#   TESSARYN_SOAK_SILENT_KILLS=20     (each link killed silently for 40 s, past its 35 s silence limit)
#   TESSARYN_SOAK_JOBS=500            TESSARYN_SOAK_CYCLES=200 (per mode)
#   TESSARYN_SOAK_STAGE_DROPS_PER_START=2  (the stage worker's release backoff doubles after each drop)
#   TESSARYN_SOAK_MINUTES=150         time bound of the whole run
# The devnet provider reaches its coordinator on the loopback port fixed when the build was configured
# (-DTESSARYN_DEVNET_PORT=, default 27077); configure another one when a devnet runs beside it.
# SOAK_BUILD_DIR=build (default) selects the build folder; SOAK_NO_BUILD=1 skips the build step.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${SOAK_BUILD_DIR:-build}"
if [[ "${SOAK_NO_BUILD:-0}" != 1 ]]; then
  [[ -f "$build/CMakeCache.txt" ]] || cmake --preset release >/dev/null
  cmake --build "$build" --parallel 2 --target tessaryn-soak tessaryn-devnet tessaryn-provider-devnet
fi
export TESSARYN_BIN_DIR="$PWD/$build/bin"
exec "$build/bin/tessaryn-soak"
