#!/usr/bin/python3
"""Reference biquad coefficients from the design formulas, computed with numpy.

Prints one line per case: <type> <rate> <f> <q> <b0> <b1> <b2> <a1> <a2> (normalised, a0 = 1).
Quantities that the engine takes in single precision (w0, 2q, the tangent of types 3 and 4) are
rounded to float32 here as well.
"""
import numpy as np

f32 = np.float32
CASES = [(t, rate, f, q)
         for t in range(7)
         for rate, f, q in ((48000, 1000.0, 0.7071), (88200, 16000.0, 1.0), (22050, 150.0, 2.0),
                            (96000, 5000.0, 0.5), (8000, 3000.0, 0.9), (44100, 60.0, 0.7071))]


def design(t, rate, f, q):
    if t <= 2:
        w0 = float(f32(f32(2 * np.pi) * (f32(f) / f32(rate))))
        c, s = np.cos(w0), np.sin(w0)
        alpha = s / float(f32(2) * f32(q))
        b = {0: ((1 - c) / 2, 1 - c, (1 - c) / 2),
             1: (alpha, 0.0, -alpha),
             2: ((1 + c) / 2, -(1 + c), (1 + c) / 2)}[t]
        a0 = 1 + alpha
        return [v / a0 for v in b] + [-2 * c / a0, (1 - alpha) / a0]
    if t <= 4:
        p = np.pi * f
        k = p / float(np.tan(f32(f32(np.pi) * f32(f) / f32(rate))))
        d = k * k + 2 * k * p + p * p
        g = p * p if t == 3 else k * k
        return [g / d, (2 if t == 3 else -2) * g / d, g / d, 2 * (p * p - k * k) / d, (k * k - 2 * k * p + p * p) / d]
    c = 1 / np.tan(np.pi * f / rate)
    d = c * c + np.sqrt(2) * c + 1
    g = 1.0 if t == 5 else c * c
    return [g / d, (2 if t == 5 else -2) * g / d, g / d, 2 * (1 - c * c) / d, (1 - np.sqrt(2) * c + c * c) / d]


for t, rate, f, q in CASES:
    print(t, rate, repr(f), repr(q), " ".join(repr(float(v)) for v in design(t, rate, f, q)))
