#!/usr/bin/python3
"""Glottal voices through lumora-render over the demo vocal, measured by Praat.

  LF voice        the Hard Tune preset with its voice made a glottal voice of LF pulses (vocal-tract
                  filter algorithm 0), key C major, strength 1: Praat's pitch of the output over
                  each note's steady part against the corrected note (the C-major note nearest to
                  it; the share on the sung note is printed too), and Praat's F1 and F2 (Burg) over
                  the same parts against the input's.
  whisper voice   the same with glottal type 8: the integrated loudness (BS.1770, gated) of the
                  output against the input's.
  LF voice level  the LF voice over sung lines (Praat's KlattGrid) on "a", "i" and "o" in a man's
                  and a woman's register: its loudness against each line's. Which harmonic is the
                  strongest changes with the vowel and the note; the voice's level must not.

    lf_render_check.py LUMORA_RENDER [--keep DIR]

Exits 1 when the LF voice's median deviation exceeds 5 cents, fewer than 90 % of its steady frames
lie within ±5 cents, F1 or F2 moves by more than 10 %, the whisper voice's loudness is more than
10 LU from the input's, or the LF voice's loudness against the sung lines' spreads over more than
5 LU; 77 (skipped) without Praat.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf
from scipy import signal

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "scripts", "corpus"))
import corpus  # noqa: E402
import kweight_ref  # noqa: E402

DEMO = os.path.join(ROOT, "resources", "demo", "demo_vocal.wav")
BASE = os.path.join(ROOT, "resources", "presets", "hard_tune.json")
SKIP = 77
# The demo vocal's notes (scripts/make_demo_vocal.py): onsets, lengths and breaths.
DEMO_NOTES = [60, 62, 64, 65, 67, 64, 62, 60]
C_MAJOR = (0, 2, 4, 5, 7, 9, 11)
DEMO_FIRST_S, DEMO_NOTE_S, DEMO_GAP_S, DEMO_GLIDE_S = 0.05, 0.42, 0.12, 0.06

MEASURE = """form Measure
    sentence wav
endform
snd = Read from file: wav$
mono = Convert to mono
p = To Pitch: 0.005, 60, 800
n = Get number of frames
for i to n
    t = Get time from frame number: i
    f = Get value in frame: i, "Hertz"
    appendInfoLine: "p ", fixed$(t, 4), " ", fixed$(f, 4)
endfor
selectObject: mono
fm = To Formant (burg): 0.01, 5, 5500, 0.025, 50
n = Get number of frames
for i to n
    t = Get time from frame number: i
    f1 = Get value at time: 1, t, "hertz", "Linear"
    f2 = Get value at time: 2, t, "hertz", "Linear"
    if f1 <> undefined and f2 <> undefined
        appendInfoLine: "f ", fixed$(t, 4), " ", fixed$(f1, 1), " ", fixed$(f2, 1)
    endif
