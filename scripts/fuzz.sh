#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (build-fuzz/), replays each target's seed corpus
# (fuzz/corpus/<target>/, regression inputs included), then fuzzes each target for the given number of
# seconds (default 30), one target per core at a time, and prints per target its executions, executions
# per second and findings. Exits non-zero when a replay fails or any target found something (with
# TESSARYN_FUZZ_EXPLORATION_FAILS=0, only when a replay fails: findings of the exploratory run are then
# printed, not failed); the inputs that did are kept in build-fuzz/fuzz-run/<target>/ (crash-*, leak-*,
# timeout-*, oom-*) with the target's log beside them.
#
#   scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
[[ $seconds =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh [seconds] [target...]" >&2; exit 2; }

scripts/install-deps.sh clang-19 libclang-rt-19-dev llvm-19
# Reports name functions and lines through clang 19's own symbolizer (an older one cannot read its output).
export PATH=/usr/lib/llvm-19/bin:$PATH
cmake --preset fuzz >/dev/null
cmake --build build-fuzz --target fuzz_targets --parallel "${TESSARYN_BUILD_JOBS:-2}"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in fuzz/targets/*.cc; do targets+=("$(basename "$source" .cc)"); done
fi

run=build-fuzz/fuzz-run
# A finding stops its own target only; the others still run, so one pass shows everything.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Targets run side by side, one per core (TESSARYN_FUZZ_JOBS): nearly all of them are single-threaded, so
# each still gets a core for its whole time, and the pass takes a fraction of the wall time.
side_by_side=${TESSARYN_FUZZ_JOBS:-$(nproc)}

# Replays and fuzzes one target; leaves its table row in row, its failure (if any) in failed.
fuzz_one() {
  local target=$1 bin=build-fuzz/fuzz/$1 seeds=fuzz/corpus/$1 dir=$run/$1
  rm -rf "$dir"
  mkdir -p "$dir/corpus"

  local replay=ok
  if ! "$bin" -runs=0 -close_fd_mask=3 -artifact_prefix="$dir/replay-" "$seeds" >"$dir/replay.log" 2>&1; then
    replay=FAILED
    touch "$dir/failed"
  fi

  # New inputs go to a scratch folder; the seeds in the source tree are only read.
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$dir/" "$dir/corpus" "$seeds" >"$dir/fuzz.log" 2>&1 || true
  local executions rate findings
  executions=$(awk '/^stat::number_of_executed_units:/ {print $2}' "$dir/fuzz.log")
  rate=$(awk '/^stat::average_exec_per_sec:/ {print $2}' "$dir/fuzz.log")
  findings=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \
    -o -name 'replay-*' \) | wc -l)
  # A target that died without leaving an input (a fault in its own set-up) counts as a finding too.
  if [[ -z $executions ]] && ((findings == 0)); then findings=1; fi
  ((findings == 0)) || [[ ${TESSARYN_FUZZ_EXPLORATION_FAILS:-1} == 0 && $replay == ok ]] || touch "$dir/failed"
  {
    printf '%-20s %8s %12s %8s  %s\n' "$target" "$replay" "${executions:--}" "${rate:--}" "$findings"
    if ((findings > 0)) || [[ $replay != ok ]]; then
      grep -m1 -E '^==[0-9]+==ERROR|runtime error|^SUMMARY|deadly signal|Timeout' "$dir/fuzz.log" "$dir/replay.log" | sed 's/^/    /' || true
      echo "    log and inputs: $dir/"
    fi
  } >"$dir/row"
}

for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= side_by_side)); do wait -n || true; done
  fuzz_one "$target" &
done
wait

# The table in the targets' order, whatever order they finished in.
status=0
printf '%-20s %8s %12s %8s  %s\n' target replay executions exec/s findings
for target in "${targets[@]}"; do
  dir=$run/$target
  if [[ -f $dir/row ]]; then cat "$dir/row"; else printf '%-20s %8s\n' "$target" "NOT RUN"; status=1; fi
  [[ ! -f $dir/failed ]] || status=1
done
exit "$status"
