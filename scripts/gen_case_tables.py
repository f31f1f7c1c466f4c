#!/usr/bin/env python3
"""Prints the case-mapping range tables of base/unicode.cpp.

The tables hold the simple (one-to-one) upper- and lower-case mappings of the
Unicode character database that ships with Python (unicodedata). The script
also checks that folding as base/unicode.cpp does it (lower of upper, with the
dotted and dotless i kept apart) gives the same classes as simple case
folding. Run: python3 scripts/gen_case_tables.py > tables.inc
"""
import sys
import unicodedata
from collections import defaultdict

MAX = 0x10FFFF


def chars():
    return (c for c in range(MAX + 1) if not 0xD800 <= c <= 0xDFFF)


def simple_upper(c):
    ch = chr(c)
    u = ch.upper()
    if len(u) == 1:
        return ord(u)
    # Full mapping to several characters: the simple mapping, when there is
    # one, equals the single-character title case (U+1F80 -> U+1F88).
    t = ch.title()
    return ord(t) if len(t) == 1 else c


def simple_lower(c):
    if c == 0x130:  # full mapping "i" + U+0307; simple mapping "i"
        return 0x69
    low = chr(c).lower()
    return ord(low) if len(low) == 1 else c


def ranges(f):
    """(lo, hi, delta, stride) runs covering every c with f(c) != c."""
    pts = [(c, f(c) - c) for c in chars() if f(c) != c]
    out, i = [], 0
    while i < len(pts):
        c, d = pts[i]
        j = i
        while j + 1 < len(pts) and pts[j + 1][0] == pts[j][0] + 1 and pts[j + 1][1] == d:
            j += 1
        if j > i:
            out.append((c, pts[j][0], d, 1))
            i = j + 1
            continue
        while abs(d) == 1 and j + 1 < len(pts) and pts[j + 1][0] == pts[j][0] + 2 and pts[j + 1][1] == d:
            j += 1
        out.append((c, pts[j][0], d, 2 if j > i else 1))
        i = j + 1
    return out


def apply(rs, c):
    for lo, hi, d, stride in rs:
        if lo <= c <= hi and (c - lo) % stride == 0:
            return c + d
    return c


def main():
    up, low = ranges(simple_upper), ranges(simple_lower)

    def fold(c):
        return c if c in (0x130, 0x131) else apply(low, apply(up, c))

    classes = defaultdict(set)
    for c in chars():
        assert apply(up, c) == simple_upper(c) and apply(low, c) == simple_lower(c)
        cf = chr(c).casefold()
        if len(cf) == 1:
            assert fold(c) == fold(ord(cf)), hex(c)
            classes[fold(c)].add(cf)
    assert all(len(v) == 1 for v in classes.values())

    print(f"// Unicode {unicodedata.unidata_version}: {len(up)} upper-case and {len(low)} lower-case runs.")
    for name, rs in (("kUpperRuns", up), ("kLowerRuns", low)):
        print(f"constexpr CaseRun {name}[] = {{")
        for lo, hi, d, stride in rs:
            print(f"    {{0x{lo:04X}, 0x{hi:04X}, {d}, {stride}}},")
        print("};")


if __name__ == "__main__":
    sys.exit(main())
