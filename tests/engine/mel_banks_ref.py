#!/usr/bin/python3
"""Reference mel filter bank (HTK mel scale, 2595·log10(1 + f/700)) built with numpy.

    mel_banks_ref.py RATE FFT_LEN BANDS TOP NORM

Prints "edges <Hz ...>" (all BANDS + 2 edges), "count <usable bands>", one "band <i> <first bin>
<weights ...>" line per usable band, and for the test spectrum below "spectrum <dB per bin>" and
"mel <dB per band>".
"""
import sys

import numpy as np


def mel(f):
    return 2595.0 * np.log10(1.0 + f / 700.0)


def inv_mel(m):
    return 700.0 * (10.0 ** (m / 2595.0) - 1.0)


def main():
    rate, fft_len, bands, top, norm = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]),
                                       int(sys.argv[5]))
    edges = inv_mel(np.arange(bands + 2) * mel(top) / (bands + 1))
    nyquist = rate / 2.0
    above = np.nonzero(edges >= nyquist)[0]
    count = max(int(above[0]) - 2, 0) if len(above) else bands
    print("edges", " ".join(repr(float(e)) for e in edges))
    print("count", count)
    bin_hz = rate / fft_len
    freqs = np.arange(fft_len // 2) * bin_hz
    weights = []
    for i in range(count):
        lo, mid, hi = edges[i], edges[i + 1], edges[i + 2]
        w = np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid))
        support = np.nonzero(w > 0)[0]
        w = w[support]
        if norm == 0:
            w = w / w.sum()
        elif norm == 1:
            w = w * 2.0 / (hi - lo)
        weights.append((support, w))
        print("band", i, int(support[0]), " ".join(repr(float(v)) for v in w))
    rng = np.random.default_rng(3)
    db = -60.0 + 30.0 * np.cos(freqs / 3000.0) + rng.uniform(-3, 3, len(freqs))
    print("spectrum", " ".join(repr(float(v)) for v in db))
    lin = 10.0 ** (db / 20.0)
    out = []
    for support, w in weights:
        s = float(np.sum(lin[support] * w)) if support[-1] < len(freqs) - 1 else 0.0
        out.append(20.0 * np.log10(s) if s > 0 else -120.0)
    print("mel", " ".join(repr(v) for v in out))


if __name__ == "__main__":
    main()
