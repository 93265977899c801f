#!/usr/bin/python3
"""Independent reference of the voicedness features and the network's forward pass (float64 numpy).

Reads from standard input, whitespace-separated:
  features <rate> <fft_len> <span> <hops>, then per hop:
      <level> <f0> <max_lag> <max_lag autocorrelation values> <span long-frame samples>
      <fft_len/2 values of the analyzer's long-frame magnitude>
  network <n>, then n rows of 11 features
Writes per hop an "f" line (the 11 features, then the range of the cepstral peak prominence over
peaks tied within rounding, as in digital silence) and an "s" line (see below), and one "p" line per
network row (the score).

The features are computed from the analyzer's long-frame magnitude (so that they can be compared to
single-precision rounding); that magnitude itself is checked against the spectrum computed here
from the samples (square-root Welch window, zero-padded DFT): the "s" line after each hop gives the
largest difference relative to the largest magnitude. The level, the detector's estimate and its
autocorrelation are taken as given. The network's
tables are read from vocoder/src/vocoder/voicedness_weights.cpp.
"""
import os
import re
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "..", "..", "vocoder", "src", "vocoder", "voicedness_weights.cpp")


def table():
    text = open(TABLE).read()

    def grab(name):
        body = text.split("const float %s" % name, 1)[1].split("=", 1)[1].split(";", 1)[0]
        return np.array([float(v) for v in re.findall(r"-?\d+(?:\.\d*)?(?:e[-+]?\d+)?", body)])

    return {"mean": grab("VOICEDNESS_FEATURE_MEAN"), "std": grab("VOICEDNESS_FEATURE_STD"),
            "b1": grab("VOICEDNESS_MLP_B_L1"), "w1": grab("VOICEDNESS_MLP_W_L1").reshape(11, 64),
            "b2": grab("VOICEDNESS_MLP_B_L2"), "w2": grab("VOICEDNESS_MLP_W_L2").reshape(64, 32),
            "w": grab("VOICEDNESS_MLP_W_OUT"), "b": grab("VOICEDNESS_MLP_B_OUT")[0]}


def sqrt_welch(n):
    c = float(np.float32((n - 1) * 0.5))
    w = 1.0 - ((np.arange(n) - c) / c) ** 2
    return np.sqrt(np.maximum(w, 0.0))


def interp(m, n, p):
    if not (0 < p < n):
        return 0.0
    i = int(p)
    return m[i] + (p - i) * (m[i + 1] - m[i])


