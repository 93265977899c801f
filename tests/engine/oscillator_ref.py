#!/usr/bin/python3
"""Fourier series of the oscillator's waveform types, by numpy, for the oscillator tests.

One cycle of `length` samples at f0 = rate / length: the harmonics below half the rate, up to
the 50th, each a cosine a·cos(2π·k·j/length + φ):
  type 0: k = 1 only; type 1 (sawtooth): all k, 1/k, φ = −π/2 + k·π; type 2: odd k, 1/k;
  type 3 (triangle): odd k, 1/k²; type 4 (pulse train): all k, 1; other types: all k, 1/k.
Normalised to a peak of 1. Output lines: "table <rate> <length> <type> <values…>".
"""
import numpy as np

CASES = [(48000, 2048), (48000, 64)]


def series(rate, length, kind):
    f0 = rate / length
    j = np.arange(length)
    if kind == 0:
        ks = [1]
    elif kind in (2, 3):
        ks = range(1, 51, 2)
    else:
        ks = range(1, 51)
    x = np.zeros(length)
    for k in ks:
        if k * f0 > rate // 2:
            break
        a = {3: 1.0 / k ** 2, 4: 1.0}.get(kind, 1.0 / k)
        phase = -np.pi / 2 + k * np.pi if kind == 1 else 0.0
        x += a * np.cos(2 * np.pi * k * j / length + phase)
    return x / np.max(np.abs(x))


for rate, length in CASES:
    for kind in range(6):
        print("table %d %d %d %s" % (rate, length, kind, " ".join("%.9f" % v for v in series(rate, length, kind))))
