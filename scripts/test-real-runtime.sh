#!/usr/bin/env bash
# Runs the provider against the real llama.cpp tools of the pinned release.
#
#   scripts/test-real-runtime.sh LLAMA_SRC     a llama.cpp source tree at the pinned release
#
# Builds llama-server and ggml-rpc-server from LLAMA_SRC (Vulkan and RPC on, no network downloads, static
# libraries), makes a tiny random-weight llama model from the tree's vocab-only file, then builds the
# provider against a local network whose runtime archive holds these tools and runs the tests labelled
# real_runtime: the individual and the collective mode end to end against the fake coordinator. Without
# a GPU the tools run on Mesa's lavapipe.
#
# The llama.cpp build takes most of an hour on two cores, so it is kept outside the checkout, in
# $TESSARYN_REAL_CACHE (default ~/.cache/tessaryn/real-runtime), keyed by the source tree and this
# script. The source tree itself is never changed: the build works on a copy.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if (($# != 1)) || [[ ! -f $1/CMakeLists.txt || ! -d $1/ggml/src/ggml-vulkan ]]; then
  echo "usage: scripts/test-real-runtime.sh LLAMA_SRC   (a llama.cpp source tree at release b10107)" >&2
  exit 2
fi
src=$(cd "$1" && pwd)
cache=${TESSARYN_REAL_CACHE:-$HOME/.cache/tessaryn/real-runtime}
release_number=10107
release_commit=c0bc8591e

"$root/scripts/install-deps.sh" glslc libvulkan-dev spirv-headers mesa-vulkan-drivers vulkan-tools python3-numpy

# The key covers the tree's files (its commit when it is a clean git checkout) and this script's build steps.
if git -C "$src" rev-parse --verify -q HEAD >/dev/null 2>&1 && [[ -z $(git -C "$src" status --porcelain 2>/dev/null) ]]; then
  tree_id=$(git -C "$src" rev-parse HEAD)
else
  tree_id=$(cd "$src" && find . -path ./build -prune -o -path ./.git -prune -o -type f -printf '%P %s %T@\n' | sort | sha256sum)
fi
key=$( (echo "$tree_id"; sed -n '/^# --- llama.cpp build ---/,/^# --- end of build ---/p' "$0") | sha256sum | cut -c1-16)
tools="$cache/tools-$key"

# --- llama.cpp build ---
if [[ ! -x $tools/llama-server || ! -x $tools/ggml-rpc-server ]]; then
  work="$cache/work-$key"
  rm -rf "$work"
  mkdir -p "$work/src"
  echo "Copying the llama.cpp tree to $work/src"
  (cd "$src" && tar --exclude=./.git --exclude=./build -cf - .) | tar -C "$work/src" -xf -
  # Debian 12's Vulkan headers (1.3.239) predate VK_EXT_layer_settings; the instance is created without
  # the validation-layer settings there. Only the test build's copy is changed.
  python3 - "$work/src/ggml/src/ggml-vulkan/ggml-vulkan.cpp" <<'PY'
import re, sys
path = sys.argv[1]
text = open(path).read()
start = text.index("    VkBool32 enable_best_practice = layer_settings;")
end_marker = "&layer_setting_info);\n"
end = text.index(end_marker, start) + len(end_marker)
block = text[start:end]
plain = ("    (void)layer_settings;\n"
         "    vk::InstanceCreateInfo instance_create_info(vk::InstanceCreateFlags{}, &app_info, layers, extensions);\n")
text = text[:start] + "#ifdef VK_EXT_layer_settings\n" + block + "#else\n" + plain + "#endif\n" + text[end:]
open(path, "w").write(text)
PY
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
    -DGGML_VULKAN=ON -DGGML_RPC=ON -DBUILD_SHARED_LIBS=OFF -DLLAMA_OPENSSL=OFF \
    -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
    -DLLAMA_BUILD_APP=OFF -DLLAMA_BUILD_NUMBER=$release_number -DLLAMA_BUILD_COMMIT=$release_commit
  started=$SECONDS
  cmake --build "$work/build" --target llama-server ggml-rpc-server -- -j"$(nproc)"
  echo "llama.cpp tools built in $((SECONDS - started)) s"
  mkdir -p "$tools.tmp"
  cp "$work/build/bin/llama-server" "$work/build/bin/ggml-rpc-server" "$tools.tmp/"
  # The vocab file and gguf-py make the test model; keep them with the tools so the model can be remade.
  cp "$work/src/models/ggml-vocab-llama-spm.gguf" "$tools.tmp/"
  cp -r "$work/src/gguf-py" "$tools.tmp/gguf-py"
  rm -rf "$tools"
  mv "$tools.tmp" "$tools"
  rm -rf "$work"
fi
# --- end of build ---

version=$(GGML_VK_VISIBLE_DEVICES=0 "$tools/llama-server" --version 2>&1 || true)
if ! grep -q "version: $release_number ($release_commit)" <<<"$version"; then
  echo "The built llama-server does not report release b$release_number ($release_commit):" >&2
  echo "$version" >&2
  exit 1
fi

# Named by the generator's content, so a changed generator makes a new model.
model="$tools/tiny-llama-$(sha256sum "$root/tests/real_runtime/make_tiny_llama.py" | cut -c1-12).gguf"
if [[ ! -f $model ]]; then
  # Debian's python3 with Debian's numpy, whatever else the PATH offers.
  PYTHONPATH="$tools/gguf-py" /usr/bin/python3 "$root/tests/real_runtime/make_tiny_llama.py" \
    --vocab "$tools/ggml-vocab-llama-spm.gguf" --out "$model.tmp"
  mv "$model.tmp" "$model"
fi

build="$root/build-real"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTESSARYN_REAL_TOOLS="$tools" -DTESSARYN_REAL_MODEL="$model"
cmake --build "$build" --target real_runtime_test tessaryn_realnet
# Verbose, so that the measured figures (time to "Serving" and to "Sharing GPU", tokens per second) show.
ctest --test-dir "$build" -L real_runtime --verbose --timeout 900
