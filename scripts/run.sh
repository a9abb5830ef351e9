#!/usr/bin/env bash
# Builds the provider and runs it with the local simulated network.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh xdg-utils
scripts/build.sh
if [[ -x build/bin/tessaryn-devnet ]]; then
  exec build/bin/tessaryn-devnet "$@"
fi
exec build/bin/tessaryn-provider
