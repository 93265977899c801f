#!/usr/bin/python3
"""An LF pulse train through a known all-pole vowel filter, with its excitation instants.

Usage: glottal_vowel_ref.py RATE SECONDS [--raw] F0:RD[:JITTER] [F0:RD[:JITTER] ...]
For each item prints two lines: the vowel's samples (the pulse train of lf_pulse_ref.py, lip
radiation included, through the formant cascade of formant_vowel_ref.py, scaled to a peak of
0.5), then the excitation instants in samples: the moments of the main negative peak of the flow
derivative (the glottal closure, phase te of every period). With JITTER (a fraction, e.g. 0.01)
each period's length varies at random by up to that share; the instants follow the varied periods.
With --raw the pulse train is printed without the vowel filter.
"""
import sys

import numpy as np
from scipy import signal

import formant_vowel_ref
import lf_pulse_ref


def lf_te(rd):
    """The phase (share of the period) of the excitation instant."""
    rk = 0.118 * rd + 0.224
    ra = 0.048 * rd - 0.01
    c = 1.2 * rk + 0.5
    rg = rk * c / (4.0 * (0.11 * rd - ra * c))
    tp = 0.5 / rg
    return tp * (1.0 + rk)


def pulse_train(rate, f0, rd, seconds, jitter, seed):
    """The train at RATE and its instants; lip radiation as in lf_pulse_ref.train."""
    over = lf_pulse_ref.OVERSAMPLE
    fs = rate * over
    n = int(seconds * fs)
    rng = np.random.default_rng(seed)
    # Period boundaries with jitter, then a running phase within each period.
    starts = [0.0]
    while starts[-1] < n / fs:
        starts.append(starts[-1] + (1.0 + jitter * rng.uniform(-1.0, 1.0)) / f0)
    starts = np.array(starts)
    t = np.arange(n) / fs
    k = np.searchsorted(starts, t, side="right") - 1
    phase = (t - starts[k]) / (starts[k + 1] - starts[k])
    x = lf_pulse_ref.pulse(rd, phase)
    spectrum = np.fft.rfft(x)
    freqs = np.fft.rfftfreq(n, 1.0 / fs)
    spectrum *= 10.0 ** (np.interp(freqs, lf_pulse_ref.LIP_HZ, lf_pulse_ref.LIP_DB) / 20.0)
    x = np.fft.irfft(spectrum, n)
    y = signal.resample_poly(x, 1, over)
    te = lf_te(rd)
    instants = (starts[:-1] + te * np.diff(starts)) * rate
    return y, instants[instants < len(y)]


def main():
    rate, seconds = int(sys.argv[1]), float(sys.argv[2])
    items = sys.argv[3:]
    raw = bool(items) and items[0] == "--raw"
    if raw:
        items = items[1:]
    b, a = formant_vowel_ref.formant_filter(float(rate))
    for index, item in enumerate(items):
        parts = [float(v) for v in item.split(":")]
        f0, rd = parts[0], parts[1]
        jitter = parts[2] if len(parts) > 2 else 0.0
        x, instants = pulse_train(rate, f0, rd, seconds, jitter, index + 1)
        y = x if raw else signal.lfilter(b, a, x)
        y *= 0.5 / np.max(np.abs(y))
        print(" ".join(repr(float(v)) for v in y))
        print(" ".join(repr(float(v)) for v in instants))


if __name__ == "__main__":
    main()
