#!/usr/bin/python3
"""Renders every preset file over voices that push the level: speech driven into a hard clip, held
high notes and a leap, and a sung scale, and prints per preset the worst peak against the input's
and how far the loudness follows the note. A measuring tool for comparing builds, not a check.

  clipped  espeak-ng speech at 48 kHz, normalised and then driven G dB into the clip
           (sox norm 0 gain G; G = -12, 0, 6, 9 and 12), rendered at 48 kHz in blocks of 512
  held     tones held on E5 and C6 at -1 dBFS: a sawtooth and a square through a 3 kHz low-pass
           (sox), a sine, and KlattGrid vowels "a" and "u"; and "a" leaping from C2 to C6. At
           44.1 kHz in jittered blocks (seed 5), the sawtooth and the square also at 48 kHz in
           blocks of 256. Each starts at full level on the file's first sample
  scale    "oo" (KlattGrid, vibrato) on a C major scale C3 to B5, 1 s a note at -6 dBFS over a
           room's floor; the swing is the spread across the notes of the output's RMS against the
           input's (both channels, each note without its first 0.3 s)

--check runs only the presets outside listeners found at fault, over the voices that showed each
one's fault, and fails when a peak lies more than 9 dB over the input's or the loudness swings more
than 6.5 dB over the scale. Exits 77 (skipped) without sox, espeak-ng or Praat.

    bench/loud_high_voices.py build/tools/lumora-render/lumora-render [--presets DIR] [--only a,b]
                              [--jobs N] [--json OUT] [--check]
"""
import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import soundfile as sf

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
sys.path.insert(0, os.path.join(HERE, "..", "scripts", "corpus"))
import corpus  # noqa: E402
import make_level_voices as lv  # noqa: E402

SENTENCE = ("Singers clip their inputs every day, and a plug-in must answer calmly. "
            "We were away a year ago, when all our yellow roses were in bloom.")
DRIVES = (-12, 0, 6, 9, 12)
NOTES = {"E5": 76, "C6": 84}
JITTER = ["--block", "512", "--jitter", "--seed", "5"]
SCALE = [48 + 12 * o + s for o in range(3) for s in (0, 2, 4, 5, 7, 9, 11)]
NOTE_S, GAP_S, LEAD_S, SETTLE_S = 1.0, 0.15, 1.0, 0.3
SKIP = 77


def sox(*args):
    subprocess.run(["sox", *args], check=True, capture_output=True)


def write(path, x, rate):
    sf.write(path, np.asarray(x, dtype=np.float32), rate, subtype="FLOAT")
    return path


def voices(folder):
    """[(set, name, path, render arguments)] and the scale's (path, notes [(midi, on, end)])."""
    out = []
    speech = os.path.join(folder, "speech.wav")
    subprocess.run(["espeak-ng", "-v", "en+m3", "-s", "150", "-w", speech, SENTENCE], check=True,
                   capture_output=True)
    for g in DRIVES:
        path = os.path.join(folder, "clipped_%+d.wav" % g)
        sox(speech, "-r", "48000", path, "norm", "0", "gain", str(g))
        out.append(("clipped", "gain %+d" % g, path, ["--rate", "48000"]))
    for rate, extra in ((44100, JITTER), (48000, ["--block", "256"])):
        for note, m in NOTES.items():
            hz = "%.2f" % corpus.midi_to_hz(m)
            for shape in ("sawtooth", "square"):
                path = os.path.join(folder, "%s_%s_%d.wav" % (shape, note, rate))
                sox("-n", "-r", str(rate), "-c", "1", path, "synth", "3", shape, hz, "vol", "0.4", "lowpass", "3000",
                    "norm", "-1")
                out.append(("held", "%s %s %d" % (shape, note, rate), path, ["--rate", str(rate)] + extra))
            if rate != 44100:
                continue
            t = np.arange(3 * rate) / rate
            out.append(("held", "sine %s" % note, write(os.path.join(folder, "sine_%s.wav" % note),
                                                        0.891 * np.sin(2 * np.pi * float(hz) * t), rate),
                        ["--rate", str(rate)] + extra))
            for vowel in ("a", "u"):
                x = lv._scaled(lv._klatt(vowel, float(hz), 2.0)(rate), -1.0)
                out.append(("held", "%s %s" % (vowel, note),
                            write(os.path.join(folder, "%s_%s.wav" % (vowel, note)), x, rate),
                            ["--rate", str(rate)] + extra))
    rate = 44100
    contour = [(t, corpus.midi_to_hz(36 if t < 1.0 else 84)) for t in np.arange(0.0, 2.001, 0.002)]
    formants, bandwidths = corpus.VOWELS["a"]
    x = corpus.klatt_render(2.0, corpus._jittered(contour, lv.JITTER, 5, 2.0),
                            [(0.0, 0.0), (0.03, 90.0), (1.97, 90.0), (2.0, 0.0)], formants, bandwidths, 0.5,
                            aspiration_points=[(0.0, lv.ASPIRATION_DB)], seed=5)(rate)
    out.append(("held", "leap C2-C6", write(os.path.join(folder, "leap.wav"), lv._scaled(x, -1.0), rate),
                ["--rate", str(rate)] + JITTER))

    rate = 48000
    parts, notes, at = [np.zeros(int(LEAD_S * rate))], [], int(LEAD_S * rate)
    for i, m in enumerate(SCALE):
        y = lv._scaled(lv._klatt("u", corpus.midi_to_hz(m), NOTE_S, 1.0, 5.5, 30.0, seed=20 + i)(rate), -6.0)
        notes.append((m, at, at + len(y)))
        parts += [y, np.zeros(int(GAP_S * rate))]
        at += len(y) + int(GAP_S * rate)
    x = np.concatenate(parts)
    scale = write(os.path.join(folder, "scale.wav"), x + lv.room(len(x)), rate)
    return out, (scale, notes)


