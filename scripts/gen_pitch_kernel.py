#!/usr/bin/python3
"""Generates the pitch detector's harmonic template, `spectral_kernel` (512 weights).

Tap t of the template stands for the frequency t·f0/24, so taps 24, 48, 72, … sit on harmonics
1, 2, 3, …; the weights are positive in lobes around each harmonic and negative in valleys between
harmonics, the first two lobes being the strongest. Of the trained template we know:

  * its first 48 weights (GIVEN below, rounded to three decimals),
  * the sum of all 512 weights (0.3345), the minimum (−0.356, tap 36) and maximum (1.159, tap 24).

The table keeps the 48 known weights as they are and continues them with a smooth comb fitted to
them:

  w(t) = c0·g(t, s0)                                   small bump at DC
       + Σ_h A_h·g(t − 24h, σ_h)                       lobe on harmonic h ≥ 1
       − Σ_h V_h·[B·tri((t − 24h − 12)/W) + N·g(…, τ)] valley between harmonics h and h+1 (h ≥ 0)

with g(x, s) = exp(−x²/2s²) and tri(x) = max(0, 1 − |x|). Harmonic 1's lobe, the valley below it
(at f0/2) and the valley above it (at 3·f0/2) are fitted to the known weights, as is the rising
edge of harmonic 2's lobe. Beyond harmonic 2 the lobe heights follow the power law through the
two fitted heights, A_h = A_1·h^−α with α = log2(A_1/A_2), lobes 2 and up keep lobe 2's width, and
the valleys shrink with the lobes; the valley depth relative to the lobes (λ) is the one free
value left, and is solved so that the 512 weights sum to 0.3345.

Run it to rewrite the table:   scripts/gen_pitch_kernel.py
Check the committed table:     scripts/gen_pitch_kernel.py --check

The fit runs through the system's BLAS and LAPACK, whose rounding differs between implementations
(reference, ATLAS, OpenBLAS) by a float step or so in a few taps; the check therefore compares
every weight within CHECK_TOLERANCE rather than the text byte for byte.
"""
import argparse
import math
import os
import re
import sys

import numpy as np
from scipy.optimize import brentq, least_squares

GIVEN = np.array([
    0.089, 0.050, 0.060, 0.068, 0.014, -0.033, -0.029, -0.049, -0.104, -0.087, -0.101, -0.180,
    -0.263, -0.154, -0.065, -0.082, -0.136, -0.148, -0.156, -0.146, -0.089, 0.004, 0.296, 0.720,
    1.159, 0.699, 0.345, 0.071, -0.030, -0.087, -0.127, -0.167, -0.205, -0.216, -0.245, -0.305,
    -0.356, -0.307, -0.251, -0.198, -0.159, -0.112, -0.091, -0.057, 0.063, 0.220, 0.178, 0.367,
])
TARGET_SUM = 0.3345
TARGET_MIN = -0.356
TARGET_MAX = 1.159
TAPS = 512
HARMONICS = 23          # lobes and valleys reaching into tap 511
CHECK_TOLERANCE = 1e-7  # largest |difference| of a weight that --check accepts (a float step here is ~1e-8)

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "vocoder", "src", "vocoder", "spectral_kernel.h")

PARAM_NAMES = ["c0", "s0", "A1", "sigma1", "A2", "sigma2", "B0", "N0", "B1", "N1", "W", "tau"]
P0 = [0.08, 3.0, 1.2, 1.1, 0.8, 1.5, 0.12, 0.12, 0.25, 0.1, 10.0, 1.0]
LOWER = [0.0, 0.5, 0.0, 0.5, 0.0, 0.5, 0.0, 0.0, 0.0, 0.0, 4.0, 0.3]
UPPER = [1.0, 12.0, 2.0, 4.0, 1.2, 4.0, 1.0, 1.0, 1.0, 1.0, 12.0, 4.0]


def gauss(x, s):
    return np.exp(-x * x / (2.0 * s * s))


def decay_of(p):
    """Exponent of the lobes' power law through the heights of lobes 1 and 2."""
    return math.log2(p[2] / p[4])


def comb(p, lam, n=TAPS, decay=None):
    """The smooth template of parameters p with valley scale lam beyond harmonic 1. Lobe heights
    beyond harmonic 2 follow A_2·(h/2)^−decay, decay by default from A_1 and A_2 themselves; only
    taps from 48 on depend on it."""
    c0, s0, a1, sg1, a2, sg2, b0, n0, b1, n1, width, tau = p
    if decay is None:
        decay = decay_of(p) if a2 > 0 else 1.0
    t = np.arange(float(n))
    w = c0 * gauss(t, s0)
    for h in range(1, HARMONICS + 1):
        height = a1 if h == 1 else a2 * (h / 2.0) ** -decay
        w += height * gauss(t - 24 * h, sg1 if h == 1 else sg2)
    for h in range(0, HARMONICS + 1):
        if h == 0:
            b, nn = b0, n0
        elif h == 1:
            b, nn = b1, n1
        else:
            scale = lam * (h / 2.0) ** -decay
            b, nn = b1 * scale, n1 * scale
        d = t - 24 * h - 12
        w -= b * np.clip(1.0 - np.abs(d) / width, 0.0, None) + nn * gauss(d, tau)
    return w


