#!/usr/bin/env python3
"""Prints the printable-character range table of base/literal.cpp.

Printable are the characters of the Unicode general categories L (letters),
M (marks), N (numbers), P (punctuation) and S (symbols), and the blank
U+0020, as in the Unicode character database that ships with Python
(unicodedata). Run: python3 scripts/gen_print_table.py > table.inc
"""
import sys
import unicodedata

MAX = 0x10FFFF


def printable(c):
    if c == 0x20:
        return True
    if 0xD800 <= c <= 0xDFFF:
        return False
    return unicodedata.category(chr(c))[0] in "LMNPS"


def ranges():
    out, lo = [], None
    for c in range(MAX + 2):
        p = c <= MAX and printable(c)
        if p and lo is None:
            lo = c
        elif not p and lo is not None:
            out.append((lo, c - 1))
            lo = None
    return out


def main():
    rs = ranges()
    print(f"// Unicode {unicodedata.unidata_version}: {len(rs)} runs of printable characters.")
    print("constexpr PrintRun kPrintRuns[] = {")
    for lo, hi in rs:
        print(f"    {{0x{lo:04X}, 0x{hi:04X}}},")
    print("};")


if __name__ == "__main__":
    sys.exit(main())
