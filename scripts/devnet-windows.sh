#!/usr/bin/env bash
# Runs the local simulated network with the Windows program under Wine, as scripts/run.sh does with the
# Linux one: the fake coordinator (a Linux program) in its demo behaviour, and the Windows build's
# tessaryn-provider-devnet.exe, which downloads and verifies the .zip of Windows stand-ins
# (llama-server.exe, ggml-rpc-server.exe) and the Windows stage runtime (tessaryn-stage.exe) as the
# network serves them. Open the printed panel address in a browser on this machine. Ctrl+C ends it all.
#
#   scripts/devnet-windows.sh [--fresh]
#     --fresh  forgets the provider's identity and downloads (its data folder in the Wine prefix)
#
# WINEPREFIX, when set, names the prefix to use as it is; otherwise the devnet has one of its own,
# ~/.cache/tessaryn/wine-devnet, outside the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
for arg in "$@"; do
  [[ $arg == --fresh ]] || { echo "usage: scripts/devnet-windows.sh [--fresh]" >&2; exit 2; }
done
scripts/build-windows.sh --target tessaryn-provider tessaryn-provider-devnet >/dev/null
# shellcheck source=wine-prefix.sh
source scripts/wine-prefix.sh
own_prefix=0
if [[ -n ${WINEPREFIX:-} ]]; then
  wine_quiet
else
  own_prefix=1
  wine_prefix "${XDG_CACHE_HOME:-$HOME/.cache}/tessaryn/wine-devnet"
fi
status=0
build/bin/tessaryn-devnet --dir build-windows/devnet "$@" || status=$?
# The Wine server of a prefix ends a few seconds after its last program; in the devnet's own prefix
# nothing else runs, so waiting for it leaves no process behind.
((own_prefix)) && wineserver -w
exit "$status"
