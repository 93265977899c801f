#!/usr/bin/python3
"""Reference of the EQ correction in numpy: the mean difference of a reference and a singer's
EQ analyzer, and the constraint and expansion of a band response onto the FFT bins.

    eq_correction_ref.py difference RATE FFT_LEN
        stdin: 2560 reference means (64 cells × 40 bands, rows then columns), 64 singer counts,
        2560 singer means. Prints "status 1" or "status 0" and the 40 output values.
    eq_correction_ref.py expand RATE FFT_LEN AMOUNT
        stdin: 40 band values (dB). Prints the FFT_LEN/2 bin values of the constrained response
        and then those of the curve (response × amount).

Bands are triangles between edges equally spaced on the mel scale 2595·log10(1 + f/700) from 0
to 15 kHz (40 bands, 42 edges); an edge at or above half the sample rate ends the usable bands.
"""
import sys

import numpy as np

BANDS, ROWS, COLUMNS = 40, 8, 8
TOP = 15000.0


def mel(f):
    return 2595.0 * np.log10(1.0 + f / 700.0)


def inv_mel(m):
    return 700.0 * (10.0 ** (m / 2595.0) - 1.0)


def edges(rate):
    e = inv_mel(np.arange(BANDS + 2) * mel(TOP) / (BANDS + 1))
    above = np.nonzero(e >= rate / 2.0)[0]
    count = max(int(above[0]) - 2, 0) if len(above) else BANDS
    last = max([i for i in range(count) if e[i + 2] < rate / 2.0], default=-1)
    return e, count, last


def position(e, count, f):
    """Band position of a frequency: i at band i's centre (edge i + 1)."""
    if f < e[0]:
        return 0.0
    for k in range(1, count + 2):
        if e[k] > f:
            return (k - 2) + (f - e[k - 1]) / (e[k] - e[k - 1])
    return count - 0.01


def difference(rate, values):
    ref = np.array(values[:2560]).reshape(ROWS, COLUMNS, BANDS)
    counts = np.array(values[2560:2624]).reshape(ROWS, COLUMNS)
    singer = np.array(values[2624:]).reshape(ROWS, COLUMNS, BANDS)
    if counts.max() < 50:
        print("status 1")
        return
    e, count, last = edges(rate)
    w = float(np.float32(1.0) / np.float32((counts > 29).sum()))
    acc = np.zeros(BANDS)
    for r in range(ROWS):
        lowest = 440.0 * 2.0 ** ((36 + 6 * r - 69) / 12.0)
        b = int(position(e, count, lowest) + 1.0)
        if b > BANDS - 1:
            continue
        for c in range(COLUMNS):
            if counts[r, c] > 29:
                acc[b:] += (ref[r, c, b:] - singer[r, c, b:]) * w
    acc[last + 1:] = 0.0
    print("status 0")
    print(" ".join(repr(float(v)) for v in acc))


def constrain(k, v):
    if k == 0:
        v = min(v, 0.0)
    elif k == 1 and v > 0:
        v *= 0.5
    if abs(v) > 6:
        v = np.sign(v) * (6 + (abs(v) - 6) * 0.5)
    if abs(v) > 9:
        v = np.sign(v) * (9 + (abs(v) - 9) * 0.2)
    if v > 0:
        v *= 0.7
    return min(v, 12.0)


def expand(rate, fft_len, amount, values):
    c = np.array([constrain(k, v) for k, v in enumerate(values)])
    e, count, _ = edges(rate)
    bin_hz = rate / fft_len
    out = np.zeros(fft_len // 2)
    for i in range(fft_len // 2):
        x = position(e, count, i * bin_hz)
        if -1 <= x < 0:
            out[i] = (x + 1) * c[0]
        elif 0 <= x < BANDS - 1:
            j = int(x)
            out[i] = c[j] + (c[j + 1] - c[j]) * (x - j)
        elif BANDS - 1 <= x < BANDS:
            out[i] = (1 - (x - int(x))) * c[BANDS - 1]
    print(" ".join(repr(float(v)) for v in out))
    print(" ".join(repr(float(v)) for v in out * amount))


def main():
    values = [float(t) for t in sys.stdin.read().split()]
    rate, fft_len = int(sys.argv[2]), int(sys.argv[3])
    if sys.argv[1] == "difference":
        difference(rate, values)
    else:
        expand(rate, fft_len, float(sys.argv[4]), values)


if __name__ == "__main__":
    main()
