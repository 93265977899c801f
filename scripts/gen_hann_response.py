#!/usr/bin/python3
"""Generates `_hann_response`, the sinusoid writer's kernel table (51 rows of 14 taps).

Row w (w = 0 … 50) holds the magnitude response of an N-point Hann window at the 14 integer bin
distances x = t − 6 − w/100 (t = 0 … 13) from a sinusoid lying w/100 of a bin above its centre bin,
normalised to 1 at x = 0. For large N the response is the closed form

    |W(x)| = |sin(πx) / (πx·(1 − x²))|        (1 at x = 0, 1/2 at x = ±1)

which this script evaluates (in double precision, stored as float). Three rows are also known as
published five-decimal values; the script checks that the table stays within 2·10⁻⁴ of them.

Run it to rewrite the table:   scripts/gen_hann_response.py
Check the committed table:     scripts/gen_hann_response.py --check
"""
import argparse
import math
import os
import sys

ROWS = 51
TAPS = 14
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "vocoder", "src", "vocoder", "hann_response.h")

KNOWN = {
    0: [0, 0, 0, 0, 0.00001, 0.49997, 1.00000, 0.50003, 0.00001, 0, 0, 0, 0, 0],
    25: [0.00095, 0.00161, 0.00310, 0.00724, 0.02462, 0.32013, 0.96035, 0.68593, 0.06235, 0.01247,
         0.00459, 0.00220, 0.00122, 0.00075],
    50: [0.00117, 0.00196, 0.00366, 0.00807, 0.02424, 0.16981, 0.84890, 0.84876, 0.16972, 0.02426,
         0.00809, 0.00368, 0.00198, 0.00119],
}
TOLERANCE = 2e-4


def response(x):
    if abs(x) < 1e-12:
        return 1.0
    if abs(abs(x) - 1.0) < 1e-12:
        return 0.5
    if abs(x - round(x)) < 1e-12:
        return 0.0      # the other whole-bin distances are the window's zeros
    return abs(math.sin(math.pi * x) / (math.pi * x * (1.0 - x * x)))


def table():
    return [[response(t - 6 - w / 100.0) for t in range(TAPS)] for w in range(ROWS)]


def render(rows):
    lines = [
        "#pragma once",
        "// GENERATED FILE, do not edit: written by scripts/gen_hann_response.py (re-run it to change).",
        "//",
        "// The Hann window's magnitude response |sin(πx)/(πx·(1 − x²))| at the 14 integer bin distances",
        "// x = t − 6 − w/100 (t = 0 … 13) from a sinusoid w/100 of a bin above its centre bin (row w),",
        "// normalised to 1 at x = 0.",
        "#include <array>",
        "",
        f"inline constexpr std::array<std::array<float, {TAPS}>, {ROWS}> _hann_response = {{{{",
    ]
    for w, row in enumerate(rows):
        vals = ", ".join(f"{float(v)!r}f" if v == int(v) else f"{v:.9g}f" for v in row)
        lines.append(f"    {{{{{vals}}}}},  // {w}")
    lines.append("}};")
    return "\n".join(lines) + "\n"


def check_known(rows):
    worst = 0.0
    for w, ref in KNOWN.items():
        for t in range(TAPS):
            worst = max(worst, abs(rows[w][t] - ref[t]))
    return worst


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--check", action="store_true", help="fail when the committed table differs")
    args = ap.parse_args()
    rows = table()
    worst = check_known(rows)
    if worst > TOLERANCE:
        print(f"table is {worst:.2e} from the known rows (limit {TOLERANCE:.0e})", file=sys.stderr)
        return 1
    text = render(rows)
    if args.check:
        with open(OUT, encoding="utf-8") as f:
            if f.read() != text:
                print(f"{OUT} is out of date", file=sys.stderr)
                return 1
        print(f"ok: table matches; largest distance from the known rows {worst:.2e}")
        return 0
    with open(OUT, "w", encoding="utf-8") as f:
        f.write(text)
    print(f"wrote {OUT}; largest distance from the known rows {worst:.2e}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
