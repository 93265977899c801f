#!/usr/bin/python3
"""Runs the click and level check's drawn voices (scripts/measure_clicks.py) over many seeds and
prints the worst cases: per rule the worst renders over all of them, then per rule and preset the
worst render and how many break the rule, each with its voice, seed and index and the command that
makes and renders that one input again. The renders that break a rule are also printed as lines
for random_voice_cases.txt (the worst per rule and preset), which the check always runs.

    scripts/measure_clicks_seeds.py build/tools/lumora-render/lumora-render [--seeds 1-40]
                                    [--voices 25] [--per-voice 8] [--jobs N] [--worst 12]
                                    [--presets DIR] [--save FILE.jsonl]

Seeds are a range (A-B) or a list (A,B,C); each draws --voices voices.
"""
import argparse
import glob
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure_clicks as mc  # noqa: E402
import measure_factory_presets as mf  # noqa: E402
import random_voices as rv  # noqa: E402


def seeds_of(text):
    if "-" in text:
        a, b = text.split("-")
        return list(range(int(a), int(b) + 1))
    return [int(s) for s in text.split(",")]


def line(f):
    return "%-7s %-30s %-10s %s\n        %s\n        %s" % (
        mc.FORMATS[f.rule] % f.figure, f.uid, f.source, f.text, f.src.text, f.command)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("render", help="path of lumora-render")
    ap.add_argument("--seeds", default="1-40")
    ap.add_argument("--voices", type=int, default=25, help="voices per seed")
    ap.add_argument("--per-voice", type=int, default=8, help="presets per voice besides Clean")
    ap.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 2))
    ap.add_argument("--worst", type=int, default=12, help="worst renders printed per rule")
    ap.add_argument("--presets", default=mf.PRESETS)
    ap.add_argument("--save", help="also write every judged render here, one JSON object a line")
    args = ap.parse_args()
    tool = os.path.abspath(args.render)
    uids = sorted(os.path.splitext(os.path.basename(p))[0] for p in glob.glob(os.path.join(args.presets, "*.json")))
    others = [u for u in uids if u != "clean"]
    judged, voices = [], 0
    folder = tempfile.mkdtemp(prefix="lumora-seeds-")
    try:
        renderer = mc.Renderer(tool, args.presets, folder, False)
        for seed in seeds_of(args.seeds):
            sources = [mc.drawn_source(rv.draw(seed, i), mc.share(seed, i, others, args.per_voice))
                       for i in range(args.voices)]
            results = mc.run_sources(renderer, sources, args.jobs)
            got = mc.judge(renderer, sources, results)
            # Only what the report needs: the sources' samples go.
            for s in sources:
                s.x = None
            judged += got
            voices += len(sources)
            bad = sum(not f.ok for f in got)
            print("seed %d: %d voices, %d renders so far, %d findings in this seed" % (seed, len(sources),
                                                                                      renderer.count, bad), flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    if args.save:
        with open(args.save, "w") as out:
            for f in judged:
                out.write(json.dumps(dict(rule=f.rule, preset=f.uid, voice=f.source, figure=float(f.figure), ok=f.ok,
                                          text=f.text, description=f.src.text, command=f.command)) + "\n")
    print("\n%d voices, %d renders, %d presets; %d findings" % (voices, renderer.count, len(uids),
                                                                 sum(not f.ok for f in judged)))
    for rule in mc.RULES:
        rows = sorted((f for f in judged if f.rule == rule), key=lambda f: -f.figure)
        if not rows:
            continue
        print("\n== %s: the %d worst of %d renders (%d break the rule)" % (
            rule, min(args.worst, len(rows)), len(rows), sum(not f.ok for f in rows)))
        for f in rows[:args.worst]:
            print(line(f))
    print("\n== per rule and preset: renders that break the rule / renders, and the worst")
    cases = []
    for rule in mc.RULES:
        by = {}
        for f in judged:
            if f.rule == rule:
                by.setdefault(f.first, []).append(f)
        for uid in sorted(by, key=lambda u: -max(f.figure for f in by[u])):
            bad = [f for f in by[uid] if not f.ok]
            if not bad:
                continue
            worst = max(bad, key=lambda f: f.figure)
            print("%-6s %-18s %3d/%-3d %s" % (rule, uid, len(bad), len(by[uid]), line(worst)))
            cases.append("%d %d %s%s  # %s %s" % (worst.src.voice[0], worst.src.voice[1], worst.first,
                                                  " " + worst.second if worst.second else "", rule,
                                                  mc.FORMATS[rule] % worst.figure))
    if cases:
        print("\n== lines for random_voice_cases.txt (the worst per rule and preset)")
        print("\n".join(cases))
    print("\n== the same as a table\n" + "\n".join(mc.summary(judged)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
