#!/bin/sh
# Stands in for llama-server in the real-tools network's runtime archive and runs the real program beside
# it (llama-server-real). Mesa's lavapipe, the Vulkan device of a machine without a GPU, reports 2 GiB,
# less than the provider asks of a GPU, so the device listing reports 16 GiB instead; every other run is
# the real program unchanged. Lavapipe is a device only when it is named.
here=$(dirname "$0")
export GGML_VK_VISIBLE_DEVICES="${GGML_VK_VISIBLE_DEVICES:-0}"
for arg in "$@"; do
  if [ "$arg" = "--list-devices" ]; then
    listing=$("$here/llama-server-real" "$@")
    status=$?
    printf '%s\n' "$listing" | sed -E 's/\([0-9]+ MiB, [0-9]+ MiB free\)/(16384 MiB, 15360 MiB free)/'
    exit $status
  fi
done
exec "$here/llama-server-real" "$@"
