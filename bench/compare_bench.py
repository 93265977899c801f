#!/usr/bin/env python3
"""Runs two or more builds of lumora_bench over the same benchmarks in interleaved rounds and prints
the minimum and the median real time of each benchmark per build.

Usage: compare_bench.py [--rounds N] [--repetitions N] [--filter REGEX] BENCH [BENCH ...]

Interleaving (round 1: every build once, round 2: every build once, ...) spreads a changing load on
a shared machine over all builds alike. A benchmark that a build does not have is left empty.
"""
import argparse
import json
import statistics
import subprocess
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def run(binary, pattern, repetitions):
    out = subprocess.run([binary, "--benchmark_filter=" + pattern, "--benchmark_format=json",
                          f"--benchmark_repetitions={repetitions}"],
                         check=True, capture_output=True, text=True).stdout
    times = {}
    # A filter that matches nothing leaves the output empty (the benchmark says so on stderr).
    for b in (json.loads(out)["benchmarks"] if out.strip() else []):
        if b.get("run_type") != "iteration":
            continue
        times.setdefault(b["run_name"], []).append(b["real_time"] * UNIT_NS[b["time_unit"]])
    return times


def show(ns):
    for unit, scale in (("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("benches", nargs="+")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--filter", default=".")
    a = ap.parse_args()
    samples = [dict() for _ in a.benches]
    for r in range(a.rounds):
        for k, binary in enumerate(a.benches):
            for name, t in run(binary, a.filter, a.repetitions).items():
                samples[k].setdefault(name, []).extend(t)
        print(f"round {r + 1} of {a.rounds} done", file=sys.stderr)
    names = []
    for s in samples:
        names += [n for n in s if n not in names]
    if not names:
        sys.exit(f"no benchmark matches {a.filter!r}")
    print("builds: " + ", ".join(f"{k + 1} = {b}" for k, b in enumerate(a.benches)))
    print(f"{a.rounds} interleaved rounds of {a.repetitions} repetitions; real time per iteration")
    head, rule = "| benchmark |", "|---|"
    for k in range(len(a.benches)):
        head += f" {k + 1} min | {k + 1} median |"
        rule += "---|---|"
        if k > 0:
            head += f" median {k + 1}/1 |"
            rule += "---|"
    print(head)
    print(rule)
    for n in names:
        row = f"| {n} |"
        base = statistics.median(samples[0][n]) if n in samples[0] else None
        for k, s in enumerate(samples):
            if n in s:
                row += f" {show(min(s[n]))} | {show(statistics.median(s[n]))} |"
                if k > 0:
                    row += f" {statistics.median(s[n]) / base:.2f} |" if base else " |"
            else:
                row += " | |" + (" |" if k > 0 else "")
        print(row)


if __name__ == "__main__":
    main()
