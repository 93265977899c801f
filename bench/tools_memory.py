#!/usr/bin/python3
"""Peak memory (RSS) and time of lumora-render and lumora-analyze against the length of the file
they read: silent mono 16-bit WAV files at 44.1 kHz made by sox, by default 1 minute, 30 minutes
and 10 hours (the 10-hour file is 3.2 GB; it is deleted afterwards, as is every file made here).

Usage: tools_memory.py [--lengths S,...] [--work DIR] [--check] RENDER ANALYZE [RENDER ANALYZE ...]

Each runs in its two modes: lumora-render through the plug-in's processor and through the bare
engine (--engine), writing WAV, or FLAC where the result would be more than a WAV file holds
(4 GB); lumora-analyze with its CSV to /dev/null, and writing the glottal source (--glottal) too. With a second pair of tools (say an older build) each
length runs with both. Prints a table: tool, length, peak RSS, wall time, CPU time, exit code.

--check (the tools_flat_memory test): lengths of 5 s and 3 min; exits 1 unless each tool's peak
RSS over the longer file stays within 16 MB of its peak over the shorter one. Holding the file
costs about 55 MB per 3 minutes in lumora-analyze and 160 MB in lumora-render.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PRESET = os.path.join(HERE, "..", "tests", "engine", "data", "lead_correction.json")
RATE = 44100
WAV_LIMIT = 4 * 1024 ** 3
CHECK_LENGTHS = [5, 180]
CHECK_GROWTH_MB = 16


def length_name(seconds):
    if seconds >= 3600:
        return "%g h" % (seconds / 3600)
    if seconds >= 60:
        return "%g min" % (seconds / 60)
    return "%g s" % seconds


def measure(cmd, stdout=subprocess.DEVNULL):
    """Runs cmd; its exit code, peak RSS (MB), wall and CPU seconds, and standard error."""
    start = time.monotonic()
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(cmd, stdout=stdout, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - start
        err.seek(0)
        text = err.read().decode(errors="replace")
    code = os.waitstatus_to_exitcode(status)
    return code, usage.ru_maxrss / 1024.0, wall, usage.ru_utime + usage.ru_stime, text


def run_length(seconds, pairs, work):
    wav = os.path.join(work, "silence_%d.wav" % seconds)
    subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "1", "-b", "16", wav, "trim", "0", str(seconds)], check=True)
    rows = []
    try:
        # Stereo 32-bit float out: 8 bytes a frame.
        ext = ".wav" if seconds * RATE * 8 < WAV_LIMIT else ".flac"
        out = os.path.join(work, "out" + ext)
        for i, (render, analyze) in enumerate(pairs):
            tag = "" if len(pairs) == 1 else " [%d]" % (i + 1)
            cases = [("lumora-render%s (to %s)" % (tag, ext[1:].upper()), [render, wav, out]),
                     ("lumora-render --engine%s" % tag, [render, wav, out, "--engine", "--preset", PRESET]),
                     ("lumora-analyze%s" % tag, [analyze, wav]),
                     ("lumora-analyze --glottal%s" % tag, [analyze, wav, "--glottal", out])]
            for name, cmd in cases:
                code, rss, wall, cpu, err = measure(cmd)
                rows.append((name, seconds, rss, wall, cpu, code, err))
                if os.path.exists(out):
                    os.remove(out)
    finally:
        os.remove(wav)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--lengths", default="60,1800,36000", help="seconds, comma-separated")
    ap.add_argument("--work", help="folder for the files (default: a temporary folder)")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("tools", nargs="+", help="RENDER ANALYZE, one pair per build")
    args = ap.parse_args()
    if len(args.tools) % 2:
        ap.error("the tools come in pairs: RENDER ANALYZE")
    pairs = [tuple(args.tools[i:i + 2]) for i in range(0, len(args.tools), 2)]
    lengths = CHECK_LENGTHS if args.check else [int(float(s)) for s in args.lengths.split(",")]

    rows = []
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        for seconds in lengths:
            rows += run_length(seconds, pairs, work)
            for row in rows[-4 * len(pairs):]:
                print("%-32s %8s  %8.1f MB  %8.1f s wall  %8.1f s CPU  exit %d" % (row[0], length_name(row[1]),
                                                                                  *row[2:6]), flush=True)
    print()
    print("| tool | length | peak RSS | wall time | CPU time | exit |")
    print("|---|---|---|---|---|---|")
    for name, seconds, rss, wall, cpu, code, err in rows:
        print("| %s | %s | %.1f MB | %.1f s | %.1f s | %d |" % (name, length_name(seconds), rss, wall, cpu, code))
    failed = [r for r in rows if r[5] != 0]
    for name, seconds, _, _, _, code, err in failed:
        print("%s over %s: exit %d: %s" % (name, length_name(seconds), code, err.strip()[-400:]))
    if not args.check:
        return 0
    problems = ["%s over %s exited %d" % (r[0], length_name(r[1]), r[5]) for r in failed]
    by_tool = {}
    for name, seconds, rss, *_ in rows:
        by_tool.setdefault(name, {})[seconds] = rss
    for name, peaks in by_tool.items():
        growth = peaks[CHECK_LENGTHS[1]] - peaks[CHECK_LENGTHS[0]]
        print("%s: %+.1f MB from %s to %s (at most %d MB)" % (name, growth, length_name(CHECK_LENGTHS[0]),
                                                            length_name(CHECK_LENGTHS[1]), CHECK_GROWTH_MB))
        if growth > CHECK_GROWTH_MB:
            problems.append("%s: peak memory grows by %.1f MB with the file's length" % (name, growth))
    for p in problems:
        print("FAIL", p)
    print("PASS" if not problems else "FAIL")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
