#!/usr/bin/python3
"""A steady vowel from a flat harmonic source through a known formant filter.

Usage: formant_vowel_ref.py RATE F0 FRAME_LEN HOP
The filter is a cascade of two-pole resonators (unity gain at DC) with the formants below. The
vowel is the filter's steady-state output for a source of equal-amplitude cosine harmonics of F0
below Nyquist, so harmonic k has amplitude A·|H(k·F0)|.
Prints three lines: the frame at sample 20000, the frame one hop later, and the filter's level
20·log10(A·|H(f)|) at f = j·RATE/FRAME_LEN for j < FRAME_LEN/2.
"""
import sys

import numpy as np
from scipy import signal

FORMANTS = [(730.0, 90.0), (1090.0, 110.0), (2440.0, 170.0), (3400.0, 250.0), (4500.0, 300.0)]
A = 0.02


def formant_filter(rate):
    b = np.array([1.0])
    a = np.array([1.0])
    for f, bw in FORMANTS:
        r = np.exp(-np.pi * bw / rate)
        theta = 2.0 * np.pi * f / rate
        ak = np.array([1.0, -2.0 * r * np.cos(theta), r * r])
        a = np.convolve(a, ak)
        b = np.convolve(b, [np.sum(ak)])
    return b, a


def main():
    rate, f0, n, hop = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    b, a = formant_filter(rate)
    k = np.arange(1, int((rate / 2.0 - 1.0) // f0) + 1)
    _, h = signal.freqz(b, a, worN=2.0 * np.pi * k * f0 / rate)
    for start in (20000, 20000 + hop):
        t = (start + np.arange(n)) / rate
        x = (A * np.abs(h)[:, None] * np.cos(2.0 * np.pi * np.outer(k * f0, t) + np.angle(h)[:, None])).sum(axis=0)
        print(" ".join(repr(float(v)) for v in x))
    f = np.arange(n // 2) * rate / n
    _, hf = signal.freqz(b, a, worN=2.0 * np.pi * f / rate)
    print(" ".join(repr(float(v)) for v in 20.0 * np.log10(A * np.abs(hf))))


if __name__ == "__main__":
    main()
