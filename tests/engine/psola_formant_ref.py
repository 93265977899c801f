#!/usr/bin/python3
"""The formants a re-pitched voice should show, as Praat measures them at the voice's own pitch.

Praat's formant tracker reads a voiced sound through its harmonics: above about 250 Hz it follows
the harmonic nearest to a formant (a steady vowel at 440 Hz with F1 = 750 Hz reads as F1 ≈ 860 Hz),
so a voice moved to another pitch cannot be held to the figures of the input as measured at the
input's pitch. The reference here is the best any re-pitching can do with what the input holds: its
harmonics' levels give the spectral envelope (interpolated in dB between them); a harmonic series
at the new pitch with those levels is synthesised and measured by the same Praat call
(praat_ref.py measure). Comparing the voice's formants to these checks that its harmonics follow
the input's envelope.

  reference RATE F0_IN F0_OUT FROM TO     stdin: the input's samples (text). Prints the medians
                                          "F1 F2" of Praat's formants of the reference between FROM
                                          and TO seconds (the input's harmonics are read there too).
"""
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
TOP_HZ = 5500.0  # Praat's formant ceiling in praat_ref.py


def harmonic_levels_db(x, rate, f0, a, b):
    """Levels in dB of the harmonics of f0 up to TOP_HZ over samples a … b (Hann-weighted)."""
    seg = x[a:b]
    w = np.hanning(len(seg))
    t = np.arange(len(seg)) / rate
    k = np.arange(1, int(TOP_HZ / f0) + 1)
    amp = [2.0 * abs(np.sum(w * seg * np.exp(-2j * np.pi * kk * f0 * t))) / np.sum(w) for kk in k]
    return k * f0, 20.0 * np.log10(np.maximum(amp, 1e-12))


def reference(rate, f0_in, f0_out, t0, t1):
    x = np.array(sys.stdin.read().split(), dtype=np.float64)
    a, b = int(t0 * rate), min(len(x), int(t1 * rate))
    f_in, db_in = harmonic_levels_db(x, rate, f0_in, a, b)
    k = np.arange(1, int(TOP_HZ / f0_out) + 1)
    levels = 10.0 ** (np.interp(k * f0_out, f_in, db_in) / 20.0)
    t = np.arange(len(x)) / rate
    y = np.zeros(len(x))
    for kk, g in zip(k, levels):
        y += g * np.cos(2.0 * np.pi * kk * f0_out * t)
    y *= 0.5 / np.max(np.abs(y))
    r = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "praat_ref.py"), "measure", str(rate)],
                       input="\n".join("%.7g" % v for v in y), stdout=subprocess.PIPE, text=True, check=True)
    f1, f2 = [], []
    for line in r.stdout.splitlines():
        p = line.split()
        if p[0] == "f" and t0 < float(p[1]) < t1:
            f1.append(float(p[2]))
            f2.append(float(p[3]))
    print("%.1f %.1f" % (np.median(f1), np.median(f2)))


def main():
    if len(sys.argv) != 7 or sys.argv[1] != "reference":
        sys.exit(__doc__)
    reference(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6]))


if __name__ == "__main__":
    main()
