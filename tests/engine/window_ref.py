#!/usr/bin/python3
"""Reference windows from scipy/numpy.

Prints one line per (type, n): <type> <n> <dB of the window's sum> <w(0)> ... <w(n-1)>.
Types: 0 periodic Hann, 1 symmetric Hamming, 3 Welch, 4 square-root Welch.
"""
import numpy as np
from scipy.signal import windows


def welch(n):
    c = float(np.float32((n - 1) * 0.5))
    i = np.arange(n, dtype=np.float64)
    return 1.0 - ((i - c) / c) ** 2


for n in (4, 5, 8, 33, 512, 1024, 1536):
    table = {
        0: windows.hann(n, sym=False),
        1: windows.hamming(n, sym=True),
        3: welch(n),
        4: np.sqrt(np.maximum(welch(n), 0.0)),
    }
    for t, w in table.items():
        db = 20 * np.log10(np.sum(w))
        print(t, n, repr(db), " ".join(repr(float(v)) for v in w))
