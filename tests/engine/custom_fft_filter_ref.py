#!/usr/bin/python3
"""Reference results for the FFT filter, from numpy/scipy.

    custom_fft_filter_ref.py minphase F   smooth dB curves over B = F/2 bins and the phase of their
                                          minimum-phase response, -Hilbert{ln|H|} (scipy):
                                          lines "curve <B dB>" then "phase <B rad>"
    custom_fft_filter_ref.py kernels F    the kernel paths: a test signal of B samples, kernels,
                                          and what each path must return (numpy convolution)
    custom_fft_filter_ref.py dft          random vectors and numpy.fft.fft / ifft of them

Every number is printed with repr, one record per line: "<tag> <values ...>".
"""
import sys

import numpy as np
from scipy.signal import hilbert

DB_TO_NEPER = np.log(10.0) / 20.0


def line(tag, values):
    print(tag, " ".join(repr(float(v)) for v in np.ravel(values)))


def even_sequence(curve_db):
    """The F-point even log sequence the filter builds from B values (bin B repeats bin B - 1)."""
    b = len(curve_db)
    f = 2 * b
    seq = np.empty(f)
    seq[:b] = curve_db
    seq[b] = curve_db[b - 1]
    seq[b + 1:] = seq[1:b][::-1]
    return seq


def minphase(f):
    b = f // 2
    k = np.arange(b) / b  # 0 … 1 over the half spectrum
    curves = [
        20.0 * np.exp(-0.5 * ((k - 0.1) / 0.03) ** 2),                  # a +20 dB formant
        -20.0 * np.exp(-0.5 * ((k - 0.3) / 0.05) ** 2),                 # a -20 dB dip
        20.0 - 40.0 * k,                                                # tilt +20 … -20 dB
        20.0 * np.cos(2 * np.pi * 3 * k) * np.exp(-2 * k),              # ripples, ±20 dB
        12.0 * np.exp(-0.5 * ((k - 0.05) / 0.02) ** 2) + 8.0 * np.exp(-0.5 * ((k - 0.16) / 0.04) ** 2)
        - 10.0 * k,                                                     # two formants and a slope
    ]
    for c in curves:
        seq = even_sequence(c) * DB_TO_NEPER
        phase = -np.imag(hilbert(seq))
        line("curve", c)
        line("phase", phase[:b])


def kernels(f):
    b = f // 2
    rng = np.random.default_rng(20240611)
    s = np.zeros(f)
    s[:b] = rng.standard_normal(b) * np.hanning(b)
    S = np.fft.rfft(s)  # plain DFT, bins 0 … B
    # A smooth band-pass kernel given as magnitude (dB) and phase per bin: a delayed, damped
    # resonance, so that its taps spread around time zero and the centring matters.
    h = np.zeros(f)
    t = np.arange(f)
    h = np.exp(-t / 40.0) * np.cos(2 * np.pi * 0.05 * t)
    h = np.roll(h, 7) + 0.5 * np.roll(h[::-1], 3)
    H = np.fft.rfft(h)
    kdb = 20 * np.log10(np.abs(H[:b]))
    kph = np.angle(H[:b])
    kph[0] = 0.0
    kdb[0] = 20 * np.log10(abs(H[0].real))
    if H[0].real < 0:
        kph[0] = np.pi

    # The raw kernel: the polar inverse drops the Nyquist bin; DC keeps its sign.
    K = np.zeros(b + 1, complex)
    K[:b] = 10 ** (kdb / 20) * np.exp(1j * kph)
    raw = np.fft.irfft(K, f)

    def centred(a):
        w = 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(2 * a) / (2 * a))
        return np.concatenate([raw[f - a:], raw[:a]]) * w

    # Polar signal input: DC keeps its sign, the Nyquist value is lost.
    sdb = 20 * np.log10(np.maximum(np.abs(S[:b]), 1e-30))
    sph = np.angle(S[:b])
    sph[0] = 0.0 if S[0].real >= 0 else np.pi
    s_polar = np.fft.irfft(np.concatenate([S[:b], [0.0]]), f)

    line("signal", s)
    line("signal_re", S[:b].real)
    line("signal_im", np.concatenate([[S[b].real], S[1:b].imag]))
    line("signal_db", sdb)
    line("signal_phase", sph)
    line("kernel_db", kdb)
    line("kernel_phase", kph)
    def circular(x, h):
        """numpy's linear convolution wrapped onto F samples, as a product of F-point spectra is."""
        y = np.convolve(x, h)
        out = y[:f].copy()
        out[:len(y) - f] += y[f:]
        return out

    # Without its Nyquist value the polar signal spreads over all F samples and wraps; the split
    # signal keeps its B samples, which F/4 taps cannot carry past F.
    line("convolve", circular(s_polar, centred(f // 4)))
    line("rect", np.convolve(s, centred(f // 8))[:f])
    line("no_shift", np.real(np.fft.ifft(np.fft.fft(s) * np.fft.fft(raw))))
    gain = np.concatenate([[1.0], 10 ** (kdb[1:] / 20), [1.0]])
    line("no_kernel", np.fft.irfft(S * gain, f))
    # The direct convolution: B signal samples with the first B taps of a kernel.
    taps = rng.standard_normal(f)
    line("taps", taps)
    line("slow", np.concatenate([np.convolve(s[:b], taps[:b]), [0.0]]))
    # The signal transform: periodic Hann over the first B samples, then the plain DFT.
    x = rng.standard_normal(f)
    xw = x.copy()
    xw[:b] *= 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(b) / b)
    X = np.fft.rfft(xw)
    line("frame", x)
    line("frame_re", X[:b].real)
    line("frame_im", np.concatenate([[X[b].real], X[1:b].imag]))


def dft():
    rng = np.random.default_rng(5)
    for n in (1, 2, 7, 16, 64, 100):
        x = rng.uniform(-1, 1, n) + 1j * rng.uniform(-1, 1, n)
        line("n", [n])
        line("in_re", x.real)
        line("in_im", x.imag)
        X = np.fft.fft(x)
        line("fwd_re", X.real)
        line("fwd_im", X.imag)
        y = np.fft.ifft(x)
        line("inv_re", y.real)
        line("inv_im", y.imag)


def main():
    what = sys.argv[1]
    if what == "minphase":
        minphase(int(sys.argv[2]))
    elif what == "kernels":
        kernels(int(sys.argv[2]))
    elif what == "dft":
        dft()
    else:
        sys.exit("unknown reference " + what)


if __name__ == "__main__":
    main()
