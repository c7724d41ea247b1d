#!/usr/bin/env python3
"""Placeholder until the Unicode table generator lands: writes an empty translation unit."""
import sys
with open(sys.argv[2], "w") as f:
    f.write("// generated\n")
