#!/usr/bin/python3
"""Independent references for the resynthesis tests.

  fit RATE                 stdin: samples (text). Least-squares fit of A·cos(2πft + φ) + c, the
                           frequency refined from the FFT peak; prints "amp freq residual_db"
                           (residual RMS relative to the fitted sine's RMS).
  spectrum N RATE F A PHI  the kit-scale spectrum (twice the plain DFT) of A·cos(2πF·t/RATE + PHI)
                           under an N-point periodic Hann window, bins 0 … N/2 − 1, one "re im" line
                           each.
  vowel RATE MIDI SECONDS  a KlattGrid vowel "a" at a steady MIDI pitch (scripts/corpus), as text.
  pitch RATE [FLOOR]       stdin: samples (text). Praat's autocorrelation pitch (10 ms steps,
                           FLOOR (default 75) to 800 Hz); prints "time f0" for every voiced frame.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "corpus"))


def read_samples():
    return np.array(sys.stdin.read().split(), dtype=np.float64)


def fit(rate):
    from scipy.optimize import least_squares
    x = read_samples()
    t = np.arange(len(x)) / rate
    w = np.hanning(len(x))
    spec = np.abs(np.fft.rfft(x * w, 8 * len(x)))
    k = int(np.argmax(spec[1:])) + 1
    f0 = k * rate / (8 * len(x))

    def model(p):
        return p[1] * np.cos(2 * np.pi * p[0] * t) + p[2] * np.sin(2 * np.pi * p[0] * t) + p[3]

    # Linear start for the amplitudes at the peak frequency.
    basis = np.stack([np.cos(2 * np.pi * f0 * t), np.sin(2 * np.pi * f0 * t), np.ones_like(t)], axis=1)
    a, b, c = np.linalg.lstsq(basis, x, rcond=None)[0]
    r = least_squares(lambda p: model(p) - x, [f0, a, b, c], x_scale=[1.0, 1.0, 1.0, 1.0])
    f, a, b, c = r.x
    amp = float(np.hypot(a, b))
    resid = x - model(r.x)
    rel = np.sqrt(np.mean(resid ** 2)) / (amp / np.sqrt(2.0))
    print("%.9g %.9g %.3f" % (amp, f, 20 * np.log10(max(rel, 1e-20))))


def spectrum(n, rate, f, a, phi):
    t = np.arange(n)
    w = 0.5 - 0.5 * np.cos(2 * np.pi * t / n)      # periodic Hann
    x = a * np.cos(2 * np.pi * f * t / rate + phi) * w
    s = 2.0 * np.fft.rfft(x)
    for k in range(n // 2):
        print("%.9g %.9g" % (s[k].real, s[k].imag))


def vowel(rate, midi, seconds):
    import corpus
    clip = corpus.sung_vowel("a", midi=midi, vibrato_hz=0.0, vibrato_cents=0.0, duration=seconds, peak=0.5)
    x = clip.render(rate)
    sys.stdout.write("\n".join("%.7g" % v for v in x) + "\n")


def pitch(rate, floor):
    import soundfile as sf
    x = read_samples()
    with tempfile.TemporaryDirectory(prefix="lumora-synth-") as tmp:
        wav = os.path.join(tmp, "in.wav")
        script = os.path.join(tmp, "pitch.praat")
        sf.write(wav, x.astype(np.float32), rate, subtype="FLOAT")
        with open(script, "w") as f:
            f.write('form Pitch\n    sentence wav\nendform\n'
                    'snd = Read from file: wav$\n'
                    'p = To Pitch (ac): 0.01, %g, 15, "no", 0.03, 0.45, 0.01, 0.35, 0.14, 800\n'
                    'n = Get number of frames\n'
                    'for i to n\n'
                    '    t = Get time from frame number: i\n'
                    '    f = Get value in frame: i, "Hertz"\n'
                    '    if f <> undefined\n'
                    '        appendInfoLine: fixed$(t, 4), " ", fixed$(f, 4)\n'
                    '    endif\n'
                    'endfor\n' % floor)
        r = subprocess.run(["praat", "--run", script, wav], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
        if r.returncode != 0:
            sys.stderr.write(r.stderr)
            sys.exit(1)
        sys.stdout.write(r.stdout)


def main():
    cmd = sys.argv[1]
    if cmd == "fit":
        fit(int(sys.argv[2]))
    elif cmd == "spectrum":
        spectrum(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6]))
    elif cmd == "vowel":
        vowel(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]))
    elif cmd == "pitch":
        pitch(int(sys.argv[2]), float(sys.argv[3]) if len(sys.argv) > 3 else 75.0)
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
