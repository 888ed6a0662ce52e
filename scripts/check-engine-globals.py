#!/usr/bin/env python3
"""Checks the packet driver's structure after a build.

1. Levels: the driver's folders are in levels (the comment above SIEVEDRV_SOURCES in
   kmods/sievedrv_mod/CMakeLists.txt, lowest first); a file includes from its own folder and from lower levels
   only, never from a higher level or from another folder of its own level.
2. Mutable globals: every writable data symbol (.data, .bss and their thread-local forms, not .data.rel.ro) of
   the driver's objects must be on ALLOWED (process-wide or immutable, each with its reason) or on PENDING (engine
   state still to move into the engine's state object; the list only shrinks). A new one fails the check, and
   so does a listed one that is gone (take it off the list).

Usage: check-engine-globals.py [BUILD_DIR]   (default: $VT_TEST_BUILD_DIR or build/test, as test.sh builds)
"""

import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DRIVER = "kmods/sievedrv_mod"
OBJECTS = "kmods/sievedrv_mod/CMakeFiles/sievedrv_mod_objects.dir"

# Process-wide or immutable: allowed outside the engine's state. "file: symbol" as nm -C names it.
ALLOWED = {
    # Which worker context the calling thread is: each worker thread belongs to one engine.
    "pcap/workers.cpp: sievedrv_mod::(anonymous namespace)::t_self": "the calling thread's own worker context",
    # A port's reader thread collects one burst at a time; the burst names the engine whose ring it goes to.
    "pcap/port.cpp: sievedrv_mod::(anonymous namespace)::t_burst": "the calling reader thread's burst in progress",
}

# Engine state still kept in globals, to move into the engine's state object. Only ever remove entries.
PENDING = """
"""

# Writable data sections; .data.rel.ro holds constants that only need relocating.
WRITABLE = re.compile(r"^\.(data|bss|tdata|tbss)(\.|$)")
READ_ONLY = re.compile(r"^\.data\.rel\.ro(\.|$)")
# Compiler and sanitizer bookkeeping, not program state.
NOT_STATE = re.compile(r"^(vtable for |typeinfo|VTT for |construction vtable|guard variable|__asan|__odr_asan|"
                       r"__ubsan|__sancov|__gcov|_GLOBAL__|\.)")


def fail(lines):
    for line in lines:
        print(f"check-engine-globals: {line}", file=sys.stderr)
    sys.exit(1)


def git_files(pattern):
    out = subprocess.run(["git", "ls-files", pattern], cwd=ROOT, check=True, capture_output=True, text=True)
    return sorted(f for f in out.stdout.splitlines() if f)


def levels():
    text = open(os.path.join(ROOT, DRIVER, "CMakeLists.txt"), encoding="utf-8").read()
    m = re.search(r"^#\s+(\w+(?:\s*[<,]\s*\w+)+)\s*$", text, re.M)
    if not m:
        fail([f"no level order (a comment line 'core < ... < start') in {DRIVER}/CMakeLists.txt"])
    order = {}
    for rank, group in enumerate(m.group(1).split("<")):
        for folder in group.split(","):
            order[folder.strip()] = rank
    return order


def check_levels(order):
    include = re.compile(r'^\s*#\s*include\s+"(\w+)/[^"]+"', re.M)
    errors = []
    for path in git_files(f"{DRIVER}/*"):
        rel = path[len(DRIVER) + 1:]
        folder = rel.split("/")[0]
        if folder not in order or not rel.endswith((".cpp", ".h")):
            continue
        text = open(os.path.join(ROOT, path), encoding="utf-8").read()
        for target in include.findall(text):
            if target not in order or target == folder:
                continue
            if order[target] > order[folder]:
                errors.append(f"{rel} includes {target}/, a higher level")
            elif order[target] == order[folder]:
                errors.append(f"{rel} includes {target}/, a folder of its own level")
    return errors


def driver_sources():
    text = open(os.path.join(ROOT, DRIVER, "CMakeLists.txt"), encoding="utf-8").read()
    m = re.search(r"set\(SIEVEDRV_SOURCES\s+([^)]*)\)", text)
    if not m:
        fail([f"no SIEVEDRV_SOURCES list in {DRIVER}/CMakeLists.txt"])
    return m.group(1).split()


def object_globals(obj):
    """The mutable data symbols an object defines: (name as nm -C names it, section)."""
    out = subprocess.run(["nm", "-C", "-f", "sysv", "--defined-only", obj], check=True, capture_output=True,
                         text=True).stdout
    found = []
    for line in out.splitlines():
        cols = [c.strip() for c in line.split("|")]
        if len(cols) < 7 or cols[2] not in ("B", "b", "D", "d"):
            continue
        name, section = cols[0], cols[6]
        if WRITABLE.match(section) and not READ_ONLY.match(section) and not NOT_STATE.match(name):
            found.append((name, section))
    return found


def list_errors(found, allowed, pending, outside):
    """A found global on neither list, and a listed one no longer found."""
    errors = [f"{outside}: {key} ({found[key]})" for key in sorted(found) if key not in allowed and key not in pending]
    errors += [f"listed but no longer defined (remove it from the list): {key}"
               for key in sorted(set(allowed) | pending) if key not in found]
    return errors


def writable_symbols(build):
    found = {}
    missing = []
    for rel in driver_sources():
        obj = os.path.join(build, OBJECTS, rel + ".o")
        if not os.path.exists(obj):
            missing.append(obj)
            continue
        for name, section in object_globals(obj):
            found[f"{rel}: {name}"] = section
    if missing:
        fail([f"object not built: {m}" for m in missing] + ["build the driver first (cmake --build BUILD_DIR)"])
    return found


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("VT_TEST_BUILD_DIR", "build/test")
    if not os.path.isabs(build):
        build = os.path.join(ROOT, build)
    order = levels()
    errors = check_levels(order)
    pending = {line.strip() for line in PENDING.splitlines() if line.strip()}
    found = writable_symbols(build)
    errors += list_errors(found, ALLOWED, pending, "mutable global outside the engine's state")
    if errors:
        fail(errors)
    print(f"check-engine-globals: {len(order)} folders in levels; {len(found)} writable globals, "
          f"{len(pending)} still to move into the engine's state.")


if __name__ == "__main__":
    main()
