#!/usr/bin/env python3
"""Generates the Unicode tables used by quorvel::base text functions.

Usage: gen_unicode_tables.py <unicode data dir> <output .cpp>

Reads from the Unicode Character Database (Debian's unicode-data package):
  UnicodeData.txt            simple lower/upper case mappings
  SpecialCasing.txt          unconditional full (one-to-many) case mappings
  PropList.txt               White_Space
  DerivedCoreProperties.txt  Cased and Case_Ignorable (for the final-sigma rule)

Writes compact sorted tables (runs of equal case deltas, code point ranges) that the text code
searches with a binary search.
"""
import os
import re
import sys


def parse_code_ranges(path, wanted):
    """Returns {property: [(first, last), ...]} merged and sorted, for the property names wanted."""
    out = {name: [] for name in wanted}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cps, prop = [x.strip() for x in line.split(";")[:2]]
            if prop not in out:
                continue
            if ".." in cps:
                a, b = cps.split("..")
                out[prop].append((int(a, 16), int(b, 16)))
            else:
                out[prop].append((int(cps, 16), int(cps, 16)))
    for name, ranges in out.items():
        ranges.sort()
        merged = []
        for a, b in ranges:
            if merged and a <= merged[-1][1] + 1:
                merged[-1] = (merged[-1][0], max(merged[-1][1], b))
            else:
                merged.append((a, b))
        if not merged:
            sys.exit(f"gen_unicode_tables: no {name} entries in {path}")
        out[name] = merged
    return out


def parse_unicode_data(path):
    lower, upper = {}, {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 15:
                continue
            cp = int(fields[0], 16)
            if fields[12]:
                upper[cp] = int(fields[12], 16)
            if fields[13]:
                lower[cp] = int(fields[13], 16)
    return lower, upper


def parse_special_casing(path):
    """Unconditional full mappings only: entries with a condition list (Final_Sigma, language
    tags, More_Above, ...) are skipped; final sigma is applied by the code itself."""
    lower, upper = {}, {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = [x.strip() for x in line.split(";")]
            # code; lower; title; upper; [condition;] -> a trailing ";" leaves one empty field
            if len(fields) > 4 and fields[4]:
                continue
            cp = int(fields[0], 16)
            lower[cp] = [int(x, 16) for x in fields[1].split()]
            upper[cp] = [int(x, 16) for x in fields[3].split()]
    return lower, upper


def build_runs(mapping):
    """Groups code points with the same delta into runs of stride 1 or 2.

    A stride-2 run only takes a code point whose odd neighbour has no mapping, so no run's span
    holds a code point that belongs to another run; the lookup's "last run starting at or before
    the code point" is then the only candidate."""
    runs = []  # [first, count, stride, delta]
    for cp in sorted(mapping):
        delta = mapping[cp] - cp
        if runs:
            first, count, stride, rdelta = runs[-1]
            last = first + (count - 1) * stride
            if rdelta == delta and count < 0xFFFF:
                if count == 1 and cp - last in (1, 2) and (cp - last == 1 or cp - 1 not in mapping):
                    runs[-1] = [first, 2, cp - last, delta]
                    continue
                if count > 1 and cp - last == stride and (stride == 1 or cp - 1 not in mapping):
                    runs[-1][1] += 1
                    continue
        runs.append([cp, 1, 1, delta])
    return runs


def check_runs(runs, mapping):
    firsts = [r[0] for r in runs]
    import bisect

    def lookup(cp):
        i = bisect.bisect_right(firsts, cp) - 1
        if i < 0:
            return None
        first, count, stride, delta = runs[i]
        off = cp - first
        if off <= (count - 1) * stride and off % stride == 0:
            return cp + delta
        return None

    probes = set()
    for cp in mapping:
        probes.update((cp - 1, cp, cp + 1))
    for cp in probes:
        if cp >= 0 and lookup(cp) != mapping.get(cp):
            sys.exit(f"gen_unicode_tables: run table wrong at U+{cp:04X}")


def special_table(full, simple):
    """Entries whose full mapping differs from the simple one (or from the code point itself)."""
    rows = []
    for cp in sorted(full):
        to = full[cp]
        if to == [simple.get(cp, cp)]:
            continue
        if not 1 <= len(to) <= 3:
            sys.exit(f"gen_unicode_tables: mapping of U+{cp:04X} has {len(to)} code points")
        rows.append((cp, to))
    return rows


def version_of(path):
    with open(path, encoding="utf-8") as f:
        m = re.search(r"-(\d+\.\d+\.\d+)\.txt", f.readline())
    return m.group(1) if m else "unknown"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: gen_unicode_tables.py <unicode data dir> <output .cpp>")
    src, out_path = sys.argv[1], sys.argv[2]
    simple_lower, simple_upper = parse_unicode_data(os.path.join(src, "UnicodeData.txt"))
    full_lower, full_upper = parse_special_casing(os.path.join(src, "SpecialCasing.txt"))
    white = parse_code_ranges(os.path.join(src, "PropList.txt"), ["White_Space"])
    derived_path = os.path.join(src, "DerivedCoreProperties.txt")
    derived = parse_code_ranges(derived_path, ["Cased", "Case_Ignorable"])

    lower_runs = build_runs(simple_lower)
    upper_runs = build_runs(simple_upper)
    check_runs(lower_runs, simple_lower)
    check_runs(upper_runs, simple_upper)

    lines = []
    w = lines.append
    w(f"// Generated by gen_unicode_tables.py from the Unicode Character Database "
      f"{version_of(derived_path)}. Do not edit.")
    w('#include "unicode_tables.hpp"')
    w("")
    w("namespace quorvel::base::unicode {")
    w("namespace {")

    def emit_runs(name, runs):
        w(f"constexpr CaseRun {name}_data[] = {{")
        for first, count, stride, delta in runs:
            w(f"    {{0x{first:X}, {delta}, {count}, {stride}}},")
        w("};")

    def emit_special(name, rows):
        w(f"constexpr SpecialCase {name}_data[] = {{")
        for cp, to in rows:
            padded = to + [0] * (3 - len(to))
            w(f"    {{0x{cp:X}, {{{', '.join(f'0x{x:X}' for x in padded)}}}}},")
        w("};")

    def emit_ranges(name, ranges):
        w(f"constexpr CodeRange {name}_data[] = {{")
        for i in range(0, len(ranges), 4):
            row = " ".join(f"{{0x{a:X}, 0x{b:X}}}," for a, b in ranges[i:i + 4])
            w(f"    {row}")
        w("};")

    emit_runs("simple_lower", lower_runs)
    emit_runs("simple_upper", upper_runs)
    emit_special("special_lower", special_table(full_lower, simple_lower))
    emit_special("special_upper", special_table(full_upper, simple_upper))
    emit_ranges("white_space", white["White_Space"])
    emit_ranges("cased", derived["Cased"])
    emit_ranges("case_ignorable", derived["Case_Ignorable"])
    w("}  // namespace")
    w("")
    for name, kind in [("simple_lower", "CaseRun"), ("simple_upper", "CaseRun"),
                       ("special_lower", "SpecialCase"), ("special_upper", "SpecialCase"),
                       ("white_space", "CodeRange"), ("cased", "CodeRange"),
                       ("case_ignorable", "CodeRange")]:
        w(f"const std::span<const {kind}> {name}{{{name}_data}};")
    w("")
    w("}  // namespace quorvel::base::unicode")

    tmp = out_path + ".tmp"
    os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()
