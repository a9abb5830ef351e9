#!/usr/bin/env bash
# Configures and builds the release configuration into build/ (programs in build/bin/).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build build --parallel "$(nproc)"
