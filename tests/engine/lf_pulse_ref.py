#!/usr/bin/python3
"""LF glottal-flow-derivative pulse trains with lip radiation, made in the time domain.

Usage: lf_pulse_ref.py RATE FRAME_LEN HOP POSITIONS F0:RD [F0:RD ...]
       lf_pulse_ref.py raw RATE F0 COUNT PHASE RD [RD ...]
For each F0:RD and each of POSITIONS frame positions p, spread evenly over one pulse period from
0.25 s on, prints two lines: the frame starting p/POSITIONS of a period after 0.25 s and the frame
one hop later.

The pulse follows Fant's Rd parametrisation as the glottal synthesiser uses it (ε = 1/ta, α from
the closed-form flow balance), sampled at 8 × RATE on a running phase, so that nothing here comes
from the engine's tables: lip radiation (the 17-point curve, held at its ends) is applied as a
zero-phase gain on the spectrum of the oversampled train, which is then brought to RATE with a
polyphase anti-alias filter.

The raw form prints, per RD, one line of COUNT samples of the bare derivative (no lip radiation) on
a running phase that starts at PHASE and advances by F0/RATE per sample, in double precision, drawn
as the synthesiser draws it: four points per sample up to each sample's phase, through a 49-tap
Blackman-windowed sinc cut at 0.45 of RATE (from silence), so 6 samples late: what its pulse train
should give sample for sample.
"""
import sys

import numpy as np
from scipy import signal

OVERSAMPLE = 8
LIP_HZ = [40.0, 55.1891861, 76.1461639, 105.061119, 144.955917, 200.000031, 275.945923, 380.730713,
          525.305603, 724.779846, 1000.00012, 1379.72949, 1903.6543, 2626.52881, 3623.89771, 5000.00049,
          24000.0]
LIP_DB = [-10.252553, -10.1229477, -9.90013695, -9.54174614, -9.01424122, -8.31178379, -7.46014977,
          -6.50124216, -5.47489595, -4.41080713, -3.3292079, -2.24499106, -1.17265296, -0.132275,
          2.10291409, 4.19889498, 4.19889498]


def pulse(rd, phase):
    """One period's derivative at phase in [0, 1)."""
    ra = 0.048 * rd - 0.01
    rk = 0.118 * rd + 0.224
    c = 1.2 * rk + 0.5
    rg = rk * c / (4.0 * (0.11 * rd - ra * c))
    tp = 0.5 / rg
    te = tp * (1.0 + rk)
    ta = ra
    eps = 1.0 / ta
    wg = np.pi / tp
    m = np.exp(-eps * (1.0 - te))
    flow = ((1.0 - te) * m + (m - 1.0) * ta) / (1.0 - m) - (te - tp) / 2.0
    alpha = np.log(flow * np.pi * np.sin(wg * te) / (2.0 * tp)) / (tp / 2.0 - te)
    e0 = -1.0 / (np.exp(alpha * te) * np.sin(wg * te))
    opening = e0 * np.exp(alpha * phase) * np.sin(wg * phase)
    closing = (np.exp(-eps * (phase - te)) - m) * (-1.0 / (eps * ta * (1.0 - m)))
    return np.where(phase <= te, opening, closing)


def train(rate, f0, rd, seconds=0.6):
    fs = rate * OVERSAMPLE
    n = int(seconds * fs)
    phase = np.mod(np.arange(n) * (f0 / fs), 1.0)
    x = pulse(rd, phase)
    spectrum = np.fft.rfft(x)
    freqs = np.fft.rfftfreq(n, 1.0 / fs)
    spectrum *= 10.0 ** (np.interp(freqs, LIP_HZ, LIP_DB) / 20.0)
    x = np.fft.irfft(spectrum, n)
    return signal.resample_poly(x, 1, OVERSAMPLE)


RAW_OVERSAMPLE, RAW_TAPS = 4, 49


def raw_taps():
    x = np.arange(RAW_TAPS) - 0.5 * (RAW_TAPS - 1)
    cut = 0.45 / RAW_OVERSAMPLE
    h = 2.0 * cut * np.sinc(2.0 * cut * x) * np.blackman(RAW_TAPS)
    return h / np.sum(h)


def raw(args):
    rate, f0, count, start = float(args[0]), float(args[1]), int(args[2]), float(args[3])
    inc = f0 / rate
    # Sample n's four points: its phase and three quarter steps before it.
    steps = (np.arange(count)[:, None] + (np.arange(RAW_OVERSAMPLE) - (RAW_OVERSAMPLE - 1)) / RAW_OVERSAMPLE)
    for rd in (float(v) for v in args[4:]):
        dense = pulse(rd, np.mod(start + steps.reshape(-1) * inc, 1.0))
        y = signal.lfilter(raw_taps(), 1.0, dense)[RAW_OVERSAMPLE - 1::RAW_OVERSAMPLE]
        print(" ".join(repr(float(v)) for v in y))


def main():
    if sys.argv[1] == "raw":
        raw(sys.argv[2:])
        return
    rate, n, hop, positions = (int(v) for v in sys.argv[1:5])
    for item in sys.argv[5:]:
        f0, rd = (float(v) for v in item.split(":"))
        y = train(rate, f0, rd)
        for p in range(positions):
            start = rate // 4 + int(round(p * rate / (f0 * positions)))
            for s in (start, start + hop):
                print(" ".join(repr(float(v)) for v in y[s:s + n]))


if __name__ == "__main__":
    main()