def render(tool, preset, path, extra, folder):
    out = os.path.join(folder, "%d.wav" % abs(hash((preset, path, tuple(extra)))))
    subprocess.run([tool, path, out, "--preset", preset] + extra, check=True, capture_output=True)
    y, _ = sf.read(out, dtype="float64", always_2d=True)
    os.remove(out)
    return y


def peak_over(tool, preset, path, extra, folder):
    x, _ = sf.read(path, dtype="float64", always_2d=True)
    y = render(tool, preset, path, extra, folder)
    return float(20.0 * np.log10(np.max(np.abs(y)) / np.max(np.abs(x))))


def swing(tool, preset, scale, folder):
    path, notes = scale
    x, fs = sf.read(path, dtype="float64", always_2d=True)
    y = render(tool, preset, path, ["--rate", "48000"], folder)
    s = int(SETTLE_S * fs)
    rel = [10.0 * np.log10(np.mean(np.square(y[a + s:b])) / np.mean(np.square(x[a + s:b]))) for _, a, b in notes]
    return float(max(rel) - min(rel)), rel


# --check: the presets outside listeners found at fault, each over the voices that showed it (the
# sines left out: a pure tone turns into a pulse voice's or a double's full crest at its loudness).
CHECKED = {
    "clipped": ("metal_throat", "tape_warmth", "cassette_wobble", "ambient_wash", "vinyl_dust", "studio_warmth",
                "poly_vocoder", "thirds_up", "glottal_pad", "clean"),
    "held": ("shadow_double", "vinyl_dust", "metal_throat", "ambient_wash", "eighth_chop", "pan_spinner",
             "glottal_pad", "poly_vocoder", "chorus_swirl"),
    "scale": ("super_vocoder", "chain_clean_tune", "chain_hard_tune"),
}
PEAK_OVER_INPUT_DB = 9.0
# About 6 dB: over 21 notes of one vowel a preset's echo beating with a held note moves a note by a dB.
SWING_DB = 6.5


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("render")
    ap.add_argument("--presets", default=os.path.join(HERE, "..", "resources", "presets"))
    ap.add_argument("--only", default="")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--json", default="")
    ap.add_argument("--check", action="store_true", help="only the named presets and voices; fails past %.0f dB "
                    "over the input or %.1f dB of swing" % (PEAK_OVER_INPUT_DB, SWING_DB))
    args = ap.parse_args()
    for tool in ("sox", "espeak-ng", "praat"):
        if not shutil.which(tool):
            print("%s is needed: skipped" % tool)
            return SKIP
    presets = sorted(glob.glob(os.path.join(args.presets, "*.json")))
    uid = lambda p: os.path.basename(p)[:-5]  # noqa: E731
    if args.only:
        presets = [p for p in presets if uid(p) in args.only.split(",")]
    if args.check:
        presets = [p for p in presets if any(uid(p) in v for v in CHECKED.values())]

    def wanted(p, kind):
        return not args.check or uid(p) in CHECKED[kind]

    with tempfile.TemporaryDirectory(prefix="lumora-loud-high-") as folder:
        cases, scale = voices(folder)
        if args.check:
            cases = [c for c in cases if not c[1].startswith("sine")]
        with ThreadPoolExecutor(args.jobs) as pool:
            jobs = {p: ([(c, pool.submit(peak_over, args.render, p, c[2], c[3], folder)) for c in cases
                         if wanted(p, c[0])],
                        pool.submit(swing, args.render, p, scale, folder) if wanted(p, "scale") else None)
                    for p in presets}
            results = {uid(p): ([(f.result(), c[0], c[1]) for c, f in peaks], sw.result() if sw else None)
                       for p, (peaks, sw) in jobs.items()}
    print("%-20s %26s %30s %7s" % ("preset", "worst clipped (dB over)", "worst held (dB over)", "swing"))
    table, failed = {}, []
    for name, (figures, sw) in sorted(results.items(), key=lambda r: -max([f[0] for f in r[1][0]] or [-99.0])):
        cells = []
        for kind in ("clipped", "held"):
            mine = [f for f in figures if f[1] == kind]
            top = max(mine, key=lambda f: f[0]) if mine else None
            cells.append("%+7.1f %-18s" % (top[0], top[2]) if top else "%26s" % "-")
            if top and top[0] > PEAK_OVER_INPUT_DB:
                failed.append("%s: %+.1f dB over the input (%s)" % (name, top[0], top[2]))
        spread = sw[0] if sw else None
        if spread is not None and spread > SWING_DB:
            failed.append("%s: loudness swings %.1f dB over the scale" % (name, spread))
        print("%-20s %s  %s %6s" % (name, cells[0], cells[1], "%.1f" % spread if spread is not None else "-"))
        table[name] = {"peaks": {n: round(v, 2) for v, _, n in figures},
                       "swing": round(spread, 2) if spread is not None else None,
                       "scale": [round(v, 2) for v in sw[1]] if sw else None}
    if args.json:
        with open(args.json, "w") as f:
            json.dump(table, f, indent=1)
    if args.check:
        for line in failed:
            print("FAIL " + line)
        print("%d presets checked, %d over" % (len(results), len(failed)))
        return 1 if failed else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
