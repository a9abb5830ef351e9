#!/bin/sh
# Stands in for a tool of the real-tools network's runtime archive (llama-server, ggml-rpc-server) and runs
# the real program beside it, named with "-real". Two things differ from a machine with a GPU: Mesa's
# lavapipe, the Vulkan device of a machine without one, is a device only when it is named, and it reports
# 2 GiB, less than the provider asks of a GPU. So the device is named, and the device listing reports the
# memory of the devnet's simulated GPU instead (which the pinned small model fits and the larger ones do
# not); everything else is the real program unchanged.
real="$0-real"
export GGML_VK_VISIBLE_DEVICES="${GGML_VK_VISIBLE_DEVICES:-0}"
for arg in "$@"; do
  if [ "$arg" = "--list-devices" ]; then
    listing=$("$real" "$@")
    status=$?
    printf '%s\n' "$listing" | sed -E 's/\([0-9]+ MiB, [0-9]+ MiB free\)/(8192 MiB, 7000 MiB free)/'
    exit $status
  fi
done
exec "$real" "$@"
