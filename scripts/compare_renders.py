#!/usr/bin/python3
"""Renders the demo vocal through every preset file with two builds of lumora-render and says
where the outputs differ.

Usage: compare_renders.py OLD_RENDER NEW_RENDER [--presets DIR] [--input WAV]
                          [--cases 48000/256,44100/64,48000/1024] [--jobs 8] [--limit-db -90]

Per preset and rate/block case: "same" when the files are byte-identical, else the level of the
difference against the old output's RMS in dB. Exits 1 when any difference is above --limit-db.
"""
import argparse
import concurrent.futures
import glob
import os
import subprocess
import sys
import tempfile

import numpy as np
import soundfile

HERE = os.path.dirname(os.path.abspath(__file__))


def render(tool, wav, preset, rate, block, out):
    subprocess.run([tool, wav, out, "--preset", preset, "--rate", str(rate), "--block", str(block)],
                   check=True, capture_output=True)


def one(args, tmp, preset, rate, block):
    name = os.path.splitext(os.path.basename(preset))[0]
    a = os.path.join(tmp, f"{name}-{rate}-{block}-old.wav")
    b = os.path.join(tmp, f"{name}-{rate}-{block}-new.wav")
    render(args.old, args.input, preset, rate, block, a)
    render(args.new, args.input, preset, rate, block, b)
    with open(a, "rb") as fa, open(b, "rb") as fb:
        if fa.read() == fb.read():
            return name, rate, block, None
    x, _ = soundfile.read(a, dtype="float64")
    y, _ = soundfile.read(b, dtype="float64")
    n = min(len(x), len(y))
    ref = np.sqrt(np.mean(x[:n] ** 2)) + 1e-30
    diff = np.sqrt(np.mean((x[:n] - y[:n]) ** 2)) + 1e-30
    return name, rate, block, 20 * np.log10(diff / ref)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--presets", default=os.path.join(HERE, "..", "resources", "presets"))
    ap.add_argument("--input", default=os.path.join(HERE, "..", "resources", "demo", "demo_vocal.wav"))
    ap.add_argument("--cases", default="48000/256,44100/64,48000/1024")
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--limit-db", type=float, default=-90.0)
    a = ap.parse_args()
    presets = sorted(glob.glob(os.path.join(a.presets, "*.json")))
    cases = [tuple(int(v) for v in c.split("/")) for c in a.cases.split(",")]
    same = 0
    worst = []
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        jobs = [pool.submit(one, a, tmp, p, r, b) for p in presets for r, b in cases]
        for j in jobs:
            name, rate, block, db = j.result()
            if db is None:
                same += 1
            else:
                worst.append((db, name, rate, block))
    worst.sort(reverse=True)
    for db, name, rate, block in worst:
        print(f"{'OVER' if db > a.limit_db else 'diff'} {name} {rate}/{block}: {db:.1f} dB")
    print(f"{same} of {same + len(worst)} renders byte-identical; "
          + (f"largest difference {worst[0][0]:.1f} dB" if worst else "no differences"))
    return 1 if worst and worst[0][0] > a.limit_db else 0


if __name__ == "__main__":
    sys.exit(main())
