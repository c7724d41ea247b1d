#!/usr/bin/env python3
"""Writes every character the page's files can show, for cutting the page's fonts down to them.

  page_glyphs.py <ui folder> <out.txt>

The characters are those written in the markup, the scripts and the style sheet, as they stand and
as escapes (\\uXXXX and \\u{...} in scripts, \\XXXX in the style sheet, &#...; and named entities in
the markup), and always printable ASCII and Latin-1: texts that come from outside the page (device
and file names, messages of the native side) mostly stay within those. A character outside them
that no cut font holds is drawn by the system's fonts.
"""
import html.entities
import re
import sys
from pathlib import Path

ALWAYS = [chr(c) for c in range(0x20, 0x7F)] + [chr(c) for c in range(0xA0, 0x100)]


def characters(text, suffix):
    found = set(text)
    if suffix == ".js":
        found.update(chr(int(h, 16)) for h in re.findall(r"\\u([0-9a-fA-F]{4})", text))
        found.update(chr(int(h, 16)) for h in re.findall(r"\\u\{([0-9a-fA-F]{1,6})\}", text))
    elif suffix == ".css":
        found.update(chr(int(h, 16)) for h in re.findall(r"\\([0-9a-fA-F]{1,6})", text))
    elif suffix == ".html":
        found.update(chr(int(h, 16)) for h in re.findall(r"&#[xX]([0-9a-fA-F]+);", text))
        found.update(chr(int(d)) for d in re.findall(r"&#([0-9]+);", text))
        for name in re.findall(r"&([A-Za-z][A-Za-z0-9]*);", text):
            if name in html.entities.name2codepoint:
                found.add(chr(html.entities.name2codepoint[name]))
    return found


def main():
    ui, out = Path(sys.argv[1]), Path(sys.argv[2])
    chars = set(ALWAYS)
    for f in sorted(ui.rglob("*")):
        if f.suffix in (".html", ".js", ".css"):
            chars |= characters(f.read_text(encoding="utf-8"), f.suffix)
    # Control characters and surrogates are not glyphs.
    chars = {c for c in chars if ord(c) >= 0x20 and not 0xD800 <= ord(c) <= 0xDFFF}
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text("".join(sorted(chars)), encoding="utf-8")


if __name__ == "__main__":
    main()
