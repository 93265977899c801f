#!/usr/bin/python3
"""Reference values of the nine waveshaping functions, computed with numpy in double precision.

Inputs are rounded to single precision first (the engine works in floats). Functions 4 and 5 give
their limit x*b at a drive of 0, and function 6 stops growing at e^20. The cubic (2) takes its
argument within -1 to 1, where it turns; the exponential and the powers (6 to 8) take their input
within full scale.
Prints one line per case: <function> <a> <b> <x> <expected>.
"""
import numpy as np

FUNCTIONS = [-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9]
DRIVES = [0.0, 1e-3, 0.25, 1.0, 3.0, 47.5, 1000.0]
GAINS = [0.15915494, 1.0, 100.0]
INPUTS = [-2.0, -1.0, -0.5, -0.01, 0.0, 1e-4, 0.3, 0.999, 1.0, 1.7]


def shape(fn, a, b, x):
    s = -1.0 if x < 0 else 1.0
    u = a * x
    if fn in (6, 7, 8):
        u = a * min(max(x, -1.0), 1.0)
    if fn == 1:
        return np.arctan(u) * b
    if fn == 2:
        u = min(max(u, -1.0), 1.0)
        return (1 - 0.3333 * u * u) * 1.5 * u * b
    if fn == 3:
        return (2 / (1 + np.exp(-u)) - 1) * b
    if fn == 4:
        return x * b if a == 0 else np.tanh(u) / np.tanh(a) * b
    if fn == 5:
        return x * b if a == 0 else s * (1 - np.exp(-abs(u))) / (1 - np.exp(-a)) * b
    if fn == 6:
        return s * (np.exp(min(abs(u), 20.0)) - 1) / 1.7182818 * b
    if fn == 7:
        return s * u * u * b
    if fn == 8:
        return u ** 3 * b
    return x


np.seterr(over="ignore")  # function 3 at large negative drive: e^u is inf, the result -b
for fn in FUNCTIONS:
    for a in DRIVES:
        for b in GAINS:
            for x in INPUTS:
                a32, b32, x32 = (float(np.float32(v)) for v in (a, b, x))
                print(fn, repr(a32), repr(b32), repr(x32), repr(float(shape(fn, a32, b32, x32))))
