#!/usr/bin/python3
"""Reference values for the engine's unit conversions, from Python's math module.

Prints one line per case: <name> <input> <expected>, all in repr precision.
"""
import math

cases = {
    "db_to_amp": ([-120, -60, -20.5, -6, -0.1, 0, 3, 12, 24], lambda d: 10 ** (d / 20)),
    "amp_to_db": ([1e-6, 0.001, 0.25, 0.5, 1, 1.5, 2, 10, 1000], lambda a: 20 * math.log10(a)),
    "freq_to_midi": ([27.5, 55, 100, 261.6255653, 440, 1000, 4186.009, 12000],
                     lambda f: 69 + 12 * math.log2(f / 440)),
    "midi_to_freq": ([0, 21, 45.5, 60, 69, 81.25, 108, 127], lambda m: 440 * 2 ** ((m - 69) / 12)),
    "semitones_to_freq_ratio": ([-24, -12, -7, -0.5, 0, 1, 7, 12, 19.5], lambda s: 2 ** (s / 12)),
    "freq_to_mel": ([0, 50, 200, 700, 1000, 4000, 8000, 16000], lambda f: 2595 * math.log10(1 + f / 700)),
    "mel_to_freq": ([0, 100, 500, 1000, 2000, 2840, 3500], lambda m: 700 * (10 ** (m / 2595) - 1)),
    "erb": ([0, 65, 100, 500, 1000, 4000, 10000], lambda f: 24.7 * (4.37 * f / 1000 + 1)),
}

for name, (inputs, fn) in cases.items():
    for x in inputs:
        print(name, repr(float(x)), repr(fn(float(x))))
