#!/usr/bin/env python3
"""Fails when a source file under src/ includes a header of a package its own package does not link.

The link lines of src/CMakeLists.txt are the authority on which package builds on which (see "Direction of
use" in src/provider/README.md). A package may include its own headers, those of the packages its
target_link_libraries line names, and those of the base (core, platform, net) that it reaches through any of
its links. Any other package (inference, weightcache, residentclient, a provider folder) must be named on its
own link line: reaching the shared mode's client library through the shared mode, say, is a side door that
would let the application depend on what only the mode should know. Prints every offending line as
"file:line: #include ... (package a does not link package b)" and exits 1; exits 0 when none.
Usage: scripts/check-includes.py [source-root] (default: the repository this script lives in).
"""

import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
src = root / "src"
cmake = (src / "CMakeLists.txt").read_text()

# tessaryn_package(<target> <folder>) declares a package; its sources are that folder's (and its platform
# subfolder's) files.
folder_of = dict(re.findall(r"tessaryn_package\(\s*(\S+)\s+(\S+?)\s*\)", cmake))
links = {target: set() for target in folder_of}
for target, args in re.findall(r"target_link_libraries\(\s*(\S+)\s+([^)]*)\)", cmake, re.S):
    if target in links:
        links[target].update(word for word in args.split() if word in folder_of)

# The layers every package builds on.
base = {target for target, folder in folder_of.items() if folder in ("core", "platform", "net")}


def reached(target, seen=None):
    """Every package `target` links, directly or through the packages it links."""
    seen = set() if seen is None else seen
    for used in links[target] - seen:
        seen.add(used)
        reached(used, seen)
    return seen


allowed = {target: links[target] | (reached(target) & base) for target in folder_of}

# Longest folder first, so that "provider/modes/shared/x.h" names the shared mode, not "provider".
folders = sorted(folder_of.items(), key=lambda item: -len(item[1]))


def package_of(path):
    """The package whose folder holds `path` (relative to src/), or None for what no package builds."""
    for target, folder in folders:
        if path == folder or path.startswith(folder + "/"):
            rest = path[len(folder) + 1:]
            # A package owns its own files and its platform subfolders, not another package's folder below.
            if "/" not in rest or rest.split("/")[0] in ("posix", "windows"):
                return target
    return None


include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
offences = []
for file in sorted(src.rglob("*")):
    if file.suffix not in (".h", ".cc"):
        continue
    relative = file.relative_to(src).as_posix()
    user = package_of(relative)
    if user is None:
        continue
    for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
        match = include.match(line)
        if not match:
            continue
        used = package_of(match.group(1))
        if used is None or used == user or used in allowed[user]:
            continue
        offences.append(f"src/{relative}:{number}: {line.strip()}  ({user} does not link {used})")

if offences:
    print("Includes against the direction of use (the link lines of src/CMakeLists.txt):", file=sys.stderr)
    print("\n".join(offences), file=sys.stderr)
    sys.exit(1)
