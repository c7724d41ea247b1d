#!/usr/bin/env python3
"""The library layer rule, checked: a library includes only its own headers and those of the
libraries below it, and nothing in libs/ includes the application's headers.

Reads every `#include "quorvel/<lib>/..."` and `#include <quorvel/<lib>/...>` in
libs/*/include, libs/*/src and libs/*/testing and prints one line per include that breaks the
rule (file:line, what it includes, why). Exit status 1 when there is any, 2 when the tree does not
look like ours.

Usage: check_layers.py <source folder>

LAYERS below is the one statement of the layer order; docs/ARCHITECTURE.md states the same.
"""
import pathlib
import re
import sys

# Library -> layer. A library may include a library of a strictly lower layer (and itself);
# libraries of one layer do not include each other.
LAYERS = {
    "base": 0,
    "os": 1,
    "brand": 1,
    "engine": 2,
    "rack": 2,
    "hal": 2,
    "goxlr": 3,
}
# Header folders that no library may include at all.
APPLICATION = {"studio"}

SCANNED = ("include", "src", "testing")
SOURCE_SUFFIXES = {".h", ".hpp", ".hh", ".c", ".cc", ".cpp", ".cxx", ".inc", ".ipp", ".mm"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]quorvel/([A-Za-z0-9_-]+)/')


def library_files(lib_dir):
    for sub in SCANNED:
        root = lib_dir / sub
        if not root.is_dir():
            continue
        for path in sorted(root.rglob("*")):
            if path.is_file() and path.suffix in SOURCE_SUFFIXES:
                yield path


def why_refused(lib, target):
    """The reason `lib` may not include `quorvel/<target>/`, or None when it may."""
    if target == lib:
        return None
    if target in APPLICATION:
        return "a library includes no application header"
    if target not in LAYERS:
        return f"quorvel/{target}/ is no library of the layer table"
    if LAYERS[target] >= LAYERS[lib]:
        return (f"{target} (layer {LAYERS[target]}) is not below {lib} (layer {LAYERS[lib]})")
    return None


def check(source):
    libs = source / "libs"
    lib_dirs = sorted(p for p in libs.glob("quorvel-*") if p.is_dir())
    if not lib_dirs:
        print(f"check_layers: no libraries under {libs}", file=sys.stderr)
        return 2
    faults = []
    for lib_dir in lib_dirs:
        lib = lib_dir.name.removeprefix("quorvel-")
        if lib not in LAYERS:
            faults.append(f"{lib_dir.relative_to(source)}: library {lib} has no layer in the table")
            continue
        for path in library_files(lib_dir):
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), start=1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                reason = why_refused(lib, m.group(1))
                if reason:
                    faults.append(f"{path.relative_to(source)}:{number}: {line.strip()}: {reason}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layers: {len(faults)} include(s) break the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: check_layers.py <source folder>", file=sys.stderr)
        sys.exit(2)
    sys.exit(check(pathlib.Path(sys.argv[1]).resolve()))
