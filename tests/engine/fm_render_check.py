#!/usr/bin/python3
"""FM voices over the demo vocal through lumora-render, measured by Praat.

Two presets made from Hard Tune (key C major, strength 1), each with its one voice replaced by an
FM voice (glottal type 12) that keeps the singer's vocal tract on top:
  brass  architecture 4: a feedback operator driving a three-operator stack and a second pair,
         every operator on a harmonic of the corrected pitch;
  bell   architecture 5: two modulated pairs (high indices, ratios 1:4 and 2:7) and a plain
         feedback carrier.
The corrected notes are those of Hard Tune itself: on the notes' steady parts (from 50 ms after
each glide to 40 ms before its end) Praat's pitch of the Hard Tune render, rounded to the nearest
C-major note, on the frames where it lies within ±5 cents of that note (the correction has
settled). Praat's pitch of each FM render, read N/2 samples later (the glottal voices' vocal-tract
filter adds half a frame of delay), must lie within ±5 cents of that note on at least 95% of those
frames; the rest sit at note changes, where an FM voice takes its new pitch at a hop boundary.
The largest deviation and the share within 5 cents are printed, with the same figures against
the sung notes' nearest scale notes for comparison.

    fm_render_check.py LUMORA_RENDER [--keep DIR]

Exits 1 on a failure, 77 (skipped) when Praat is not installed.
"""
import argparse
import copy
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import two_pass_check as demo  # noqa: E402  (the demo vocal's notes and Praat's pitch script)

SKIP = 77
TOLERANCE_CENTS = 5.0
MIN_SHARE = 0.95
FRAME_LEN = 1024  # the engine's N at 44.1 kHz, the demo vocal's rate
BASE = os.path.join(ROOT, "resources", "presets", "hard_tune.json")


def op(number, tuning, value, **rest):
    o = {"operatorNumber": number, "tuningType": tuning}
    o.update({1: {"f0Mul": value}, 2: {"hzTarget": value}, 0: {"coarseTuning": value, "fineTuning": 0}}[tuning])
    o.update(rest)
    return o


VOICES = {
    "brass": {"fmArchType": 4, "operators": [
        op(1, 1, 1.0, ampOutDb=-3),
        op(2, 1, 1.0, ampOutDb=-6),
        op(3, 1, 2.0, modIndex=1.8, lfoMulModIndex=0.0),
        op(4, 1, 1.0, modIndex=1.2, feedbackIndex=0.08, lfoMulFb=0.0, lfoMulModIndex=0.0),
        op(5, 1, 3.0, modIndex=0.9, feedbackIndex=0.03, lfoMulFb=0.0, lfoMulModIndex=0.0)]},
    "bell": {"fmArchType": 5, "operators": [
        op(1, 1, 1.0, ampOutDb=-3),
        op(2, 1, 4.0, modIndex=2.2, lfoMulModIndex=0.0),
        op(3, 1, 2.0, ampOutDb=-12),
        op(4, 1, 7.0, modIndex=1.5, feedbackIndex=0.02, lfoMulFb=0.0, lfoMulModIndex=0.0),
        op(5, 1, 1.0, feedbackIndex=0.05, lfoMulFb=0.0, ampOutDb=-10)]},
}


def fm_preset(path, fm):
    with open(BASE) as f:
        doc = json.load(f)
    v = copy.deepcopy(doc["voices"][0])
    v.update({"synthesisType": 4, "skipNoise": 1, "glottalSynthType": 12, "lfoType": 0, "lfoFreq": 0.5,
              "glottalSynthParams": {"fmVoiceParams": fm}})
    doc["voices"] = [v]
    doc["numVoices"] = 1
    with open(path, "w") as f:
        json.dump(doc, f, indent=1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("render", help="path of lumora-render")
    ap.add_argument("--keep", help="keep the presets and renders in this folder")
    args = ap.parse_args()
    if shutil.which("praat") is None:
        print("praat is not installed: skipped")
        return SKIP
    folder = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="lumora-fm-render-")
    os.makedirs(folder, exist_ok=True)
    failures = 0
    try:
        work = demo.Work(os.path.abspath(args.render), None, folder)
        reference = os.path.join(folder, "demo_hard_tune.wav")
        common = ["--engine", "--key", "C", "--scale", "major", "--strength", "1"]
        work.run([work.render_tool, demo.DEMO, reference, "--preset", BASE] + common)
        t, ref = work.pitch(reference)
        rate = sf.info(demo.DEMO).samplerate
        notes_in_scale = np.array([m for m in range(24, 108) if m % 12 in demo.C_MAJOR])
        for name, fm in VOICES.items():
            preset = os.path.join(folder, "fm_%s.json" % name)
            fm_preset(preset, fm)
            wav = os.path.join(folder, "demo_fm_%s.wav" % name)
            work.run([work.render_tool, demo.DEMO, wav, "--preset", preset] + common)
            y, _ = sf.read(wav, dtype="float64", always_2d=True)
            finite = bool(np.all(np.isfinite(y)))
            peak = float(np.max(np.abs(y)))
            tf, f = work.pitch(wav)
            sung = demo.demo_figures(tf, f)
            f_late = np.interp(t + 0.5 * FRAME_LEN / rate, tf, f)
            dev = []
            for a, b, _ in demo.demo_spans():
                sel = (t >= a + demo.DEMO_GLIDE_S + 0.05) & (t <= b - 0.04) & (ref > 0) & (f_late > 0)
                midi = 69.0 + 12.0 * np.log2(ref[sel] / 440.0)
                notes = notes_in_scale[np.argmin(np.abs(midi[:, None] - notes_in_scale[None, :]), axis=1)]
                settled = np.abs(demo.cents(ref[sel], notes)) <= TOLERANCE_CENTS
                dev.extend(demo.cents(f_late[sel][settled], notes[settled]))
            dev = np.abs(np.array(dev))
            share = float(np.mean(dev <= TOLERANCE_CENTS))
            ok = finite and peak > 0.01 and share >= MIN_SHARE
            failures += not ok
            print("%-5s (architecture %d): against the corrected notes %d settled frames, %.1f%% within 5 cents, "
                  "median %.2f, largest %.2f cents; against the sung notes %.1f%% within 5 cents (largest %.1f); "
                  "peak %.2f: %s" % (name, fm["fmArchType"], len(dev), 100.0 * share, float(np.median(dev)),
                                     float(np.max(dev)), 100.0 * sung["within5"], sung["max"], peak,
                                     "ok" if ok else "FAIL"))
        print("commands:")
        for c in work.commands:
            print("  " + c)
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
