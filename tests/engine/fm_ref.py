#!/usr/bin/python3
"""Independent references for the FM synthesizer tests.

  fm_ref.py sidebands RATE F0 RATIO BETA... < float32 samples, one equal-length render per BETA
      Blackman-Harris spectrum of a steady two-operator render (carrier F0, modulator RATIO·F0,
      modulation index BETA through the DC blocker e = 0.997·e + Δcos). Every sideband within
      40 dB of the largest is compared with |J_n(β_eff)| (scipy), β_eff = BETA·|H(ω_m)| with
      H(z) = (1 − z⁻¹)/(1 − 0.997 z⁻¹). Prints "sidebands <count> <worst error dB>" per BETA.

  fm_ref.py feedback RATE F0 AMP FB... < float32 samples, one equal-length render per FB
      Re-implements the phase-feedback recursion y[n] = AMP·cos(2π(φ[n] + FB·(y[n−1] + y[n−2])))
      in double precision with an exact cosine and compares the harmonics of both renders.
      Prints "feedback <harmonics compared> <worst error dB>" per FB.

  fm_ref.py arch < JSON {"rate", "cases": [{"arch", "f0", "ops": [...], "calls": [...], "out": [...]}]}
      Renders each architecture's routing in float32, step by step as the routing describes it,
      and prints "arch <n> <error energy re signal, dB>" for each case.
"""
import json
import sys

import numpy as np
from scipy.special import jv

f32 = np.float32


def blackman_harris(n):
    k = np.arange(n)
    a = [0.35875, 0.48829, 0.14128, 0.01168]
    return a[0] - a[1] * np.cos(2 * np.pi * k / (n - 1)) + a[2] * np.cos(4 * np.pi * k / (n - 1)) \
        - a[3] * np.cos(6 * np.pi * k / (n - 1))


def peak_level(mag, freqs, hz, width_hz):
    sel = np.abs(freqs - hz) <= width_hz
    return np.max(mag[sel])


def renders(count):
    x = np.frombuffer(sys.stdin.buffer.read(), dtype=np.float32).astype(np.float64)
    return np.split(x, count)