endfor
"""


def steady_spans():
    spans, t = [], DEMO_FIRST_S
    for i, m in enumerate(DEMO_NOTES):
        spans.append((t + DEMO_GLIDE_S + 0.05, t + DEMO_NOTE_S - 0.04, m))
        t += DEMO_NOTE_S
        if i % 3 == 2 and i + 1 < len(DEMO_NOTES):
            t += DEMO_GAP_S
    return spans


def glottal_preset(path, glottal_type):
    with open(BASE) as f:
        d = json.load(f)
    v = d["voices"][0]
    v["synthesisType"] = 4
    v["glottalSynthType"] = glottal_type
    v["skipNoise"] = 1
    d["levelAdjustment"] = 0
    d["group1"]["vtfAlterationAlgo"] = 0
    with open(path, "w") as f:
        json.dump(d, f)


def measure(tmp, wav):
    script = os.path.join(tmp, "measure.praat")
    with open(script, "w") as f:
        f.write(MEASURE)
    out = subprocess.run(["praat", "--run", script, wav], check=True, stdout=subprocess.PIPE, text=True).stdout
    pitch, formants = [], []
    for line in out.splitlines():
        parts = line.split()
        if parts[0] == "p":
            pitch.append((float(parts[1]), float("nan") if parts[2].startswith("--") else float(parts[2])))
        elif parts[0] == "f":
            formants.append(tuple(float(v) for v in parts[1:]))
    return np.array(pitch), np.array(formants)


def in_spans(t):
    keep = np.zeros(len(t), dtype=bool)
    midi = np.zeros(len(t))
    for a, b, m in steady_spans():
        sel = (t >= a) & (t <= b)
        keep |= sel
        midi[sel] = m
    return keep, midi


def loudness(x, rate):
    """BS.1770 integrated loudness of a (frames, channels) signal: 400 ms blocks, 75 % overlap,
    absolute gate −70 LUFS, relative gate −10 LU."""
    x = np.atleast_2d(x.T).T
    y = x.copy()
    for b, a in kweight_ref.bs1770(rate):
        y = signal.lfilter(b, a, y, axis=0)
    block, step = int(0.4 * rate), int(0.1 * rate)
    powers = np.array([np.sum(np.mean(y[i:i + block] ** 2, axis=0))
                       for i in range(0, len(y) - block + 1, step)])
    lufs = -0.691 + 10.0 * np.log10(np.maximum(powers, 1e-30))
    gated = powers[lufs > -70.0]
    rel = -0.691 + 10.0 * np.log10(np.mean(gated)) - 10.0
    gated = powers[(lufs > -70.0) & (lufs > rel)]
    return -0.691 + 10.0 * np.log10(np.mean(gated))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("render")
    ap.add_argument("--keep")
    args = ap.parse_args()
    if shutil.which("praat") is None:
        print("praat is not installed: skipped")
        return SKIP
    failures = 0
    with tempfile.TemporaryDirectory(prefix="lumora-lf-render-") as tmp:
        work = args.keep or tmp
        os.makedirs(work, exist_ok=True)
        x, rate = sf.read(DEMO, always_2d=True)
        p_in, f_in = measure(tmp, DEMO)
        renders = {}
        for name, glottal_type in (("lf", 0), ("whisper", 8)):
            preset = os.path.join(work, name + ".json")
            out = os.path.join(work, "demo_" + name + ".wav")
            glottal_preset(preset, glottal_type)
            cmd = [args.render, DEMO, out, "--engine", "--preset", preset, "--key", "C", "--scale", "major",
                   "--strength", "1"]
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
            print("$ " + " ".join(os.path.basename(c) if i == 0 else os.path.relpath(c, ROOT)
                                  if c.startswith(ROOT) else c for i, c in enumerate(cmd)))
            renders[name] = out

        # LF voice: pitch and formants over the notes' steady parts.
        p_out, f_out = measure(tmp, renders["lf"])
        keep, midi = in_spans(p_out[:, 0])
        hz = p_out[keep, 1]
        # Against the note the corrector chose: the C-major note nearest to the output. (Where the
        # demo's vibrato carries a note more than half-way to its neighbour the corrector moves on,
        # so the sung note is not always the corrected one.)
        cents = 1200.0 * np.log2(hz / 440.0) + 6900.0
        voiced = np.isfinite(cents)
        cents = cents[voiced]
        notes = np.array([12 * o + k for o in range(2, 9) for k in C_MAJOR], dtype=float) * 100.0
        nearest = notes[np.argmin(np.abs(cents[:, None] - notes[None, :]), axis=1)]
        dev = cents - nearest
        sung = float(np.mean(nearest == 100.0 * midi[keep][voiced]))
        share = float(np.mean(np.abs(dev) <= 5.0))
        med = float(np.median(dev))
        ok_pitch = abs(med) <= 5.0 and share >= 0.9 and voiced.mean() >= 0.9
        print("LF voice, Praat's pitch over the steady parts: %d of %d frames voiced, on the sung note on %.1f %%; "
              "against the corrected note median %+.2f cents, %.1f %% within ±5 cents, 5th-95th percentile "
              "%+.2f … %+.2f, largest %.1f: %s"
              % (voiced.sum(), len(voiced), 100.0 * sung, med, 100.0 * share, np.percentile(dev, 5),
                 np.percentile(dev, 95), np.max(np.abs(dev)), "ok" if ok_pitch else "FAIL"))
        failures += not ok_pitch
        fi, _ = in_spans(f_in[:, 0])
        fo, _ = in_spans(f_out[:, 0])
        for k, name in ((1, "F1"), (2, "F2")):
            a, b = np.median(f_in[fi, k]), np.median(f_out[fo, k])
            ok = abs(b - a) <= 0.1 * a
            failures += not ok
            print("LF voice, %s median over the steady parts: %.0f Hz (input %.0f Hz, %+.1f %%): %s"
                  % (name, b, a, 100.0 * (b - a) / a, "ok" if ok else "FAIL"))

        # Whisper voice: loudness.
        y, _ = sf.read(renders["whisper"], always_2d=True)
        l_in, l_out = loudness(x, rate), loudness(y, rate)
        ok = abs(l_out - l_in) <= 10.0
        failures += not ok
        print("Whisper voice, integrated loudness %.1f LUFS (input %.1f LUFS, %+.1f LU): %s"
              % (l_out, l_in, l_out - l_in, "ok" if ok else "FAIL"))
        y, _ = sf.read(renders["lf"], always_2d=True)
        print("LF voice, integrated loudness %.1f LUFS" % loudness(y, rate))

        # LF voice level over other vowels and registers: against each line's own loudness.
        gains = []
        for vowel in "aio":
            for base in (48, 60):
                notes = [base + k for k in (0, 2, 4, 5, 7, 4, 2, 0)]
                line = corpus.sung_phrase(notes, name="line", vowel=vowel, note_s=0.36, gap_s=0.15, glide_s=0.05,
                                          vibrato_hz=5.6, vibrato_cents=30.0, peak=0.5, seed=11)
                src = os.path.join(work, "line_%s%d.wav" % (vowel, base))
                out = os.path.join(work, "line_%s%d_lf.wav" % (vowel, base))
                sf.write(src, line.render(48000).astype(np.float32), 48000, subtype="FLOAT")
                subprocess.run([args.render, src, out, "--engine", "--preset", os.path.join(work, "lf.json"),
                                "--key", "C", "--scale", "major", "--strength", "1"], check=True,
                               stdout=subprocess.DEVNULL)
                a, _ = sf.read(src, always_2d=True)
                b, _ = sf.read(out, always_2d=True)
                gains.append(("%s from MIDI %d" % (vowel, base), loudness(b, 48000) - loudness(a, 48000)))
        spread = max(g for _, g in gains) - min(g for _, g in gains)
        ok = spread <= 5.0
        failures += not ok
        print("LF voice, loudness against sung lines: %s; spread %.1f LU (at most 5): %s"
              % (", ".join("%s %+.1f LU" % g for g in gains), spread, "ok" if ok else "FAIL"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
