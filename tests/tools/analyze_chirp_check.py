#!/usr/bin/python3
"""lumora-analyze's times: a row's time is the time its f0 belongs to.

An exponential chirp, f0(t) = 150 Hz · 2^(t/4) (a quarter octave per second, eight harmonics),
has a closed-form pitch at every instant. At every engine rate, each voiced row of lumora-analyze's
CSV away from the ends must report the chirp's f0 at the row's own time within 2 cents. A time
off by a hop (11.6 ms at 44.1 kHz) is off by about 3.5 cents here.

    analyze_chirp_check.py LUMORA_ANALYZE
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

RATES = [22050, 24000, 32000, 44100, 48000]
F_START = 150.0
OCTAVES_PER_SECOND = 0.25
SECONDS = 3.0
STEADY = (0.5, 2.5)
TOLERANCE_CENTS = 2.0


def chirp(rate):
    t = np.arange(int(rate * SECONDS)) / rate
    k = OCTAVES_PER_SECOND
    phase = 2 * np.pi * F_START * (2 ** (k * t) - 1) / (k * np.log(2))
    return 0.2 * sum(np.sin(h * phase) / h for h in range(1, 9))


def f0_at(t):
    return F_START * 2 ** (OCTAVES_PER_SECOND * t)


def main():
    tool = sys.argv[1]
    worst_overall = 0.0
    ok = True
    with tempfile.TemporaryDirectory() as work:
        for rate in RATES:
            path = os.path.join(work, "chirp_%d.wav" % rate)
            sf.write(path, chirp(rate).astype(np.float32), rate, subtype="FLOAT")
            out = subprocess.run([tool, path], capture_output=True, text=True, check=True).stdout.splitlines()
            if out[0].split(",")[:2] != ["time_s", "f0_hz"]:
                print("unexpected header:", out[0])
                return 1
            times, f0s = [], []
            for line in out[1:]:
                cells = line.split(",")
                if cells[1]:
                    times.append(float(cells[0]))
                    f0s.append(float(cells[1]))
            times, f0s = np.array(times), np.array(f0s)
            steady = (times >= STEADY[0]) & (times <= STEADY[1])
            cents = 1200 * np.log2(f0s[steady] / f0_at(times[steady]))
            worst = float(np.max(np.abs(cents))) if cents.size else float("inf")
            worst_overall = max(worst_overall, worst)
            good = cents.size > 50 and worst <= TOLERANCE_CENTS
            ok = ok and good
            print("%6d Hz: %3d voiced rows in the steady part, mean %+.2f cents, worst %.2f cents: %s"
                  % (rate, cents.size, float(np.mean(cents)) if cents.size else 0.0, worst, "ok" if good else "FAIL"))
    print("f0 at each row's time within %.1f cents of the chirp's (worst %.2f): %s"
          % (TOLERANCE_CENTS, worst_overall, "PASS" if ok else "FAIL"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
