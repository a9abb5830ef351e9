#!/usr/bin/env bash
# Pins every download of a release-data folder: fetches each pinned URL (an object with "url", "sha256"
# and "size" in any of the folder's JSON files), then fills in the size and SHA-256 where the digest is
# still a placeholder (anything but 64 lowercase hexadecimal digits) and verifies them where it is real.
# The JSON files are rewritten in place, only when a pin changed.
#
#   scripts/pin-release.sh [--update] RELEASE_DIR
#
# --update also replaces real digests and sizes that no longer match the download (after checking why).
# A URL that answers with an HTTP error, with an HTML page or with nothing gets no pin; a real digest that
# does not match is reported and left as it is. The exit status is 1 when any URL failed, else 0.
# Plain http is accepted only for loopback addresses (local test servers); redirects must go to https.
set -euo pipefail

update=0
if [[ ${1:-} == --update ]]; then
  update=1
  shift
fi
if [[ $# -ne 1 || ! -d $1 ]]; then
  echo "usage: scripts/pin-release.sh [--update] RELEASE_DIR" >&2
  exit 2
fi
command -v curl >/dev/null || { echo "pin-release: curl is needed" >&2; exit 2; }
command -v python3 >/dev/null || { echo "pin-release: python3 is needed" >&2; exit 2; }

exec python3 - "$1" "$update" <<'PY'
import glob, hashlib, json, os, re, subprocess, sys, tempfile
from urllib.parse import urlsplit

folder, update = sys.argv[1], sys.argv[2] == "1"
DIGEST = re.compile(r"^[0-9a-f]{64}$")
LOOPBACK = {"127.0.0.1", "localhost", "::1"}

def artifacts(node, found):
    """Every object of the document that pins a download, in document order."""
    if isinstance(node, dict):
        if isinstance(node.get("url"), str) and isinstance(node.get("sha256"), str) \
                and isinstance(node.get("size"), int) and not isinstance(node.get("size"), bool):
            found.append(node)
        for value in node.values():
            artifacts(value, found)
    elif isinstance(node, list):
        for value in node:
            artifacts(value, found)
    return found

def looks_like_html(head, content_type):
    if "html" in content_type.lower():
        return True
    start = head.lstrip().lower()
    return start.startswith(b"<!doctype html") or start.startswith(b"<html")

def fetch(url, scratch):
    """(size, sha256) of the download, or raises ValueError saying why there is no pin."""
    parts = urlsplit(url)
    if parts.scheme != "https" and not (parts.scheme == "http" and parts.hostname in LOOPBACK):
        raise ValueError("only https (or http on loopback) is fetched")
    target = os.path.join(scratch, "download")
    result = subprocess.run(
        ["curl", "--silent", "--show-error", "--location", "--max-redirs", "9", "--proto-redir", "=https",
         "--connect-timeout", "30", "--output", target, "--write-out", "%{http_code}\n%{content_type}", url],
        capture_output=True, text=True)
    if result.returncode != 0:
        raise ValueError("download failed: " + (result.stderr.strip() or "curl exit %d" % result.returncode))
    status_text, _, content_type = result.stdout.partition("\n")
    status = int(status_text or "0")
    if status >= 400 or status != 200:
        raise ValueError("the server answered HTTP %d" % status)
    digest, size = hashlib.sha256(), 0
    with open(target, "rb") as f:
        head = f.read(512)
        f.seek(0)
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
            size += len(block)
    os.remove(target)
    if size == 0:
        raise ValueError("the server answered with an empty body")
    if looks_like_html(head, content_type):
        raise ValueError("the server answered with an HTML page, not the file")
    return size, digest.hexdigest()

documents = {}
for path in sorted(glob.glob(os.path.join(folder, "*.json"))):
    with open(path, encoding="utf-8") as f:
        documents[path] = json.load(f)

failures, changed, results = 0, set(), {}
with tempfile.TemporaryDirectory(prefix="pin-release-") as scratch:
    for path, document in documents.items():
        for pin in artifacts(document, []):
            url = pin["url"]
            name = "%s: %s" % (os.path.basename(path), url)
            if url not in results:
                try:
                    results[url] = fetch(url, scratch)
                except ValueError as why:
                    results[url] = str(why)
            got = results[url]
            if isinstance(got, str):
                print("NO PIN   %s: %s" % (name, got), file=sys.stderr)
                failures += 1
                continue
            size, sha = got
            if DIGEST.match(pin["sha256"]) and not update:
                if (pin["sha256"], pin["size"]) == (sha, size):
                    print("VERIFIED %s" % name)
                else:
                    print("MISMATCH %s: pinned %s (%d bytes), downloaded %s (%d bytes); run with --update to replace"
                          % (name, pin["sha256"], pin["size"], sha, size), file=sys.stderr)
                    failures += 1
                continue
            if (pin["sha256"], pin["size"]) != (sha, size):
                pin["sha256"], pin["size"] = sha, size
                changed.add(path)
                print("PINNED   %s: %s (%d bytes)" % (name, sha, size))
            else:
                print("VERIFIED %s" % name)

for path in sorted(changed):
    text = json.dumps(documents[path], indent=2, ensure_ascii=False) + "\n"
    fd, temporary = tempfile.mkstemp(prefix=".pin-", dir=os.path.dirname(path) or ".")
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(temporary, 0o644)
    os.replace(temporary, path)
    print("wrote %s" % path)

sys.exit(1 if failures else 0)
PY
