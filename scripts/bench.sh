#!/usr/bin/env bash
# Runs every benchmark and prints one table of the speed and memory goals (bench/goals.txt): figure,
# baseline, ratio, goal, and "met" or "not met". Works from any folder. Exits non-zero only when a
# benchmark cannot run (a goal that is not met is a finding, not a failure of this script).
#
#   scripts/bench.sh [BUILD_DIR]     (default: build/ of this checkout, built first if needed)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
if [[ ! -d "$build" ]]; then
  (cd "$root" && scripts/build.sh)
fi
command -v python3 >/dev/null || "$root/scripts/install-deps.sh" python3
cmake --build "$build" >/dev/null
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

failed=0
# Latency figures first, then the rest; each program starts after what the one before it wrote has reached
# the disk, so that no benchmark measures another's write-back (the status route's p99 did, after the
# resumed download).
programs=("$build/bin/bench_status_latency" "$build/bin/bench_stage_request")
for program in "$build"/bin/bench_*; do
  [[ " ${programs[*]} " == *" $program "* ]] || programs+=("$program")
done
for program in "${programs[@]}"; do
  name="$(basename "$program")"
  echo "running $name ..." >&2
  sync
  if ! TESSARYN_BIN_DIR="$build/bin" TESSARYN_SOURCE_DIR="$root" \
      "$program" --benchmark_format=json --benchmark_out="$out/$name.json" >"$out/$name.log" 2>&1; then
    echo "$name failed:" >&2
    tail -5 "$out/$name.log" >&2
    failed=1
  fi
done

python3 - "$root/bench/goals.txt" "$out" <<'PY' || failed=1
import json, operator, os, sys

goals_file, out = sys.argv[1], sys.argv[2]
ops = {">=": operator.ge, "<=": operator.le, "<": operator.lt, ">": operator.gt}
runs = {}

def run(program):
    if program not in runs:
        path = os.path.join(out, program + ".json")
        try:
            with open(path) as f:
                runs[program] = json.load(f)["benchmarks"]
        except (OSError, ValueError, KeyError):
            runs[program] = None
    return runs[program]

def bench(benchmarks, prefix):
    for b in benchmarks:
        if b["name"].startswith(prefix) and b.get("run_type", "iteration") == "iteration":
            return b
    return None

def value(benchmarks, main, expr):
    if expr == "-":
        return None
    if "/" in expr:
        a, b = expr.split("/", 1)
        x, y = value(benchmarks, main, a), value(benchmarks, main, b)
        return None if x is None or not y else x / y
    kind, name = expr.split(":", 1)
    if kind == "c":
        v = main.get(name) if main else None
        return float(v) if v is not None else None
    b = bench(benchmarks, name)
    return float(b["real_time"]) if b else None

def fmt(v):
    return "-" if v is None else f"{v:.3g}"

rows, broken = [], False
with open(goals_file) as f:
    for line in f:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        goal, program, prefix, figure, baseline, ratio, comparison = [c.strip() for c in line.split("|")]
        benchmarks = run(program)
        if benchmarks is None:
            rows.append((goal, "-", "-", "-", comparison, "cannot run"))
            broken = True
            continue
        main = bench(benchmarks, prefix)
        if main is None or main.get("error_occurred"):
            message = main.get("error_message", "") if main else "no such benchmark"
            rows.append((goal, "-", "-", "-", comparison, "cannot run: " + message))
            broken = True
            continue
        op, limit = comparison.split()
        r = value(benchmarks, main, ratio)
        met = r is not None and ops[op](r, float(limit))
        rows.append((goal, fmt(value(benchmarks, main, figure)), fmt(value(benchmarks, main, baseline)), fmt(r),
                     comparison, "met" if met else "not met"))

header = ("goal", "figure", "baseline", "ratio", "goal", "result")
widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
for r in [header] + rows:
    print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))
sys.exit(1 if broken else 0)
PY
exit "$failed"
