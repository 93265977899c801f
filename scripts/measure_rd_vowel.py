#!/usr/bin/python3
"""Why the analysis misreads Rd through a vowel, and what a remedy would need.

LF pulse trains (tests/engine/glottal_vowel_ref.py, lip radiation included) at Rd 0.6, 1.0, 1.6 and
2.2, bare and through the all-pole vowel of tests/engine/formant_vowel_ref.py, analysed hop by hop
(Hann frame of 1,024 samples at 44.1 kHz, harmonic levels at the nearest bin of a 2,048-point
transform, lip radiation removed) with three estimators:

  level fit        the analysis's Rd fit (mean of the floored level residual closest to zero over
                   the harmonics up to 6 kHz), re-done in numpy: it reproduces the engine's figures
                   (bare trains exact; through the vowel 1.08 / 1.96 / 2.69 / 2.69).
  known formants   the same fit after the vowel's own resonators are taken off the levels: exact.
                   So the bias is the vocal tract's slope read as the pulse's (a cascade of
                   unity-gain resonators falls by 12 dB per octave above each formant).
  cascade fit      Rd, level and five resonators (frequency, bandwidth) fitted jointly to the
                   harmonic levels by least squares, started from LPC formants of the frame and four
                   Rd values. Close to exact on these vowels, but far too costly for a real-time hop
                   as written (polynomial roots of order 46 and four nonlinear fits per hop).

    measure_rd_vowel.py [F0] [--cascade]
"""
import os
import sys

import numpy as np
from scipy import signal
from scipy.linalg import solve_toeplitz
from scipy.optimize import least_squares

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "engine"))
sys.path.insert(0, HERE)
import formant_vowel_ref  # noqa: E402
import glottal_vowel_ref  # noqa: E402
import lf_pulse_ref  # noqa: E402
from gen_lf_model_tables import model_tables  # noqa: E402

RATE, N, FFT, HOP = 44100, 1024, 2048, 512
MAG, _ = model_tables()


def lip(hz):
    return np.interp(hz, lf_pulse_ref.LIP_HZ, lf_pulse_ref.LIP_DB)


def err(a, r, n, o, g):
    return np.mean(np.maximum(g, a[:n] - (MAG[r, :n] + a[0] + o)))


def level_fit(a, f0):
    n = min(int(6000.0 / f0), 127, len(a))
    o1 = min((err(a, r, n, 0.0, -10.0) for r in range(0, 236, 5)), key=abs)
    r2 = min(range(0, 236, 5), key=lambda r: abs(err(a, r, n, o1, o1 - 10.0)))
    r3 = min(range(max(r2, 10) - 10, min(r2, 230) + 10), key=lambda r: abs(err(a, r, n, 0.0, -10.0)))
    return 0.3 + 0.01 * r3


def resonator_db(hz, f, bw):
    r, th = np.exp(-np.pi * bw / RATE), 2.0 * np.pi * f / RATE
    a = np.array([1.0, -2.0 * r * np.cos(th), r * r])
    _, h = signal.freqz([a.sum()], a, worN=2.0 * np.pi * hz / RATE)
    return 20.0 * np.log10(np.abs(h))


def lpc_formants(seg, order=46, top=5500.0):
    x = np.append(seg[0], seg[1:] - 0.97 * seg[:-1]) * np.hanning(len(seg))
    r = np.correlate(x, x, "full")[len(x) - 1:len(x) + order]
    a = solve_toeplitz(r[:-1] * np.r_[1.0 + 1e-9, np.ones(order - 1)], -r[1:])
    out = []
    for z in np.roots(np.r_[1.0, a]):
        f, bw = np.angle(z) * RATE / (2 * np.pi), -np.log(abs(z)) * RATE / np.pi
        if z.imag > 0 and 90.0 < f < top and bw < 400.0:
            out.append((f, bw))
    return sorted(out)


def cascade_fit(a, f0, init, top=5500.0):
    k = min(int(top // f0), len(a))
    hz = np.arange(1, k + 1) * f0

    def model(p):
        i = int(min(p[0], 239.999))
        v = MAG[i, :k] + (p[0] - i) * (MAG[i + 1, :k] - MAG[i, :k]) + p[1]
        for j in range(len(init)):
            v = v + resonator_db(hz, p[2 + 2 * j], p[3 + 2 * j])
        return v

    lo = [0.0, -200.0] + [v for f, _ in init for v in (0.7 * f, 30.0)]
    hi = [239.99, 200.0] + [v for f, _ in init for v in (1.3 * f, 600.0)]
    best = None
    for r0 in (30, 80, 130, 180):
        p0 = np.clip([r0, a[0]] + [v for fb in init for v in fb], np.add(lo, 1e-6), np.subtract(hi, 1e-6))
        sol = least_squares(lambda p: model(p) - a[:k], p0, bounds=(lo, hi))
        best = sol if best is None or sol.cost < best.cost else best
    return 0.3 + 0.01 * round(best.x[0])


def main():
    args = [v for v in sys.argv[1:] if not v.startswith("--")]
    f0 = float(args[0]) if args else 196.0
    cascade = "--cascade" in sys.argv
    b, a = formant_vowel_ref.formant_filter(RATE)
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(N) / N)
    k_all = min(int((RATE / 2) // f0), 127)
    hz = np.arange(1, k_all + 1) * f0
    bins = np.round(hz * FFT / RATE).astype(int)
    known = sum(resonator_db(hz, f, bw) for f, bw in formant_vowel_ref.FORMANTS)
    for rd in (0.6, 1.0, 1.6, 2.2):
        x, _ = glottal_vowel_ref.pulse_train(RATE, f0, rd, 1.0, 0.0, 1)
        y = signal.lfilter(b, a, x)
        rows = {"bare, level fit": [], "vowel, level fit": [], "vowel, known formants": []}
        if cascade:
            rows["vowel, cascade fit"] = []
        for s in range(int(0.3 * RATE), len(y) - N - int(0.2 * RATE), HOP * (4 if cascade else 1)):
            lv = {}
            for name, sig in (("bare", x), ("vowel", y)):
                spectrum = np.fft.rfft(sig[s:s + N] * window, FFT)
                lv[name] = 20.0 * np.log10(np.abs(spectrum[bins]) + 1e-12) - lip(hz)
            rows["bare, level fit"].append(level_fit(lv["bare"], f0))
            rows["vowel, level fit"].append(level_fit(lv["vowel"], f0))
            rows["vowel, known formants"].append(level_fit(lv["vowel"] - known, f0))
            if cascade:
                init = lpc_formants(y[s - 256:s + N + 256])
                rows["vowel, cascade fit"].append(cascade_fit(lv["vowel"], f0, init))
        for name, v in rows.items():
            v = np.array(v)
            print("f0 %.0f Hz, Rd %.1f, %-22s median %.2f, %3.0f %% of %d hops within ±0.1"
                  % (f0, rd, name, np.median(v), 100.0 * np.mean(np.abs(v - rd) <= 0.1), len(v)))


if __name__ == "__main__":
    main()
