#!/usr/bin/env bash
# Tests the Windows build (scripts/build-windows.sh first) under Wine, in fresh headless Wine prefixes of
# its own:
# - the release archive as a user runs it: unpacked into a folder whose name has a space and letters
#   beyond ASCII, it prints the banner and the control-panel address, answers /api/status, a second copy
#   of the same account refuses to start (exit status 1), and a shared start ends in the network's error
#   (this machine is offline), never in a failure to locate itself;
# - Ctrl+C in its console ends it the orderly way;
# - the Windows program end to end on the local devnet: the Linux build's devnet test program
#   (tests/devnet/) drives tessaryn-provider-devnet.exe through its panel API in every mode, from Start
#   to serving with work done, Stop, Ctrl+C and an abrupt end, with no child left; in a prefix whose
#   profile is C:\users\José Ünal and with the program in a folder named with such letters too;
# - every test program of build-windows/ through ctest (the Windows platform layer's own tests and the
#   cross-platform tests that build for Windows). Extra arguments go to ctest, e.g. `-R WindowsSecret`.
#   TESSARYN_WINDOWS_TESTS=devnet runs the devnet stage alone.
#
# What Wine cannot show is listed in the README's Windows section; no test here pretends otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=wine-prefix.sh
source scripts/wine-prefix.sh
run=$(mktemp -d "${TMPDIR:-/tmp}/tessaryn-wine.XXXXXX")
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$run"
}
trap cleanup EXIT
start=$SECONDS

