#!/usr/bin/python3
"""Independent reference of the pitch detector's per-hop arithmetic, in float64 with numpy.

Reads from standard input: the setup values (sample_rate span fft_len bin_hz), then `span` samples
of the long frame, `fft_len/2` magnitudes and 256 history values (whitespace-separated). Writes:

  ac <max_lag values>            normalized autocorrelation by brute-force dot products
  max <value>                    maximum after the first local minimum
  hpf <value>                    the same after the 175 Hz brick-wall high-pass (0 when silent)
  cand <f0> <score>              every candidate in the order found (before the 24-entry limit)
  best <lag> <f0> <score>        the winner (lag −1 when none)
"""
import os
import re
import sys

import numpy as np

RATES = {8000: (8000, 1), 11025: (11025, 1), 12000: (12000, 1), 16000: (8000, 2), 22050: (11025, 2),
         24000: (12000, 2), 32000: (8000, 4), 44100: (11025, 4), 48000: (12000, 4), 88200: (11025, 8),
         96000: (12000, 8), 176400: (11025, 16), 192000: (12000, 16)}


def kernel():
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "..", "vocoder", "src", "vocoder", "spectral_kernel.h")
    body = open(path).read().split("{", 1)[1].split("}", 1)[0]
    w = np.array([float(v) for v in re.findall(r"-?\d+(?:\.\d+)?(?:e[-+]?\d+)?", body)])
    assert len(w) == 512
    return w


def downsample(x, rate):
    analysis_rate, dec = RATES.get(rate, (0, 1))
    w = 2 * np.pi * 5000.0 / rate
    d = 2.0 - np.cos(w)
    fb = np.sqrt(d * d - 1.0) - d
    g = 1.0 + fb
    y1 = y2 = 0.0
    n = len(x) // dec
    out = np.zeros(n)
    for i, v in enumerate(x):
        y1 = g * v - fb * y1
        y2 = g * y1 - fb * y2
        if i // dec < n:
            out[i // dec] += y2
    return out, analysis_rate


def nac(x):
    """Correlation of the last n − L samples with the same segment k samples earlier, normalized by
    both segments' energies; None for a silent reference segment."""
    n = len(x)
    lags = n // 2
    ref = x[lags:]
    e = np.dot(ref, ref)
    if e == 0 or not np.isfinite(e):
        return None
    out = np.zeros(lags)
    for k in range(lags):
        seg = x[lags - k:n - k]
        den = np.sqrt(np.dot(seg, seg) * e)
        out[k] = np.dot(ref, seg) / den if den > 1e-10 else 0.0
    return out


def max_after_first_min(v):
    seen, best = False, 0.0
    for i in range(1, len(v) - 1):
        if not seen and v[i] < v[i - 1] and v[i] < v[i + 1]:
            seen = True
        if seen:
            best = max(best, v[i])
    return best


def highpass(x, analysis_rate):
    spec = np.fft.rfft(x, 512)
    spec[0] = 0
    for i in range(1, 256):
        if i * (analysis_rate / 512.0) < 175.0:
            spec[i] = 0
    return np.fft.irfft(spec, 512)[:len(x)]


def vertex(a, b, c, m):
    num = 0.5 * ((b - c) * (m - 1) ** 2 + (c - a) * m * m + (a - b) * (m + 1) ** 2)
    den = (b - c) * (m - 1) + (c - a) * m + (a - b) * (m + 1)
    return num / den


def template(cm, bin_hz, f0, w):
    s = float(np.float32(f0 / 24.0 / bin_hz))
    bins = len(cm)
    total = 0.0
    t = 0
    while t < 512:
        for j in range(t, t + 4):
            p = j * s
            i = int(p)
            total += w[j] * (cm[i] + (p - i) * (cm[i + 1] - cm[i]))
        t += 4
        if t >= 512 or (t + 3) * s >= bins - 1:
            break
    return total


def main():
    vals = sys.stdin.read().split()
    rate, span, fft_len = int(vals[0]), int(vals[1]), int(vals[2])
    bin_hz = float(vals[3])
    pos = 4
    x = np.array([float(v) for v in vals[pos:pos + span]]); pos += span
    mag = np.array([float(v) for v in vals[pos:pos + fft_len // 2]]); pos += fft_len // 2
    hist = np.array([float(v) for v in vals[pos:pos + 256]])
    w = kernel()

    d, analysis_rate = downsample(x, rate)
    ac = nac(d)
    lags = len(d) // 2
    if ac is None:
        ac = np.zeros(lags)
    print("ac " + " ".join("%.9g" % v for v in ac))
    print("max %.9g" % max_after_first_min(ac))
    hp = nac(highpass(d, analysis_rate))
    print("hpf %.9g" % (max_after_first_min(hp) if hp is not None else 0.0))

    cm = np.sqrt(mag * 512.0 / fft_len)
    best, win = 0.0, None
    for m in range(5, lags - 1):
        a, b, c = ac[m - 1], ac[m], ac[m + 1]
        if not (b > a and b > 0.1 and b > c):
            continue
        f = analysis_rate / vertex(a, b, c, m)
        midi = 69.0 + 12.0 * np.log2(f / 440.0)
        if midi < 35.5 or f > 1684.0:
            continue
        score = hist[int(np.floor((midi - 35.5) * 4))] * 0.35 + b * 4 + template(cm, bin_hz, f, w)
        print("cand %.9g %.9g" % (f, score))
        if score > best:
            best, win = score, (m, f)
    if win:
        print("best %d %.9g %.9g" % (win[0], win[1], best))
    else:
        print("best -1 -1 0")


if __name__ == "__main__":
    main()
