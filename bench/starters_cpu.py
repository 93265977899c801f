#!/usr/bin/env python3
"""CPU seconds per second of audio of the whole processor for every starter preset, from
`lumora-render --bench`, at 44.1 and 48 kHz and blocks of 64, 256 and 1024 frames.

Usage: starters_cpu.py [--runs N] [--input WAV] [--bypass WHAT] [--rates R,...] [--blocks B,...]
                       [--presets KEY,...] [--instructions] RENDER [RENDER ...]

With several render tools (say an older build and a newer one) the runs interleave: every round
runs each case once with each tool, so that a machine whose load changes over time weighs on all
of them alike. Prints, per case, the minimum and the median over the runs for each tool (and the
ratio of the medians to the first tool's when there are several).

With --instructions each case runs once under callgrind instead, collecting only inside the
processor's processBlock: millions of instructions per second of audio, a figure that a shared,
busy machine does not move.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_INPUT = os.path.join(HERE, "..", "resources", "demo", "demo_vocal.wav")
STARTERS = ["hard_tune", "natural_tune", "big_chorus", "super_vocoder", "clean"]


def cpu_of(render, wav, out, preset, rate, block, bypass):
    cmd = [render, wav, out, "--preset", preset, "--rate", str(rate), "--block", str(block), "--bench"]
    if bypass:
        cmd += ["--bypass", bypass]
    text = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    m = re.search(r"cpu: ([0-9.]+) s per second", text)
    if not m:
        raise RuntimeError("no cpu figure from: " + " ".join(cmd))
    return float(m.group(1))


def instructions_of(render, wav, out, preset, rate, block, bypass, tmp):
    cg = os.path.join(tmp, "callgrind.out")
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + cg,
           "--toggle-collect=Lumora::LumoraProcessor::processBlock*",
           render, wav, out, "--preset", preset, "--rate", str(rate), "--block", str(block)]
    if bypass:
        cmd += ["--bypass", bypass]
    text = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    m = re.search(r"rendered: ([0-9.]+) s", text)
    with open(cg) as f:
        total = next(int(line.split()[1]) for line in f if line.startswith("totals:"))
    return total / float(m.group(1)) / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("renders", nargs="+")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--input", default=DEFAULT_INPUT)
    ap.add_argument("--bypass", default="")
    ap.add_argument("--rates", default="44100,48000")
    ap.add_argument("--blocks", default="64,256,1024")
    ap.add_argument("--presets", default=",".join(STARTERS))
    ap.add_argument("--instructions", action="store_true")
    a = ap.parse_args()
    if a.instructions:
        a.runs = 1
    rates = [int(r) for r in a.rates.split(",")]
    blocks = [int(b) for b in a.blocks.split(",")]
    presets = a.presets.split(",")
    cases = [(p, r, b) for p in presets for r in rates for b in blocks]
    results = {(t, c): [] for t in range(len(a.renders)) for c in cases}
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.wav")
        for run in range(a.runs):
            for c in cases:
                for t, render in enumerate(a.renders):
                    if a.instructions:
                        results[(t, c)].append(instructions_of(render, a.input, out, *c, a.bypass, tmp))
                    else:
                        results[(t, c)].append(cpu_of(render, a.input, out, *c, a.bypass))
            print(f"round {run + 1} of {a.runs} done", file=sys.stderr)

    head = "| preset | rate | block |"
    rule = "|---|---|---|"
    for t in range(len(a.renders)):
        head += f" tool {t + 1} min | tool {t + 1} median |"
        rule += "---|---|"
        if t > 0:
            head += f" median {t + 1}/1 |"
            rule += "---|"
    print("tools: " + ", ".join(f"{t + 1} = {r}" for t, r in enumerate(a.renders)))
    unit = "M instructions per second of audio in processBlock" if a.instructions else "CPU s per s"
    print(f"input: {a.input}; {a.runs} interleaved runs per case; {unit}" + (f"; --bypass {a.bypass}" if a.bypass else ""))
    print(head)
    print(rule)
    for c in cases:
        row = f"| {c[0]} | {c[1]} | {c[2]} |"
        base = statistics.median(results[(0, c)])
        for t in range(len(a.renders)):
            v = results[(t, c)]
            form = ".1f" if a.instructions else ".4f"
            row += f" {min(v):{form}} | {statistics.median(v):{form}} |"
            if t > 0:
                row += f" {statistics.median(v) / base:.2f} |"
        print(row)


if __name__ == "__main__":
    main()
