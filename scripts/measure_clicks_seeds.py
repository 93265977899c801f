#!/usr/bin/python3
"""Runs the click and level check's drawn voices (scripts/measure_clicks.py) over many seeds and
prints the worst cases: per rule the worst renders over all of them, then per rule and preset the
worst render and how many break the rule, each with its voice, seed and index and the command that
makes and renders that one input again. The renders that break a rule are also printed as lines
for random_voice_cases.txt (the worst per rule and preset), which the check always runs.

    scripts/measure_clicks_seeds.py build/tools/lumora-render/lumora-render [--seeds 1-40]
                                    [--voices 25] [--per-voice 8] [--jobs N] [--worst 12]
                                    [--presets DIR] [--save FILE.jsonl]
    scripts/measure_clicks_seeds.py --report FILE.jsonl [--worst 12]

Seeds are a range (A-B) or a list (A,B,C); each draws --voices voices. --save writes every judged
render as it comes (one JSON object a line); --report prints the report of such a file again.
"""
import argparse
import glob
import json
import os
import shutil
import sys
import tempfile
from types import SimpleNamespace

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure_clicks as mc  # noqa: E402
import measure_factory_presets as mf  # noqa: E402
import random_voices as rv  # noqa: E402


def seeds_of(text):
    if "-" in text:
        a, b = text.split("-")
        return list(range(int(a), int(b) + 1))
    return [int(s) for s in text.split(",")]


def row(f):
    """A judged render as plain values, as it is saved and printed."""
    return SimpleNamespace(rule=f.rule, uid=f.uid, first=f.first, second=f.second, source=f.source,
                           figure=float(f.figure), ok=bool(f.ok), text=f.text, description=f.src.text,
                           command=f.command, seed=f.src.voice[0], index=f.src.voice[1])


def line(f):
    return "%-7s %-30s %-10s %s\n        %s\n        %s" % (
        mc.FORMATS[f.rule] % f.figure, f.uid, f.source, f.text, f.description, f.command)


def run(args):
    """Renders the seeds' voices: the judged renders, saved as they come when asked."""
    tool = os.path.abspath(args.render)
    uids = sorted(os.path.splitext(os.path.basename(p))[0] for p in glob.glob(os.path.join(args.presets, "*.json")))
    others = [u for u in uids if u != "clean"]
    rows = []
    folder = tempfile.mkdtemp(prefix="lumora-seeds-")
    try:
        renderer = mc.Renderer(tool, args.presets, folder, False)
        for n, seed in enumerate(seeds_of(args.seeds)):
            sources = [mc.drawn_source(rv.draw(seed, i), mc.share(seed, i, others, args.per_voice))
                       for i in range(args.voices)]
            got = [row(f) for f in mc.judge(renderer, sources, mc.run_sources(renderer, sources, args.jobs))]
            rows += got
            if args.save:
                with open(args.save, "a" if n else "w") as out:
                    out.writelines(json.dumps(vars(r)) + "\n" for r in got)
            print("seed %d: %d voices, %d renders so far, %d findings in this seed" % (
                seed, len(sources), renderer.count, sum(not r.ok for r in got)), flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return rows


def case_lines(rows):
    """Committed-case lines (SEED INDEX PRESET[>PRESET] RULES  # figures) for renders that break a
    rule, chosen greedily so that every rule and preset that broke shows in as few renders as
    may be."""
    shows = {}
    for r in rows:
        if not r.ok and r.rule in mc.RULES:
            shows.setdefault((r.seed, r.index, r.uid), {})[(r.rule, r.first)] = r
    left = {pair for got in shows.values() for pair in got}
    out = []
    while left:
        key = max(shows, key=lambda k: len(shows[k].keys() & left))
        got = shows.pop(key)
        left -= got.keys()
        out.append("%d %d %s %s  # %s" % (key[0], key[1], key[2], ",".join(sorted({rule for rule, _ in got})),
                                         ", ".join("%s %s" % (r.rule, mc.FORMATS[r.rule] % r.figure)
                                                   for r in got.values())))
    return out


def report(rows, worst):
    voices = len({(r.seed, r.index) for r in rows})
    print("\n%d voices, %d renders, %d presets; %d findings" % (
        voices, sum(r.rule == "peak" for r in rows), len({r.first for r in rows}), sum(not r.ok for r in rows)))
    for rule in mc.RULES:
        ranked = sorted((r for r in rows if r.rule == rule), key=lambda r: -r.figure)
        if not ranked:
            continue
        print("\n== %s: the %d worst of %d renders (%d break the rule)" % (
            rule, min(worst, len(ranked)), len(ranked), sum(not r.ok for r in ranked)))
        for r in ranked[:worst]:
            print(line(r))
    print("\n== per rule and preset: renders that break the rule / renders, and the worst")
    for rule in mc.RULES:
        by = {}
        for r in rows:
            if r.rule == rule:
                by.setdefault(r.first, []).append(r)
        for uid in sorted(by, key=lambda u: -max(r.figure for r in by[u])):
            bad = [r for r in by[uid] if not r.ok]
            if bad:
                print("%-6s %-18s %3d/%-3d %s" % (rule, uid, len(bad), len(by[uid]), line(max(bad, key=lambda r: r.figure))))
    cases = case_lines(rows)
    if cases:
        print("\n== lines for random_voice_cases.txt: the fewest renders that show every rule and preset that broke")
        print("\n".join(cases))
    print("\n== the same as a table\n" + "\n".join(mc.summary(rows)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("render", nargs="?", help="path of lumora-render")
    ap.add_argument("--seeds", default="1-40")
    ap.add_argument("--voices", type=int, default=25, help="voices per seed")
    ap.add_argument("--per-voice", type=int, default=8, help="presets per voice besides Clean")
    ap.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 2))
    ap.add_argument("--worst", type=int, default=12, help="worst renders printed per rule")
    ap.add_argument("--presets", default=mf.PRESETS)
    ap.add_argument("--save", help="also write every judged render here, one JSON object a line")
    ap.add_argument("--report", help="print the report of a run saved with --save instead of rendering")
    args = ap.parse_args()
    if args.report:
        rows = [SimpleNamespace(**json.loads(t)) for t in open(args.report)]
    elif args.render:
        rows = run(args)
    else:
        ap.error("give the path of lumora-render, or --report FILE")
    report(rows, args.worst)
    return 0


if __name__ == "__main__":
    sys.exit(main())
