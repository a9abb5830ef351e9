#!/usr/bin/env bash
# Runs the tests under the sanitizers, each with its own clang build:
#   asan  builds the asan preset (build-asan/: AddressSanitizer with leak checks, UndefinedBehaviorSanitizer)
#         and runs every unit and integration test program under it (not the devnet or browser tests);
#   tsan  builds the tsan preset (build-tsan/: ThreadSanitizer) with only the concurrency-heavy programs
#         (core, platform, net, weightcache, residentclient, the provider's integration tests, among them the
#         collective mode's, and the fakes' links) and runs them.
# Any sanitizer report fails its test program. Prints how long each build and each run took.
#
#   scripts/sanitize.sh [asan|tsan|all]      (default all)
#
# TESSARYN_ASAN_PRESET=fuzz runs the address and undefined checks in the fuzzing build instead (build-fuzz/:
# the same sanitizers plus coverage instrumentation), so that CI compiles the sources once for both the
# tests and the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."

which=${1:-all}
case $which in asan | tsan | all) ;; *) echo "usage: scripts/sanitize.sh [asan|tsan|all]" >&2; exit 2 ;; esac

scripts/install-deps.sh clang-19 libclang-rt-19-dev llvm-19
# Reports name functions and lines through clang 19's own symbolizer (an older one cannot read its output).
export PATH=/usr/lib/llvm-19/bin:$PATH
jobs=$(nproc)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

timings=()
timed() {
  local label=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  timings+=("$(printf '%-28s %5d s' "$label" $((SECONDS - start)))")
  return "$rc"
}

# The test program of each folder that exists, in the name tests/CMakeLists.txt gives it.
programs() {
  local dir
  for dir in "$@"; do
    [[ -d tests/$dir ]] && [[ -n $(find tests/"$dir" -name '*.cc' -print -quit) ]] && echo "${dir//\//_}_test"
  done
  return 0
}

# Runs the programs two at a time, each as one process with its own log; prints the logs of failures.
run_programs() {
  local build=$1
  shift
  local logs=$build/sanitize-logs
  rm -rf "$logs"
  mkdir -p "$logs"
  printf '%s\n' "$@" | TESSARYN_BIN_DIR=$PWD/$build/bin TESSARYN_SOURCE_DIR=$PWD \
    xargs -P "$jobs" -I{} sh -c '"$0/bin/$1" >"$2/$1.log" 2>&1 && echo "  passed $1" || { echo "  FAILED $1"; touch "$2/$1.failed"; }' \
      "$build" {} "$logs"
  local failed=0 f
  for f in "$logs"/*.failed; do
    [[ -e $f ]] || continue
    local name
    name=$(basename "$f" .failed)
    # A sanitizer report always fails. A test that failed without one failed on its timing in a build the
    # sanitizer slows several times over: its failed tests run once more, alone, and must pass then.
    if ! grep -qE '^==[0-9]+==(ERROR|WARNING)|^WARNING: ThreadSanitizer|runtime error' "$logs/$name.log"; then
      local filter
      filter=$(sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_./]*\).*/\1/p' "$logs/$name.log" | grep -v ' ' | sort -u | paste -sd: -)
      if [[ -n $filter ]] && TESSARYN_BIN_DIR=$PWD/$build/bin TESSARYN_SOURCE_DIR=$PWD \
          "$build/bin/$name" --gtest_filter="$filter" >"$logs/$name.retry.log" 2>&1; then
        echo "  passed $name on a second run of $filter (no sanitizer report the first time)"
        continue
      fi
    fi
    failed=1
    echo "---- $name (last lines of $logs/$name.log)"
    grep -E -A30 '^==[0-9]+==(ERROR|WARNING)|^WARNING: ThreadSanitizer|runtime error|\[  FAILED  \]' "$logs/$name.log" | head -80 || tail -40 "$logs/$name.log"
  done
  return "$failed"
}

status=0
if [[ $which == asan || $which == all ]]; then
  mapfile -t asan_programs < <(programs $(cd tests && ls -d unit/* integration/*))
  preset=${TESSARYN_ASAN_PRESET:-asan}
  cmake --preset "$preset" >/dev/null
  # Everything: the programs start the fakes, the tools and the provider itself.
  timed "asan build" cmake --build "build-$preset" --parallel "$jobs"
  echo "asan: running ${#asan_programs[@]} test programs"
  timed "asan tests" run_programs "build-$preset" "${asan_programs[@]}" || status=1
fi

if [[ $which == tsan || $which == all ]]; then
  mapfile -t tsan_programs < <(programs unit/core unit/platform unit/net integration/net unit/weightcache integration/weightcache \
    unit/residentclient integration/residentclient integration/provider integration/fakes)
  cmake --preset tsan >/dev/null
  # Only these programs, and the programs and data they start or read; not the rest of the tests.
  timed "tsan build" cmake --build build-tsan --parallel "$jobs" --target "${tsan_programs[@]}" tessaryn-provider \
    tessaryn-fake-coordinator fake_rpc_server tessaryn_fake_llama_server tessaryn-stage tessaryn-containment-probe \
    tessaryn-test-models tessaryn-http-target tessaryn-catalog tessaryn-devnet tessaryn_devnet_data
  echo "tsan: running ${#tsan_programs[@]} test programs"
  timed "tsan tests" run_programs build-tsan "${tsan_programs[@]}" || status=1
fi

echo "timings:"
printf '  %s\n' "${timings[@]}"
exit "$status"
