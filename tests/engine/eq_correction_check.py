#!/usr/bin/python3
"""The EQ correction measured on KlattGrid vowels, through lumora-analyze and lumora-render.

A set of KlattGrid vowels (scripts/gen_eq_reference.py's voices: five vowels gliding across pitch
rows 3 and 4, breath noise and a noise floor) is made once as it is and once through sox's
peaking equaliser (+6 dB at 3 kHz, Q 1). The voices are breathy (open phase 0.95, tilt 40 dB): their
Rd lies far inside the last, open-ended column, so the boost, which flattens the harmonics the Rd
fit reads, moves no hop into another cell. (Material near a column boundary would change which
cells contribute and so mix the reference's differences between cells into the comparison.)

1. `lumora-analyze --eq` estimates the correction of both (statistics mode 0). The estimate for
   the equalised set minus the estimate for the plain set must be the equaliser's response reduced
   to the analysis's 40 mel bands (numpy: the Audio EQ Cookbook peaking filter sox implements, on
   the envelope's bins, through unit-sum mel triangles), negated: the correction undoes the boost.
   Tolerance 1.5 dB in every band.
2. `lumora-render --engine --eq-correction 0.6` renders the equalised set with the correction; the
   same render without it is the comparison. The output's long-term spectrum over 2.5 to 3.5 kHz
   must drop by the applied curve at 3 kHz (as lumora-render reports it) within 1.5 dB.

    eq_correction_check.py LUMORA_ANALYZE LUMORA_RENDER [--keep DIR]

Exits 77 (skipped) without Praat or sox.
"""
import argparse
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf
from scipy import signal

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import gen_eq_reference as voices  # noqa: E402

RATE = 44100
FRAME_LEN = 1024            # the engine's frame at 44.1 kHz; the envelope has FRAME_LEN/2 bins
EQ_HZ, EQ_Q, EQ_DB = 3000.0, 1.0, 6.0
AMOUNT = 0.6
TOLERANCE_DB = 1.5
PRESET = os.path.join(ROOT, "resources", "presets", "clean.json")
ROWS = (3, 4)
GLOTTAL = [(40.0, 0.95)]


def make_set(tmp):
    """The plain and the equalised set, each one WAV file."""
    voices.GLOTTAL = GLOTTAL
    paths = [p for row in ROWS for p in voices.render_row(row, tmp)]
    x = np.concatenate([sf.read(p, dtype="float64")[0] for p in paths])
    plain = os.path.join(tmp, "set.wav")
    boosted = os.path.join(tmp, "set_eq.wav")
    sf.write(plain, x, RATE, subtype="FLOAT")
    subprocess.run(["sox", "-V1", plain, "-b", "32", "-e", "floating-point", boosted, "equalizer", "%g" % EQ_HZ,
                    "%gq" % EQ_Q, "%+g" % EQ_DB], check=True)
    return plain, boosted


def estimate(analyze, wav):
    out = subprocess.run([analyze, "--eq", wav], check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    rows = [line.split(",") for line in out.stdout.splitlines()[1:]]
    return np.array([float(r[2]) for r in rows]), np.array([float(r[1]) for r in rows]), out.stderr.strip()


def peaking_response(freqs):
    """|H| of the Audio EQ Cookbook peaking filter at RATE."""
    a = 10.0 ** (EQ_DB / 40.0)
    w0 = 2.0 * math.pi * EQ_HZ / RATE
    alpha = math.sin(w0) / (2.0 * EQ_Q)
    b = [1 + alpha * a, -2 * math.cos(w0), 1 - alpha * a]
    den = [1 + alpha / a, -2 * math.cos(w0), 1 - alpha / a]
    _, h = signal.freqz(b, den, worN=2.0 * math.pi * np.asarray(freqs) / RATE)
    return np.abs(h)


def mel_reduced_db(amplitude, bin_hz, bands=40, top=15000.0):
    """Unit-sum mel triangles (edges equally spaced in mel up to `top`) over linear amplitudes."""
    def mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    edges = 700.0 * (10.0 ** (np.arange(bands + 2) * mel(top) / (bands + 1) / 2595.0) - 1.0)
    freqs = np.arange(len(amplitude)) * bin_hz
    out = []
    for i in range(bands):
        lo, mid, hi = edges[i], edges[i + 1], edges[i + 2]
        w = np.maximum(np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)), 0.0)
        out.append(20.0 * math.log10(np.sum(w * amplitude) / np.sum(w)))
    return np.array(out)


def render(renderer, wav, out, amount=None):
    cmd = [renderer, wav, out, "--engine", "--preset", PRESET]
    if amount is not None:
        cmd += ["--eq-correction", "%g" % amount]
    r = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
    return r


def long_term_db(wav, lo, hi):
    y, sr = sf.read(wav, dtype="float64")
    f, p = signal.welch(y[:, 0], sr, nperseg=4096)
    m = (f >= lo) & (f <= hi)
    return 10.0 * math.log10(np.mean(p[m]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("analyze")
    ap.add_argument("render")
    ap.add_argument("--keep", default=None)
    args = ap.parse_args()
    if not shutil.which("sox") or not shutil.which("praat"):
        print("needs praat and sox; skipped")
        return 77
    ok = True
    with tempfile.TemporaryDirectory(prefix="lumora-eqcheck-") as tmp:
        work = args.keep or tmp
        os.makedirs(work, exist_ok=True)
        plain, boosted = make_set(work)

        e0, centres, note0 = estimate(args.analyze, plain)
        e1, _, note1 = estimate(args.analyze, boosted)
        diff = e1 - e0
        bin_hz = RATE / FRAME_LEN
        want = -mel_reduced_db(peaking_response(np.arange(FRAME_LEN // 2) * bin_hz), bin_hz)
        err = diff - want
        print("plain set: %s; equalised set: %s" % (note0, note1))
        print("band  centre Hz  estimate(eq) - estimate(plain)  -EQ in mel bands  difference")
        for k in range(len(diff)):
            print("%4d  %9.1f  %28.2f  %16.2f  %10.2f" % (k, centres[k], diff[k], want[k], err[k]))
        worst = int(np.argmax(np.abs(err)))
        print("largest difference: %.2f dB in band %d (%.0f Hz); tolerance %.1f dB" % (
            err[worst], worst, centres[worst], TOLERANCE_DB))
        ok = ok and abs(err[worst]) <= TOLERANCE_DB

        corrected = os.path.join(work, "out_corrected.wav")
        uncorrected = os.path.join(work, "out_plain.wav")
        report = render(args.render, boosted, corrected, AMOUNT)
        render(args.render, boosted, uncorrected)
        m = re.search(r"eq correction: .*?([-+0-9.e]+) dB at 3000 Hz", report)
        applied = float(m.group(1)) if m else float("nan")
        drop = long_term_db(corrected, 2500.0, 3500.0) - long_term_db(uncorrected, 2500.0, 3500.0)
        print(report.strip().splitlines()[0] if report else "")
        print("long-term spectrum 2.5-3.5 kHz, corrected minus uncorrected render: %.2f dB; applied curve at "
              "3 kHz: %.2f dB" % (drop, applied))
        ok = ok and abs(drop - applied) <= TOLERANCE_DB and applied < 0.0
    print("check: %s" % ("PASS" if ok else "FAIL"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
