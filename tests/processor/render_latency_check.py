#!/usr/bin/env python3
"""lumora-render (the plug-in's processor) at every engine rate with fixed and random block
lengths: the cross-correlation offset between input and output equals the latency the tool reports,
and the output is finite.

With every module bypassed the output is the engine's own input delayed by the engine, so the
offset is exact (decimating rates add a fraction of a sample of filter delay, which the reported
latency rounds). The real preset is rendered too, for finiteness.

usage: render_latency_check.py LUMORA_RENDER
"""
import os
import re
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

RATES = [44100, 48000, 88200, 96000, 192000]
BLOCKS = ["32", "512", "4096", "jitter"]


def voice_like(rate, seconds=0.5):
    t = np.arange(int(seconds * rate)) / rate
    f0 = 180.0 * (1.0 + 0.03 * np.sin(2 * np.pi * 5.0 * t))
    phase = 2 * np.pi * np.cumsum(f0) / rate
    return 0.25 * sum(np.sin(h * phase) / h for h in range(1, 9))


def offset(x, y, max_lag):
    """Lag of y behind x by FFT cross-correlation, refined by a parabola through the peak."""
    n = len(x) + len(y)
    size = 1 << (n - 1).bit_length()
    c = np.fft.irfft(np.fft.rfft(y, size) * np.conj(np.fft.rfft(x, size)), size)[: max_lag + 1]
    k = int(np.argmax(c))
    if 0 < k < max_lag:
        a, b, d = c[k - 1], c[k], c[k + 1]
        curve = a - 2 * b + d
        if curve < 0:
            return k + 0.5 * (a - d) / curve
    return float(k)


def render(tool, src, dst, rate, block, extra):
    cmd = [tool, src, dst, "--rate", str(rate), "--keep-latency"] + extra
    cmd += ["--block", "1500", "--jitter", "--seed", str(rate)] if block == "jitter" else ["--block", block]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    latency = int(re.search(r"latency: (\d+) samples", out).group(1))
    y, _ = sf.read(dst, dtype="float64")
    return latency, y


def main():
    tool = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory(prefix="lumora-render-latency-") as tmp:
        for rate in RATES:
            x = voice_like(rate)
            src = os.path.join(tmp, f"in_{rate}.wav")
            sf.write(src, x.astype(np.float32), rate, subtype="FLOAT")
            dst = os.path.join(tmp, "out.wav")
            for block in BLOCKS:
                latency, y = render(tool, src, dst, rate, block, ["--bypass", "all"])
                finite = bool(np.all(np.isfinite(y)))
                lags = [offset(x, y[:, ch], latency + 256) for ch in (0, 1)]
                ok = finite and latency > 0 and all(round(lag) == latency for lag in lags)
                print(f"{rate:6d} Hz, block {block:>6}: latency {latency:5d}, offset "
                      f"{lags[0]:8.2f} / {lags[1]:8.2f}, finite {finite}{'' if ok else '  <-- FAIL'}")
                failures += 0 if ok else 1
            latency, y = render(tool, src, dst, rate, "jitter", [])
            finite = bool(np.all(np.isfinite(y)))
            print(f"{rate:6d} Hz, Hard Tune on: finite {finite}, peak {np.max(np.abs(y)):.3f}")
            failures += 0 if finite else 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
