#!/usr/bin/env python3
"""Reference band levels of the de-esser's crossover, computed with scipy.

Standard input: a first line "RATE CROSSOVER", then any number of lines "START END" naming frame
ranges, then a line "-", then interleaved stereo samples (one number per line). The whole signal
is split by a second-order Linkwitz-Riley crossover (a first-order Butterworth section applied
twice, low-pass and high-pass, each channel filtered on its own with state carried through). For
each range it prints "LOW HIGH": the RMS level in dB over both channels of the two bands.
"""
import sys

import numpy as np
from scipy import signal


def rms_db(x):
    r = np.sqrt(np.mean(np.square(x)))
    return -120.0 if r == 0.0 else max(-120.0, 20.0 * np.log10(r))


def main():
    lines = sys.stdin.read().split("\n")
    rate, crossover = (float(v) for v in lines[0].split())
    ranges = []
    i = 1
    while lines[i].strip() != "-":
        start, end = (int(v) for v in lines[i].split())
        ranges.append((start, end))
        i += 1
    x = np.array([float(v) for v in lines[i + 1:] if v.strip()])
    stereo = np.stack([x[0::2], x[1::2]])

    b_lo, a_lo = signal.butter(1, crossover, "low", fs=rate)
    b_hi, a_hi = signal.butter(1, crossover, "high", fs=rate)
    sos_lo = np.vstack([signal.tf2sos(b_lo, a_lo)] * 2)
    sos_hi = np.vstack([signal.tf2sos(b_hi, a_hi)] * 2)
    low = signal.sosfilt(sos_lo, stereo, axis=1)
    high = signal.sosfilt(sos_hi, stereo, axis=1)
    for start, end in ranges:
        print(f"{rms_db(low[:, start:end]):.6f} {rms_db(high[:, start:end]):.6f}")


if __name__ == "__main__":
    main()
