#!/usr/bin/python3
"""How close the output of an overloaded take comes to the output of the clean take.

A steady KlattGrid vowel "a" at 220 Hz (MIDI 57, no vibrato, 2 s, 44.1 kHz) is made once and
scaled so that its steady part (from 0.1 s on; the onset overshoots it) peaks at 1.2. The clean
take is that vowel as a float WAV; the overloaded take is the same vowel clipped at ±0.95 by sox
(scaled by sox to overshoot full scale by 1.2/0.95, clipped there, then scaled by 0.95). Each
lumora-render given renders both takes with the same preset; the figure is the RMS over the
1/3-octave bands from 1 to 8 kHz of the difference in dB between the long-term spectra of the two
outputs (both measured from 0.3 s on). Smaller is closer.

    scripts/measure_declip.py RENDER [RENDER ...] [--preset hard_tune] [--keep DIR]

Each RENDER is a lumora-render executable (for example the build before and after a change).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts", "corpus"))

RATE = 44100
SOX = shutil.which("sox") or "/usr/bin/sox"
BANDS_FROM, BANDS_TO = 1000.0, 8000.0
SKIP_S = 0.3


def third_octave_levels(x, rate):
    """Long-term level (dB) of each 1/3-octave band with centre 1 … 8 kHz (Welch, 4096 points)."""
    from scipy.signal import welch
    f, p = welch(x, fs=rate, nperseg=4096)
    centres = [1000.0 * 2.0 ** (k / 3.0) for k in range(0, 10)]
    levels = []
    for fc in centres:
        lo, hi = fc * 2.0 ** (-1.0 / 6.0), fc * 2.0 ** (1.0 / 6.0)
        band = (f >= lo) & (f < hi)
        levels.append(10.0 * np.log10(np.sum(p[band]) + 1e-30))
    return np.array(centres), np.array(levels)


def read_mono(path):
    y, rate = sf.read(path, dtype="float64", always_2d=True)
    return y.mean(axis=1), rate


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("render", nargs="+")
    ap.add_argument("--preset", default="hard_tune")
    ap.add_argument("--keep")
    args = ap.parse_args()
    import corpus

    work = args.keep or tempfile.mkdtemp(prefix="lumora-declip-")
    os.makedirs(work, exist_ok=True)
    clean = os.path.join(work, "clean.wav")
    over = os.path.join(work, "over.wav")
    clipped = os.path.join(work, "clipped.wav")
    source = os.path.join(work, "vowel.wav")
    x = corpus.sung_vowel("a", midi=57.0, vibrato_hz=0.0, vibrato_cents=0.0, duration=2.0, peak=0.5).render(RATE)
    sf.write(source, x.astype(np.float32), RATE, subtype="FLOAT")
    steady = float(np.max(np.abs(x[int(0.1 * RATE):])))
    sf.write(clean, (x * (1.2 / steady)).astype(np.float32), RATE, subtype="FLOAT")
    subprocess.run([SOX, "-V1", source, "-b", "32", "-e", "floating-point", over, "vol",
                    "%.9f" % (1.2 / 0.95 / steady)], check=True)
    subprocess.run([SOX, "-V1", over, "-b", "32", "-e", "floating-point", clipped, "vol", "0.95"], check=True)
    a, _ = read_mono(clean)
    c, _ = read_mono(clipped)
    print("clean take: steady peak %.3f; overloaded take: peak %.3f, %.1f %% of samples at the clip level" %
          (np.max(np.abs(a[int(0.1 * RATE):])), np.max(np.abs(c)), 100.0 * np.mean(np.abs(c) >= 0.9499)))

    for k, render in enumerate(args.render):
        outs = []
        for name, src in (("clean", clean), ("clipped", clipped)):
            out = os.path.join(work, "out%d_%s.wav" % (k, name))
            subprocess.run([render, src, out, "--preset", args.preset], check=True, stdout=subprocess.DEVNULL)
            y, rate = read_mono(out)
            outs.append(y[int(SKIP_S * rate):])
        _, a = third_octave_levels(outs[0], rate)
        centres, b = third_octave_levels(outs[1], rate)
        d = b - a
        rms = float(np.sqrt(np.mean(d ** 2)))
        print("%s: 1/3-octave long-term spectra, clipped minus clean (dB): %s" %
              (render, " ".join("%.0f:%+.2f" % (fc, v) for fc, v in zip(centres, d))))
        print("%s: RMS difference 1-8 kHz %.2f dB" % (render, rms))
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