def sidebands(rate, f0, ratio, beta, x):
    x = x[len(x) // 4:]  # steady part only
    mag = np.abs(np.fft.rfft(x * blackman_harris(len(x))))
    freqs = np.fft.rfftfreq(len(x), 1.0 / rate)
    fm = ratio * f0
    w = 2 * np.pi * fm / rate
    z = np.exp(1j * w)
    gain = abs((1 - 1 / z) / (1 - 0.997 / z))
    beta_eff = beta * gain
    # Sideband n at |f0 + n·fm|; the folded negative ones land between the positive ones.
    lines = {}
    for n in range(-30, 31):
        hz = abs(f0 + n * fm)
        if hz >= rate / 2 - 200:
            continue
        lines[n] = hz
    width = 3 * rate / len(x) * 4
    measured = {n: peak_level(mag, freqs, hz, width) for n, hz in lines.items()}
    top_measured = max(measured.values())
    expected = {n: abs(jv(n, beta_eff)) for n in lines}
    top_expected = max(expected.values())
    worst = 0.0
    count = 0
    for n in lines:
        e_db = 20 * np.log10(expected[n] / top_expected + 1e-30)
        if e_db < -40:
            continue
        m_db = 20 * np.log10(measured[n] / top_measured + 1e-30)
        worst = max(worst, abs(m_db - e_db))
        count += 1
    print("sidebands %d %.4f" % (count, worst))


def harmonic_levels(x, rate, f0, count):
    mag = np.abs(np.fft.rfft(x * blackman_harris(len(x))))
    freqs = np.fft.rfftfreq(len(x), 1.0 / rate)
    width = 3 * rate / len(x) * 4
    return np.array([peak_level(mag, freqs, k * f0, width) for k in range(1, count + 1)])


def feedback(rate, f0, amp, fb, x):
    n = len(x)
    y = np.zeros(n)
    y1 = y2 = 0.0
    phase = 0.75
    inc = f0 / rate
    for i in range(n):
        phase += inc
        v = amp * np.cos(2 * np.pi * (phase + fb * (y1 + y2)))
        y[i] = v
        y2, y1 = y1, v
    start = n // 4
    count = int((rate / 2 - 500) // f0)
    got = harmonic_levels(x[start:], rate, f0, count)
    want = harmonic_levels(y[start:], rate, f0, count)
    top = np.max(want)
    worst = 0.0
    used = 0
    for g, w in zip(got, want):
        if 20 * np.log10(w / top) < -60:
            continue
        worst = max(worst, abs(20 * np.log10(g / w)))
        used += 1
    print("feedback %d %.5f" % (used, worst))


# ---- float32 rendering of the architectures ----

TABLE = np.array([np.cos(np.float64(f32(k) * f32(2 * np.pi) * f32(1.0 / 1024.0))) for k in range(1025)],
                 dtype=np.float32)


def tcos(p):
    p = f32(p)
    if p >= 0:
        p = f32(p - f32(np.trunc(p)))
    else:
        p = f32(p + f32(np.trunc(f32(1.0) - p)))
    if not (0 <= p < 1):
        p = f32(0)
    x = f32(p * f32(1024))
    i = int(x)
    fr = f32(x - f32(i))
    return f32(TABLE[i] + f32(f32(TABLE[i + 1] - TABLE[i]) * fr))


def db_to_amp(db):
    e = f32(np.float64(db) * 0.05)
    return f32(10.0 ** np.float64(e))


def wrap(p):
    if p >= 1:
        p = f32(p - f32(np.trunc(p)))
    elif p < 0:
        p = f32(f32(p - f32(np.ceil(p))) + f32(1))
    return p if 0 <= p < 1 else f32(0)


ROUTING = {0: [0, 1, -1, -1, -1], 1: [0, 1, -1, -1, -1], 2: [-1, -1, -1, 0, -1], 3: [-1, -1, -1, 0, 0],
           4: [0, 0, 2, 3, 1], 5: [0, 1, 0, 3, 0], 6: [0, 0, 0, 0, 0]}


class Op:
    """One operator with its ramps; feedback operators are numbers 4 and 5."""

    def __init__(self, number, target, rate):
        self.number = number
        self.target = target
        self.inv = f32(f32(1) / f32(rate))
        self.freq = self.prev_freq = f32(0)
        self.phase = f32(0.75) if number <= 3 else f32(0)
        self.mi = self.prev_mi = f32(2.0)
        self.fb = self.prev_fb = f32(0.2)
        self.amp = f32(0)
        self.last = self.e = f32(0)
        self.y1 = self.y2 = f32(0)

    def setup(self, p, f0, lfo, restart):
        t = p["tuningType"]
        if t == 1:
            self.freq = f32(f32(f0) * f32(p["f0Mul"]))
        elif t == 2:
            r = np.float64(f32(f32(p["hzTarget"]) / f32(f0)))
            k = np.sign(r) * np.floor(abs(r) + 0.5)  # halves away from zero
            k = f32(1) if k == 0 else f32(k)
            self.freq = f32(f32(f0) * k)
        else:
            raise ValueError("tuning type")
        if self.number >= 4:
            self.fb = f32(f32(f32(lfo) * f32(p["lfoMulFb"])) + f32(p["feedbackIndex"]))
        if self.target <= 0:
            self.amp = db_to_amp(p["ampOutDb"])
        else:
            self.mi = f32(f32(f32(lfo) * f32(p["lfoMulModIndex"])) + f32(p["modIndex"]))
        if restart:
            self.phase = f32(0.75)
            self.prev_freq = self.freq
            self.prev_mi = self.mi
            self.prev_fb = self.fb
            if self.number >= 4:
                self.y1 = self.y2 = self.last = self.e = f32(0)

    def ramp(self, prev, new, i):
        if i >= 16:
            return new
        step = f32(f32(new - prev) / f32(16))
        return f32(prev + f32(step * f32(i + 1)))

    def run(self, mod, count):
        out = np.zeros(count, dtype=np.float32)
        k997 = f32(0.997)
        for i in range(count):
            f = self.ramp(self.prev_freq, self.freq, i)
            if self.number <= 3:
                self.phase = f32(self.phase + f32(f32(f + mod[i]) * self.inv))
                c = tcos(self.phase)
                if self.target <= 0:
                    out[i] = f32(self.amp * c)
                else:
                    m = self.ramp(self.prev_mi, self.mi, i)
                    self.e = f32(f32(k997 * self.e) + f32(c - self.last))
                    self.last = c
                    out[i] = f32(f32(m * f) * self.e)
            else:
                fb = self.ramp(self.prev_fb, self.fb, i)
                self.phase = f32(self.phase + f32(f * self.inv))
                c = tcos(f32(self.phase + f32(fb * f32(self.y1 + self.y2))))
                if self.target <= 0:
                    y = f32(self.amp * c)
                    self.last = c
                    out[i] = y
                else:
                    m = self.ramp(self.prev_mi, self.mi, i)
                    self.e = f32(f32(k997 * self.e) + f32(c - self.last))
                    self.last = c
                    y = self.e
                    out[i] = f32(f32(m * f) * self.e)
                self.y2, self.y1 = self.y1, y
        self.prev_freq, self.prev_mi, self.prev_fb = self.freq, self.mi, self.fb
        self.phase = wrap(self.phase)
        return out


def render_arch(rate, case):
    arch = case["arch"]
    targets = ROUTING[arch]
    ops = [Op(n + 1, targets[n], rate) for n in range(5)]
    prev_gain = f32(0)
    pieces = []
    for call in case["calls"]:
        count, reset, lfo = call["count"], call["reset"], call["lfo"]
        used = {0: [1, 2], 1: [1, 2], 2: [4], 3: [4, 5]}.get(arch, [1, 2, 3, 4, 5])
        for n in used:
            ops[n - 1].setup(case["ops"][n - 1], case["f0"], lfo, reset)
        z = np.zeros(count, dtype=np.float32)
        o = [None] + ops
        if arch in (0, 1):
            out = o[1].run(o[2].run(z, count), count)
        elif arch == 2:
            out = o[4].run(z, count)
        elif arch == 3:
            out = o[4].run(z, count) + o[5].run(z, count)
        elif arch == 4:
            out = o[2].run(o[3].run(o[4].run(z, count), count), count)
            out = out + o[1].run(o[5].run(z, count), count)
        elif arch == 5:
            out = o[1].run(o[2].run(z, count), count)
            out = out + o[3].run(o[4].run(z, count), count)
            out = out + o[5].run(z, count)
        else:
            out = o[1].run(z, count)
            for n in (2, 3, 4, 5):
                out = out + o[n].run(z, count)
        gain = db_to_amp(f32(f32(call["level"]) + f32(call["seq"])))
        g0 = gain if reset else prev_gain
        step = f32(f32(gain - g0) / f32(16))
        for i in range(count):
            out[i] = f32(out[i] * (f32(g0 + f32(f32(i) * step)) if i < 16 else gain))
        prev_gain = gain
        pieces.append(out)
    return np.concatenate(pieces)


def arch():
    doc = json.load(sys.stdin)
    for case in doc["cases"]:
        want = render_arch(doc["rate"], case).astype(np.float64)
        got = np.array(case["out"], dtype=np.float64)
        err = np.sum((got - want) ** 2) / max(np.sum(want ** 2), 1e-30)
        print("arch %d %.2f" % (case["arch"], 10 * np.log10(err + 1e-30)))


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "sidebands":
        betas = [float(b) for b in sys.argv[5:]]
        for beta, x in zip(betas, renders(len(betas))):
            sidebands(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), beta, x)
    elif cmd == "feedback":
        fbs = [float(b) for b in sys.argv[5:]]
        for fb, x in zip(fbs, renders(len(fbs))):
            feedback(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), fb, x)
    elif cmd == "arch":
        arch()
