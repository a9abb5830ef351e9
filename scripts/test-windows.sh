#!/usr/bin/env bash
# Tests the Windows build (scripts/build-windows.sh first) under Wine, in a fresh headless Wine prefix of
# its own: the program's start (banner, control-panel address, an answered /api/status), then every test
# program of build-windows/ through ctest (the Windows platform layer's own tests and the cross-platform
# tests that build for Windows). Extra arguments go to ctest, e.g. `-R WindowsSecret`.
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
wine_prefix "$run/prefix"
echo "test-windows: Wine prefix ready in $((SECONDS - start)) s"

# The program starts, prints the banner and the control panel's address, and answers the status route
# with the session token from that address.
start_check() {
  local out=$run/provider.out address host token status
  TESSARYN_NO_BROWSER=1 wine build-windows/bin/tessaryn-provider.exe >"$out" 2>&1 &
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
  kill "$pid" 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
  wait "$pid" 2>/dev/null || true
  if [[ $status != *'"phase":"Stopped"'* ]]; then
    echo "test-windows: unexpected status answer: $status" >&2
    return 1
  fi
  # The session token stays out of the log, as the program itself keeps it out of its own.
  echo "test-windows: tessaryn-provider.exe started, printed its panel address on $host and answered /api/status"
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

step=$SECONDS
start_check
interrupt_check
echo "test-windows: start and interrupt checks took $((SECONDS - step)) s"
step=$SECONDS
# Every test is its own Wine process. Now and then one prints its last line and then does not exit
# (about one process in each run of them all, a different one each time, seen only under Wine; two
# causes of stalls are fixed in the program: a deadlock at exit in the C++ runtime, and sends left
# pending on closed sockets). The short limit and two retries keep that from costing minutes or failing
# the run, and ctest's report still names every such test. The slowest test takes under 20 s (the
# first, which also wakes the new prefix, about 35 s), so a minute is limit enough.
ctest --test-dir build-windows --output-on-failure --parallel "${JOBS:-2}" --timeout 60 --repeat until-pass:3 "$@"
echo "test-windows: ctest took $((SECONDS - step)) s; all took $((SECONDS - start)) s"
