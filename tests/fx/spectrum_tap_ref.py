#!/usr/bin/env python3
"""Reference for the spectrum tap's time-domain analysis, computed with numpy.

Reads interleaved stereo samples (one number per line) on standard input. The mono mix
(L + R) / 2 is cut into 2,048-sample frames every 1,024 samples, weighted by a symmetric Hann
window; each frame's magnitude spectrum |X[k]| * 2 / 2048 (k = 0 ... 1023, Nyquist dropped) in dB
(floor -120) is smoothed with weight 0.4 for the newest. Prints the last smoothed spectrum, one
value per line.
"""
import sys

import numpy as np

N = 2048


def main():
    x = np.array([float(v) for v in sys.stdin.read().split()], dtype=np.float64)
    mono = (x[0::2] + x[1::2]) * 0.5
    window = np.hanning(N)
    smoothed = None
    for start in range(0, len(mono) - N + 1, N // 2):
        spectrum = np.abs(np.fft.rfft(mono[start:start + N] * window))[: N // 2] * 2.0 / N
        with np.errstate(divide="ignore"):
            db = 20.0 * np.log10(spectrum)
        db = np.where(np.isfinite(db) & (db >= -120.0), db, -120.0)
        smoothed = db if smoothed is None else smoothed * 0.6 + db * 0.4
    for v in smoothed:
        print(f"{v:.6f}")


if __name__ == "__main__":
    main()