def fit():
    """Fits the smooth template to the known weights (λ does not act on the first 48 taps)."""
    r = least_squares(lambda p: comb(p, 1.0, len(GIVEN), decay=1.0) - GIVEN, P0, bounds=(LOWER, UPPER))
    return r.x


def build():
    p = fit()
    smooth_given = comb(p, 1.0, len(GIVEN))

    def table(lam):
        w = comb(p, lam)
        w[:len(GIVEN)] = GIVEN
        return w

    lam = brentq(lambda v: table(v).sum() - TARGET_SUM, 0.01, 10.0, xtol=1e-12)
    w = table(lam).astype(np.float32)
    stats = {
        "params": dict(zip(PARAM_NAMES, p)),
        "lambda": lam,
        "decay": decay_of(p),
        "fit_max_dev": float(np.max(np.abs(smooth_given - GIVEN))),
        "fit_max_dev_tap": int(np.argmax(np.abs(smooth_given - GIVEN))),
        "fit_rms_dev": float(np.sqrt(np.mean((smooth_given - GIVEN) ** 2))),
        "table_max_dev": float(np.max(np.abs(w[:len(GIVEN)].astype(np.float64) - GIVEN))),
        "sum": float(w.astype(np.float64).sum()),
        "min": float(w.min()), "argmin": int(w.argmin()),
        "max": float(w.max()), "argmax": int(w.argmax()),
        "join": (float(GIVEN[-1]), float(comb(p, lam)[len(GIVEN) - 1])),
        "lobes": [float(w[24 * h]) for h in range(1, 22)],
    }
    return w, stats


def render(w, s):
    lines = [
        "#pragma once",
        "// GENERATED FILE, do not edit: written by scripts/gen_pitch_kernel.py (re-run it to change).",
        "//",
        "// The pitch detector's harmonic template: tap t stands for t·f0/24, lobes on the harmonics",
        "// (taps 24, 48, 72, …), valleys between them. Taps 0–47 are the trained template's known",
        "// weights; the rest continue them with a fitted comb (see the script).",
        "// sum %.4f, minimum %.3f (tap %d), maximum %.3f (tap %d)." % (
            s["sum"], s["min"], s["argmin"], s["max"], s["argmax"]),
        "#include <array>",
        "",
        "inline constexpr std::array<float, %d> spectral_kernel = {" % TAPS,
    ]
    for row in range(0, TAPS, 8):
        vals = ", ".join("%.9gf" % float(v) for v in w[row:row + 8])
        lines.append("    " + vals + ",")
    lines.append("};")
    return "\n".join(lines) + "\n"


def committed_weights(text):
    """The weights of a table header as written by render()."""
    body = text.split("spectral_kernel = {", 1)[-1].split("};", 1)[0]
    return np.array([float(v) for v in re.findall(r"(-?[0-9.]+(?:e[-+]?[0-9]+)?)f", body)])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=OUT, help="table header to write")
    ap.add_argument("--check", action="store_true", help="compare with the committed table instead")
    ap.add_argument("--quiet", action="store_true")
    args = ap.parse_args()

    w, s = build()
    text = render(w, s)
    if not args.quiet:
        print("fitted comb: " + ", ".join("%s=%.4g" % kv for kv in s["params"].items()), file=sys.stderr)
        print("lobe decay exponent: %.4f; valley scale beyond harmonic 1: %.4f" % (s["decay"], s["lambda"]),
              file=sys.stderr)
        print("smooth comb vs the 48 known weights: max |dev| %.4f (tap %d), rms %.4f"
              % (s["fit_max_dev"], s["fit_max_dev_tap"], s["fit_rms_dev"]), file=sys.stderr)
        print("table vs the 48 known weights: max |dev| %.2g" % s["table_max_dev"], file=sys.stderr)
        print("sum %.6f (target %.4f), min %.4f at tap %d (target %.3f), max %.4f at tap %d (target %.3f)"
              % (s["sum"], TARGET_SUM, s["min"], s["argmin"], TARGET_MIN, s["max"], s["argmax"], TARGET_MAX),
              file=sys.stderr)
        print("tap 47: known %.3f, comb %.3f" % s["join"], file=sys.stderr)
        print("lobe peaks h=1..21: " + " ".join("%.3f" % v for v in s["lobes"]), file=sys.stderr)
    if args.check:
        with open(args.out) as f:
            committed = committed_weights(f.read())
        worst = float(np.max(np.abs(committed - w.astype(np.float64)))) if committed.size == TAPS else math.inf
        same = worst <= CHECK_TOLERANCE
        print("table is up to date (largest difference %.3g)" % worst if same
              else "table differs from the generator's output (largest difference %.3g)" % worst)
        return 0 if same else 1
    with open(args.out, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
