#!/usr/bin/env python3
"""Reference response of a chain of Audio EQ Cookbook peaking filters, evaluated with scipy.

Usage: eq_reference.py RATE F1,F2,...  G1,G2,...  AT1,AT2,...
Band j is centred on Fj and spans up to the next, higher centre (else up to 20 kHz), in octaves.
Prints one line "width <octaves>" per band, then one line "db <response>" per frequency AT.
"""
import sys

import numpy as np
from scipy import signal


def peaking_sos(fs, f0, gain_db, bw_octaves):
    a = 10.0 ** (gain_db / 40.0)
    w0 = 2.0 * np.pi * f0 / fs
    alpha = np.sin(w0) * np.sinh(np.log(2.0) / 2.0 * bw_octaves * w0 / np.sin(w0))
    b = [1.0 + alpha * a, -2.0 * np.cos(w0), 1.0 - alpha * a]
    den = [1.0 + alpha / a, -2.0 * np.cos(w0), 1.0 - alpha / a]
    return np.concatenate([np.array(b) / den[0], np.array(den) / den[0]])


def main():
    fs = float(sys.argv[1])
    centres = [float(v) for v in sys.argv[2].split(",")]
    gains = [float(v) for v in sys.argv[3].split(",")]
    at = np.array([float(v) for v in sys.argv[4].split(",")])

    widths = []
    for j, f in enumerate(centres):
        top = centres[j + 1] if j + 1 < len(centres) and centres[j + 1] > f else 20000.0
        widths.append(np.log2(top / f))
    sos = np.array([peaking_sos(fs, f, g, w) for f, g, w in zip(centres, gains, widths)])
    _, h = signal.sosfreqz(sos, worN=2.0 * np.pi * at / fs)
    for w in widths:
        print(f"width {w:.9f}")
    for v in 20.0 * np.log10(np.abs(h)):
        print(f"db {v:.9f}")


if __name__ == "__main__":
    main()
