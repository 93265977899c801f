#!/usr/bin/python3
"""Reference of the engine's soft-knee compressor in numpy (double precision).

    engine_compressor_ref.py curve THRESHOLD KNEE RATIO      levels (dB) on stdin → static curve
    engine_compressor_ref.py run                             samples on stdin → compressed samples

The run form uses the defaults: threshold −14 dB, knee 4 dB, ratio 3, smoothing 0.99, make-up
0 dB, post gain +4 dB.
"""
import sys

import numpy as np


def curve(e, threshold, knee, ratio):
    e = np.asarray(e, dtype=float)
    d = e - threshold
    inside = e + (1.0 / ratio - 1.0) * (d + knee / 2.0) ** 2 / (2.0 * knee)
    above = threshold + d / ratio
    return np.where(d < -knee / 2.0, e, np.where(d > knee / 2.0, above, inside))


def run(x, threshold=-14.0, knee=4.0, ratio=3.0, smoothing=0.99, makeup=0.0, post_db=4.0):
    post = 10.0 ** (post_db / 20.0)
    level = 0.0
    y = np.empty_like(x)
    for i, v in enumerate(x):
        e = 20.0 * np.log10(abs(v)) if v != 0.0 else -120.0
        h = float(curve(e, threshold, knee, ratio))
        level = np.sqrt(smoothing * level * level + (1.0 - smoothing) * (e - h) ** 2)
        y[i] = v * 10.0 ** ((makeup - level) / 20.0) * post
    return y


def main():
    values = np.array([float(t) for t in sys.stdin.read().split()])
    if sys.argv[1] == "curve":
        out = curve(values, float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]))
    else:
        out = run(values)
    print(" ".join(repr(float(v)) for v in out))


if __name__ == "__main__":
    main()