# The released program, unpacked as a user does, starts, prints the banner and the control panel's
# address, and answers the status route with the session token from that address; a shared start goes as
# far as an offline machine allows.
start_check() {
  local out=$run/provider.out address host token status folder="$run/Tessaryn Prövider Ünal"
  python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
    build-windows/tessaryn-provider-windows-x64.zip "$folder"
  TESSARYN_NO_BROWSER=1 wine "$folder/tessaryn-provider.exe" >"$out" 2>&1 &
  local pid=$!
  for _ in $(seq 1 240); do
    grep -q 'Private local control panel: http://' "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.25
  done
  address=$(grep -o 'http://127\.0\.0\.1:[0-9]*/#[0-9a-f]*' "$out" | head -1 || true)
  # The console's text mode ends lines with CR LF.
  if [[ -z $address ]] || ! tr -d '\r' <"$out" | grep -qx 'Tessaryn Provider v0.8.0 — shared-model GPU compute'; then
    echo "test-windows: the program did not print the banner and the panel address:" >&2
    cat "$out" >&2
    return 1
  fi
  host=${address#http://}
  host=${host%%/*}
  token=${address#*#}
  status=$(curl -fsS --max-time 20 -H "Authorization: Bearer $token" "http://$host/api/status")
  if [[ $status != *'"phase":"Stopped"'* ]]; then
    echo "test-windows: unexpected status answer: $status" >&2
    kill "$pid" 2>/dev/null || true
    return 1
  fi
  # A second provider of the same account (the same data folder) refuses to start, says why and ends
  # with status 1, while the first one holds the folder's lock.
  local second=$run/second.out code=0
  TESSARYN_NO_BROWSER=1 timeout 60 wine "$folder/tessaryn-provider.exe" >"$second" 2>&1 || code=$?
  if [[ $code != 1 ]] || ! grep -q 'Another Tessaryn Provider is already running for this Windows account' "$second"; then
    echo "test-windows: a second provider of the same account did not refuse to start (status $code):" >&2
    cat "$second" >&2
    kill "$pid" 2>/dev/null || true
    return 1
  fi
  curl -fsS --max-time 20 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d '{"payout":"0x00000000000000000000000000000000000000a1","mode":"shared"}' "http://$host/api/start" >/dev/null
  for _ in $(seq 1 240); do
    status=$(curl -fsS --max-time 20 -H "Authorization: Bearer $token" "http://$host/api/status")
    [[ $status == *'"busy":false'* ]] && break
    sleep 0.25
  done
  kill "$pid" 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
  wait "$pid" 2>/dev/null || true
  if [[ $status != *'"phase":"Error"'* || $status == *'Cannot locate the provider installation'* ]]; then
    echo "test-windows: a shared start offline did not end in the network's error: $status" >&2
    return 1
  fi
  # The session token stays out of the log, as the program itself keeps it out of its own.
  echo "test-windows: the released tessaryn-provider.exe started from \"$folder\", printed its panel address on $host, answered /api/status, kept a second provider of the same account out, and a shared start ended offline with: $(grep -o '"detail":"[^"]*"' <<<"$status")"
}

# Ctrl+C in the provider's console ends it the orderly way (exit status 0; the system's default handler
# would end it with STATUS_CONTROL_C_EXIT instead). Wine gives a program a console only on a terminal, so
# the provider runs on a pseudo-terminal here, whose output carries the console's escape sequences.
interrupt_check() {
  TESSARYN_NO_BROWSER=1 python3 - <<'PY'
import os, pty, re, select, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execvp("wine", ["wine", "build-windows/bin/tessaryn-provider.exe"])
text, out = "", b""
deadline = time.time() + 60
# The console draws spaces as cursor moves and wraps long lines, so escapes and white space are dropped
# before the text is read.
while time.time() < deadline and not re.search(r"controlpanel:http://127\.0\.0\.1:\d+/#[0-9a-f]{64}", text):
    if select.select([fd], [], [], 0.5)[0]:
        try:
            out += os.read(fd, 4096)
        except OSError:
            break
        text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\s", "", out.decode("utf-8", "replace"))
if "Privatelocalcontrolpanel:" not in text:
    print("test-windows: no banner on the console:", repr(text[-400:]), file=sys.stderr)
    os.kill(pid, 9)
    sys.exit(1)
os.write(fd, b"\x03")
sent = time.time()
while time.time() - sent < 30:
    if select.select([fd], [], [], 0.5)[0]:
        try:
            os.read(fd, 4096)
        except OSError:
            pass
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            print(f"test-windows: Ctrl+C ended the provider with status {code}", file=sys.stderr)
            sys.exit(1)
        print(f"test-windows: Ctrl+C ended the provider the orderly way in {time.time() - sent:.1f} s")
        sys.exit(0)
os.kill(pid, 9)
print("test-windows: the provider did not end within 30 s of Ctrl+C", file=sys.stderr)
sys.exit(1)
PY
  wineserver -k >/dev/null 2>&1 || true
}

# The Windows program end to end on the local devnet, as a user drives it (see the header).
devnet_check() {
  local root="$run/Tessaryn Prövider"
  mkdir -p "$root/bin"
  cp build-windows/bin/tessaryn-provider-devnet.exe "$root/bin/"
  cp -r build-windows/devnet "$root/devnet"
  cmake --build build --target devnet_test tessaryn-devnet >/dev/null
  local status=0
  (
    export USER="José Ünal" LANG=C.UTF-8
    wine_prefix "$run/devnet-prefix"
    TESSARYN_DEVNET_DIR="$root/devnet" build/bin/devnet_test
  ) || status=$?
  WINEPREFIX=$run/devnet-prefix wineserver -k >/dev/null 2>&1 || true
  return $status
}

if [[ ${TESSARYN_WINDOWS_TESTS:-} == devnet ]]; then
  step=$SECONDS
  devnet_check
  echo "test-windows: the devnet end to end under Wine took $((SECONDS - step)) s"
  exit 0
fi

wine_prefix "$run/prefix"
echo "test-windows: Wine prefix ready in $((SECONDS - start)) s"
step=$SECONDS
start_check
interrupt_check
echo "test-windows: start and interrupt checks took $((SECONDS - step)) s"
step=$SECONDS
devnet_check
echo "test-windows: the devnet end to end under Wine took $((SECONDS - step)) s"
step=$SECONDS
# Every test is its own Wine process. Now and then one prints its last line and then does not exit
# (about one process in each run of them all, a different one each time, seen only under Wine; two
# causes of stalls are fixed in the program: a deadlock at exit in the C++ runtime, and sends left
# pending on closed sockets). The short limit and two retries keep that from costing minutes or failing
# the run, and ctest's report still names every such test. The slowest test takes under 20 s (the
# first, which also wakes the new prefix, about 35 s), so a minute is limit enough.
ctest --test-dir build-windows --output-on-failure --parallel "${JOBS:-2}" --timeout 60 --repeat until-pass:3 "$@"
echo "test-windows: ctest took $((SECONDS - step)) s; all took $((SECONDS - start)) s"
