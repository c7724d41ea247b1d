#!/usr/bin/env python3
"""Writes the C++ table of the page's files, run by the build.

Every file below the page folder becomes one entry: its path from the folder with a leading "/"
and forward slashes, its bytes as one brotli stream, and its size as served. Each script (".js")
is hashed for the content security policy: CR LF turned into LF, SHA-256, base64, written as
"'sha256-<base64>'"; the hashes are sorted. Each HTML file gets the hashes of its inline scripts
(none for our page). The table is sorted by path so that the program finds a path by exact match.

Usage: embed_assets.py PAGE_DIR OUT.cpp
"""
import base64
import hashlib
import os
import re
import sys

import brotli

INLINE_SCRIPT = re.compile(rb"<script\b(?![^>]*\bsrc\s*=)[^>]*>(.*?)</script\s*>", re.S | re.I)


def script_hash(text: bytes) -> str:
    digest = hashlib.sha256(text.replace(b"\r\n", b"\n")).digest()
    return "'sha256-" + base64.b64encode(digest).decode("ascii") + "'"


def page_files(root: str):
    out = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            with open(full, "rb") as f:
                out.append(("/" + rel, f.read()))
    out.sort(key=lambda e: e[0].encode("utf-8"))
    return out


def cpp_text(s: str) -> str:
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def byte_lines(data: bytes) -> str:
    lines = []
    for i in range(0, len(data), 24):
        lines.append("".join("%d," % b for b in data[i:i + 24]))
    return "\n".join(lines)


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root, out_path = sys.argv[1], sys.argv[2]
    files = page_files(root)
    if not files:
        print("embed_assets: no files below " + root, file=sys.stderr)
        return 1
    arrays, entries, hashes, inline = [], [], [], []
    for i, (path, data) in enumerate(files):
        stored = brotli.compress(data, quality=11, lgwin=22)
        if brotli.decompress(stored) != data:
            print("embed_assets: brotli round trip failed for " + path, file=sys.stderr)
            return 1
        arrays.append("const std::uint8_t f%d[] = {\n%s\n};" % (i, byte_lines(stored)))
        entries.append("    {%s, {f%d, %d}, %d}," % (cpp_text(path), i, len(stored), len(data)))
        if path.endswith(".js"):
            hashes.append(script_hash(data))
        if path.endswith(".html"):
            found = sorted(script_hash(m) for m in INLINE_SCRIPT.findall(data))
            inline.append("    r.inline_hashes[%s] = {%s};" %
                          (cpp_text(path), ", ".join(cpp_text(h) for h in found)))
    hashes.sort()
    text = "\n".join([
        "// Generated from the page folder when the program is built; do not edit.",
        '#include "quorvel/studio/shell/context.hpp"',
        "",
        "#include <cstdint>",
        "",
        "namespace quorvel::studio::shell {",
        "namespace {",
        "\n".join(arrays),
        "const Asset table[] = {",
        "\n".join(entries),
        "};",
        "}  // namespace",
        "",
        "const AssetRecord& embedded_assets() {",
        "  static const AssetRecord record = [] {",
        "    AssetRecord r;",
        "    r.files.assign(std::begin(table), std::end(table));",
        "    r.script_hashes = {%s};" % ", ".join(cpp_text(h) for h in hashes),
        "\n".join(inline),
        "    return r;",
        "  }();",
        "  return record;",
        "}",
        "",
        "}  // namespace quorvel::studio::shell",
        "",
    ])
    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(tmp, out_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
