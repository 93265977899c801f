#!/usr/bin/env python3
"""Reference for the mastering chain's EQ stage, filtered with scipy.

Usage: polish_eq_ref.py RATE LOW_CUT G1,...,G7 SHELF_DB
Standard input: interleaved stereo samples, one per line. The stage is an Audio EQ Cookbook
high-pass at LOW_CUT (Q 0.6), seven cookbook peaking bands at 200, 500, 1000, 2000, 3000, 4500
and 8000 Hz, each as wide as the octaves up to the next centre (the last up to 20 kHz), then a
cookbook high shelf at 12 kHz (shelf slope 0.7) from 44.1 kHz up. Each channel is filtered on its
own. Prints the filtered interleaved samples, one per line.
"""
import sys

import numpy as np
from scipy import signal

CENTRES = [200.0, 500.0, 1000.0, 2000.0, 3000.0, 4500.0, 8000.0]


def highpass(fs, f0, q):
    w0 = 2.0 * np.pi * f0 / fs
    alpha = np.sin(w0) / (2.0 * q)
    c = np.cos(w0)
    return [(1 + c) / 2, -(1 + c), (1 + c) / 2], [1 + alpha, -2 * c, 1 - alpha]


def peaking(fs, f0, gain_db, octaves):
    a = 10.0 ** (gain_db / 40.0)
    w0 = 2.0 * np.pi * f0 / fs
    alpha = np.sin(w0) * np.sinh(np.log(2.0) / 2.0 * octaves * w0 / np.sin(w0))
    c = np.cos(w0)
    return [1 + alpha * a, -2 * c, 1 - alpha * a], [1 + alpha / a, -2 * c, 1 - alpha / a]


def high_shelf(fs, f0, gain_db, slope):
    a = 10.0 ** (gain_db / 40.0)
    w0 = 2.0 * np.pi * f0 / fs
    alpha = np.sin(w0) / 2.0 * np.sqrt((a + 1 / a) * (1 / slope - 1) + 2)
    c = np.cos(w0)
    k = 2 * np.sqrt(a) * alpha
    b = [a * ((a + 1) + (a - 1) * c + k), -2 * a * ((a - 1) + (a + 1) * c), a * ((a + 1) + (a - 1) * c - k)]
    d = [(a + 1) - (a - 1) * c + k, 2 * ((a - 1) - (a + 1) * c), (a + 1) - (a - 1) * c - k]
    return b, d


def main():
    fs = float(sys.argv[1])
    low_cut = float(sys.argv[2])
    gains = [float(v) for v in sys.argv[3].split(",")]
    shelf_db = float(sys.argv[4])
    x = np.array([float(v) for v in sys.stdin.read().split()])
    stereo = np.stack([x[0::2], x[1::2]])

    sections = [highpass(fs, low_cut, 0.6)]
    for j, f in enumerate(CENTRES):
        top = CENTRES[j + 1] if j + 1 < len(CENTRES) else 20000.0
        sections.append(peaking(fs, f, gains[j], np.log2(top / f)))
    if fs >= 44100:
        sections.append(high_shelf(fs, 12000.0, shelf_db, 0.7))
    sos = np.vstack([signal.tf2sos(np.array(b) / a[0], np.array(a) / a[0]) for b, a in sections])
    y = signal.sosfilt(sos, stereo, axis=1)
    out = np.empty_like(x)
    out[0::2], out[1::2] = y[0], y[1]
    sys.stdout.write("\n".join(f"{v:.9g}" for v in out) + "\n")


if __name__ == "__main__":
    main()