class Features:
    def __init__(self, rate, fft_len, span):
        self.rate, self.n, self.span = rate, fft_len, span
        self.h = fft_len // 2
        self.bin_hz = float(np.float32(rate / fft_len))
        start = max(int(np.ceil(80.0 * fft_len / rate)), 0)
        self.low = (start, min(int(np.floor(1000.0 * fft_len / rate)), self.h - 1))
        self.mid = (start, min(int(np.floor(4000.0 * fft_len / rate)), self.h - 1))
        self.levels = []
        self.window = sqrt_welch(span)
        self.normaliser = 20 * np.log10(float(np.float32(span * np.float32(0.7834))))

    def spectrum(self, long_frame):
        x = np.zeros(self.n)
        x[:self.span] = long_frame * self.window
        X = np.fft.rfft(x)
        m = np.abs(X[:self.h]).copy()
        m[0] = np.hypot(X[0].real, X[self.h].real)
        return m

    def log_spectrum(self, m):
        with np.errstate(divide="ignore"):
            lm = np.where(m == 0.0, -120.0, 20 * np.log10(np.where(m == 0.0, 1.0, m))) - self.normaliser
        full = np.zeros(self.n)
        full[:self.h] = lm
        full[self.h] = -120.0
        full[self.h + 1:] = lm[1:][::-1]
        return full

    def hop(self, level, f0, ac, m):
        lm = self.log_spectrum(m)
        top = int(10000.0 / self.bin_hz)
        end = min(top, self.h)
        i = np.arange(end)
        total = np.sum(m[:end])
        centroid = np.sum(i * self.bin_hz * m[:end]) / total if total > 0 else 0.0
        sub = 0.0
        if f0 > 0:
            p = float(np.float32(np.float32(self.n) * np.float32(f0) / np.float32(self.rate)))
            mm = np.append(m, 0.0)
            a = interp(mm, self.h, p)
            b = interp(mm, self.h, p / 2)
            sub = 0.0 if a < 1e-10 else min(1.5, b / a)
        lags = len(ac)
        peaks = 0
        if lags >= 7:
            for k in range(5, lags - 1):
                if ac[k] > 0.3 and ac[k] > ac[k - 1] and ac[k] > ac[k + 1]:
                    peaks += 1
        a, b = self.mid
        seg = m[a:b + 1]
        mean = np.mean(seg)
        logs = np.where(seg > 1e-10, np.log10(np.maximum(seg, 1e-300)), -10.0)
        flat = 0.0 if mean < 1e-10 else 10.0 ** np.mean(logs) / mean
        total = np.sum(m[1:self.h])
        low = mid = 0.0
        if total >= 1e-10:
            low = np.sum(m[self.low[0]:self.low[1] + 1]) / total
            mid = np.sum(m[self.mid[0]:self.mid[1] + 1]) / total
        change = level - np.mean(self.levels[-5:]) if self.levels else 0.0
        self.levels.append(level)
        C = np.fft.rfft(lm)
        c = 2.0 * C.real[:self.h]
        lo = self.rate // 500
        lo = 2 if lo < 3 else lo
        hi = self.rate // 50
        hi = hi if hi < self.h else self.h - 1
        cpp = 0.0
        tied = [cpp]
        if lo < hi:
            seg = c[lo:hi + 1]
            k = lo + int(np.argmax(seg))
            idx = np.arange(lo, hi + 1, dtype=float)
            di = idx - idx.mean()
            sxx = np.sum(di * di)
            slope = np.sum(di * (seg - seg.mean())) / sxx if sxx > 1e-12 else 0.0
            intercept = seg.mean() - slope * idx.mean()
            cpp = c[k] - (slope * k + intercept)
            # Peaks equal within rounding (digital silence): any of them may come first.
            tied = [c[j] - (slope * j + intercept) for j in range(lo, hi + 1) if c[j] >= c[k] - 1e-9 * abs(c[k])]
        return [level, centroid, None, None, sub, peaks, flat, low, mid, change, cpp, min(tied), max(tied)]


def forward(t, x):
    z = (x - t["mean"]) / t["std"]
    u = np.maximum(0.0, t["b1"] + z @ t["w1"])
    v = np.maximum(0.0, t["b2"] + u @ t["w2"])
    return 1.0 / (1.0 + np.exp(-(t["b"] + v @ t["w"])))


def main():
    tokens = sys.stdin.read().split()
    pos = 0

    def take(n=1):
        nonlocal pos
        v = tokens[pos:pos + n]
        pos += n
        return v

    t = table()
    while pos < len(tokens):
        what = take()[0]
        if what == "features":
            rate, fft_len, span, hops = (int(v) for v in take(4))
            f = Features(rate, fft_len, span)
            for _ in range(hops):
                level, f0 = (float(v) for v in take(2))
                lags = int(take()[0])
                ac = np.array([float(v) for v in take(lags)])
                x = np.array([float(v) for v in take(span)])
                m = np.array([float(v) for v in take(fft_len // 2)])
                out = f.hop(level, f0, ac, m)
                print("f " + " ".join("nan" if v is None else repr(float(v)) for v in out))
                ref = f.spectrum(x)
                top = np.max(ref)
                print("s %r" % (float(np.max(np.abs(ref - m)) / top) if top > 0 else float(np.max(np.abs(m)))))
        elif what == "network":
            n = int(take()[0])
            for _ in range(n):
                x = np.array([float(v) for v in take(11)])
                print("p %r" % float(forward(t, x)))


main()
