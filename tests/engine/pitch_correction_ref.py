#!/usr/bin/env python3
"""Independent key x scale note grids for the pitch-correction tests.

Scales are written the way a musician learns them: as whole (2) and half (1) steps, or, for the
just-intonation scales, as frequency ratios above the tonic turned into semitones. The grid of a
key and scale lists the scale's notes upward from the tonic one octave above MIDI 0, 128 notes.

Output, one line each:
  scale <index> <name> <size> <tolerance> <intervals...>
  grid <key> <scale> <128 pitches>
  degree <key> <scale> <128 degrees>
"""
import math

import numpy as np

KEYS = ["c", "c#", "d", "d#", "e", "f", "f#", "g", "g#", "a", "a#", "b"]

# name, whole/half steps (the last one closes the octave)
STEP_SCALES = {
    "major": [2, 2, 1, 2, 2, 2, 1],                # Ionian
    "minor": [2, 1, 2, 2, 1, 2, 2],                # natural minor, Aeolian
    "major_pentatonic": [2, 2, 3, 2, 3],
    "minor_pentatonic": [3, 2, 2, 3, 2],
    "blues": [3, 2, 1, 1, 3, 2],                   # minor pentatonic with the flat fifth
    "harmonic_minor": [2, 1, 2, 2, 1, 3, 1],
    "whole_tone": [2, 2, 2, 2, 2, 2],
    "chromatic": [1] * 12,
    "mixolydian": [2, 2, 1, 2, 2, 1, 2],
    "dorian": [2, 1, 2, 2, 2, 1, 2],
    "phrygian_dominant": [1, 3, 1, 2, 1, 2, 2],    # fifth mode of harmonic minor
    "phrygian": [1, 2, 2, 2, 1, 2, 2],
    "lydian": [2, 2, 2, 1, 2, 2, 1],
}

# Five-limit just intonation: ratios of each degree to the tonic.
RATIO_SCALES = {
    "just_intonation_major": [(1, 1), (9, 8), (5, 4), (4, 3), (3, 2), (5, 3), (15, 8)],
    "just_intonation_minor": [(1, 1), (9, 8), (6, 5), (4, 3), (3, 2), (8, 5), (9, 5)],
}

ORDER = [
    "major", "minor", "major_pentatonic", "minor_pentatonic", "blues", "harmonic_minor",
    "whole_tone", "chromatic", "just_intonation_major", "mixolydian", "dorian",
    "phrygian_dominant", "phrygian", "lydian", "just_intonation_minor",
]


def intervals_of(name):
    if name in STEP_SCALES:
        steps = STEP_SCALES[name]
        assert sum(steps) == 12, name
        return [float(x) for x in np.concatenate(([0], np.cumsum(steps)[:-1]))], 0.0
    # The engine stores these to two or four decimals.
    return [12.0 * math.log2(a / b) for a, b in RATIO_SCALES[name]], 0.005


def main():
    out = []
    scales = []
    for index, name in enumerate(ORDER):
        intervals, tol = intervals_of(name)
        scales.append(intervals)
        out.append("scale %d scale_%s %d %g %s" % (index, name, len(intervals), tol,
                                                   " ".join("%.6f" % x for x in intervals)))
    for key in range(len(KEYS)):
        for s, intervals in enumerate(scales):
            size = len(intervals)
            n = np.arange(128)
            octave, degree = n // size, n % size
            pitch = key + 12 + 12 * octave + np.asarray(intervals)[degree]
            out.append("grid %d %d %s" % (key, s, " ".join("%.6f" % p for p in pitch)))
            out.append("degree %d %d %s" % (key, s, " ".join(str(d) for d in degree)))
    print("\n".join(out))


if __name__ == "__main__":
    main()
