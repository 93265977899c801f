#!/usr/bin/python3
"""Independent reference of the analyzer's frame spectrum (float64 numpy).

Reads from standard input: <count>, then per case <frame_len> <window code> and frame_len samples.
Writes per case (numbered from 0)
  mag <case> <frame_len values>    20·log10 of the zero-padded (2·frame_len) DFT magnitude ×2 minus the
                            window's normaliser (20·log10 of its sum), floored at −120; bin 0 from the
                            windowed sum, |2·sum|
  phase <case> <values>     the DFT's phase per bin in (−π, π]; bin 0 is 0 for a positive sum, else π
  norm <case> <value>       the normaliser
Window codes: 0 periodic Hann, 4 square-root Welch (centre (n − 1)/2 in single precision), 6 periodic
Hann with the normaliser 20·log10(frame_len) − 6, anything else no window (normaliser 0).
"""
import sys

import numpy as np
from scipy.signal import windows


def case(index, n, code, x):
    if code in (0, 6):
        w = windows.hann(n, sym=False)
        norm = 20 * np.log10(np.sum(w)) if code == 0 else 20 * np.log10(n) - 6.0
    elif code == 4:
        c = float(np.float32((n - 1) * 0.5))
        w = np.sqrt(np.maximum(1.0 - ((np.arange(n) - c) / c) ** 2, 0.0))
        norm = 20 * np.log10(np.sum(w))
    else:
        w = np.ones(n)
        norm = 0.0
    y = x * w
    X = np.fft.fft(y, 2 * n)[:n]
    m = 2.0 * np.abs(X)
    s = np.sum(y)
    m[0] = abs(2.0 * s)
    with np.errstate(divide="ignore"):
        db = 20 * np.log10(m) - norm
    db = np.where(np.isfinite(db) & (db >= -120.0), db, -120.0)
    ph = np.angle(X)
    ph[0] = 0.0 if s > 0 else np.pi
    print("mag %d " % index + " ".join(repr(float(v)) for v in db))
    print("phase %d " % index + " ".join(repr(float(v)) for v in ph))
    print("norm %d %r" % (index, float(norm)))


def main():
    tok = sys.stdin.read().split()
    count, pos = int(tok[0]), 1
    for index in range(count):
        n, code = int(tok[pos]), int(tok[pos + 1])
        case(index, n, code, np.array([float(v) for v in tok[pos + 2:pos + 2 + n]]))
        pos += 2 + n


main()
