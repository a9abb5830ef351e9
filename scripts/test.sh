#!/usr/bin/env bash
# Builds everything and runs every test (unit, integration, end-to-end and the browser tests).
set -euo pipefail
cd "$(dirname "$0")/.."
extra=(chromium)
# The machine's own Node.js serves when present; Debian's is the fallback.
command -v node >/dev/null && command -v npm >/dev/null || extra+=(nodejs npm)
scripts/install-deps.sh "${extra[@]}"
if [[ -f tests/browser/package-lock.json ]]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
# No include may point against the direction of use; checked before the build, as it needs none.
python3 scripts/check-includes.py
scripts/build.sh
ctest --test-dir build --output-on-failure --parallel 2 --timeout 600
