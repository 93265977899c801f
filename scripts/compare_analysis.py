#!/usr/bin/python3
"""Compares the per-hop analysis of two builds of lumora-analyze over a set of WAV files.

Usage: compare_analysis.py OLD_ANALYZE NEW_ANALYZE WAV|DIR [WAV|DIR ...] [--cents 0.01]
                           [--voicedness 1e-4] [--jobs 8]

Runs both tools with --features on every file (directories are searched for *.wav) and checks,
hop by hop: the voicing decision is the same, f0 differs by at most --cents where voiced, the
voicedness score by at most --voicedness. Prints the worst case per file and the totals; exits 1
when any hop is out of tolerance.
"""
import argparse
import concurrent.futures
import csv
import glob
import io
import math
import os
import subprocess
import sys


def rows(tool, wav):
    text = subprocess.run([tool, wav, "--features"], check=True, capture_output=True, text=True).stdout
    return list(csv.DictReader(io.StringIO(text)))


def compare(old, new, wav):
    a, b = rows(old, wav), rows(new, wav)
    if len(a) != len(b):
        return wav, len(a), 1, float("inf"), float("inf")
    flips = 0
    worst_cents = 0.0
    worst_vness = 0.0
    for ra, rb in zip(a, b):
        if ra["voiced"] != rb["voiced"]:
            flips += 1
            continue
        if ra["voiced"] == "1":
            fa, fb = float(ra["f0_hz"]), float(rb["f0_hz"])
            worst_cents = max(worst_cents, abs(1200.0 * math.log2(fb / fa)))
        worst_vness = max(worst_vness, abs(float(ra["voicedness"]) - float(rb["voicedness"])))
    return wav, len(a), flips, worst_cents, worst_vness


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("inputs", nargs="+")
    ap.add_argument("--cents", type=float, default=0.01)
    ap.add_argument("--voicedness", type=float, default=1e-4)
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    a = ap.parse_args()
    wavs = []
    for i in a.inputs:
        wavs += sorted(glob.glob(os.path.join(i, "**", "*.wav"), recursive=True)) if os.path.isdir(i) else [i]
    bad = 0
    hops = flips = 0
    worst_c = worst_v = 0.0
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        for wav, n, f, c, v in pool.map(lambda w: compare(a.old, a.new, w), wavs):
            hops += n
            flips += f
            worst_c, worst_v = max(worst_c, c), max(worst_v, v)
            if f or c > a.cents or v > a.voicedness:
                bad += 1
                print(f"OUT  {wav}: {f} voicing flips, f0 {c:.4g} cents, voicedness {v:.3g}")
    print(f"{len(wavs)} files, {hops} hops: {flips} voicing flips, worst f0 {worst_c:.4g} cents, "
          f"worst voicedness {worst_v:.3g}; {bad} files out of tolerance")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
