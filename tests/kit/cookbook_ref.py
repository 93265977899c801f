"""Audio EQ Cookbook biquad coefficients, computed independently in numpy.

Reads lines "type f0 gain_db shape fs" from stdin (type: lowshelf, highshelf, peaking; shape is the
shelf slope S or the bandwidth in octaves) and prints "b0 b1 b2 a1 a2" normalised by a0, plus the
magnitude response in dB at the given test frequencies: "|H| f1 db1 f2 db2 ...".
"""
import sys
import numpy as np
from scipy import signal

for line in sys.stdin:
    parts = line.split()
    if not parts:
        continue
    kind, f0, gain, shape, fs = parts[0], *map(float, parts[1:5])
    tests = [float(x) for x in parts[5:]]
    A = 10 ** (gain / 40)
    w0 = 2 * np.pi * f0 / fs
    cw, sw = np.cos(w0), np.sin(w0)
    if kind == "peaking":
        alpha = sw * np.sinh(np.log(2) / 2 * shape * w0 / sw)
        b = [1 + alpha * A, -2 * cw, 1 - alpha * A]
        a = [1 + alpha / A, -2 * cw, 1 - alpha / A]
    else:
        alpha = sw / 2 * np.sqrt((A + 1 / A) * (1 / shape - 1) + 2)
        k = 2 * np.sqrt(A) * alpha
        if kind == "lowshelf":
            b = [A * ((A + 1) - (A - 1) * cw + k), 2 * A * ((A - 1) - (A + 1) * cw),
                 A * ((A + 1) - (A - 1) * cw - k)]
            a = [(A + 1) + (A - 1) * cw + k, -2 * ((A - 1) + (A + 1) * cw), (A + 1) + (A - 1) * cw - k]
        else:
            b = [A * ((A + 1) + (A - 1) * cw + k), -2 * A * ((A - 1) + (A + 1) * cw),
                 A * ((A + 1) + (A - 1) * cw - k)]
            a = [(A + 1) - (A - 1) * cw + k, 2 * ((A - 1) - (A + 1) * cw), (A + 1) - (A - 1) * cw - k]
    b = np.array(b) / a[0]
    a = np.array(a) / a[0]
    _, h = signal.freqz(b, a, worN=np.array(tests), fs=fs)
    db = 20 * np.log10(np.abs(h))
    print(" ".join(f"{v:.12g}" for v in [*b, a[1], a[2]]) + " | " +
          " ".join(f"{f:.12g} {d:.12g}" for f, d in zip(tests, db)))
