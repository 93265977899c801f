#!/usr/bin/python3
"""ITU-R BS.1770 K-weighting response, and the two-biquad approximation the meter is built from.

Usage: kweight_ref.py RATE F1 F2 ...
Prints one line per frequency: F, the BS.1770 K-weighting level (dB) and the level of the
approximation (Audio EQ Cookbook high-pass at 38.13547 Hz, Q 0.5003, and Cookbook high shelf at
1681.97 Hz, +3.99984 dB, Q 0.7071).

The BS.1770 filter at an arbitrary rate comes from the analog prototype parameters that reproduce
the recommendation's published 48 kHz coefficients (checked below to 1e-9).
"""
import sys

import numpy as np
from scipy import signal

PUBLISHED_48K = (
    ([1.53512485958697, -2.69169618940638, 1.19839281085285], [1.0, -1.69065929318241, 0.73248077421585]),
    ([1.0, -2.0, 1.0], [1.0, -1.99004745483398, 0.99007225036621]),
)


def bs1770(rate):
    g, q, fc = 3.999843853973347, 0.7071752369554196, 1681.974450955533
    k = np.tan(np.pi * fc / rate)
    vh = 10.0 ** (g / 20.0)
    vb = vh ** 0.4996667741545416
    a0 = 1.0 + k / q + k * k
    shelf = ([(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0],
             [1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0])
    fc, q = 38.13547087602444, 0.5003270373238773
    k = np.tan(np.pi * fc / rate)
    a0 = 1.0 + k / q + k * k
    high_pass = ([1.0, -2.0, 1.0], [1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0])
    return shelf, high_pass


def cookbook(rate):
    w0 = 2.0 * np.pi * 38.13547 / rate
    c, s = np.cos(w0), np.sin(w0)
    alpha = s / (2.0 * 0.5003)
    high_pass = ([(1 + c) / 2, -(1 + c), (1 + c) / 2], [1 + alpha, -2 * c, 1 - alpha])
    a = 10.0 ** (3.99984 / 40.0)
    w0 = 2.0 * np.pi * 1681.97 / rate
    c, s = np.cos(w0), np.sin(w0)
    alpha = s / (2.0 * 0.7071)
    k = 2.0 * np.sqrt(a) * alpha
    shelf = ([a * ((a + 1) + (a - 1) * c + k), -2 * a * ((a - 1) + (a + 1) * c), a * ((a + 1) + (a - 1) * c - k)],
             [(a + 1) - (a - 1) * c + k, 2 * ((a - 1) - (a + 1) * c), (a + 1) - (a - 1) * c - k])
    return shelf, high_pass


def level(stages, f, rate):
    w = 2.0 * np.pi * np.asarray(f) / rate
    h = np.ones(len(w), dtype=complex)
    for b, a in stages:
        h *= signal.freqz(b, a, worN=w)[1]
    return 20.0 * np.log10(np.abs(h))


def main():
    rate = float(sys.argv[1])
    freqs = [float(v) for v in sys.argv[2:]]
    for (b, a), (pb, pa) in zip(bs1770(48000.0), PUBLISHED_48K):
        assert np.allclose(b, pb, atol=1e-9) and np.allclose(a, pa, atol=1e-9)
    ref = level(bs1770(rate), freqs, rate)
    approx = level(cookbook(rate), freqs, rate)
    for f, r, p in zip(freqs, ref, approx):
        print(repr(f), repr(float(r)), repr(float(p)))


if __name__ == "__main__":
    main()
