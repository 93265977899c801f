#!/usr/bin/python3
"""KlattGrid vowels and Praat's measurements of a signal, the independent references of the
time-domain voices and the pitch marks.

  vowel RATE F0 SECONDS     a steady KlattGrid vowel "a" at F0 Hz, no vibrato (scripts/corpus), as
                            text, one sample a line.
  measure RATE              stdin: samples (text). Praat's pitch (autocorrelation, 10 ms steps,
                            75 to 900 Hz) as "p TIME F0" lines for voiced frames, and its formants
                            (Burg, 5 formants up to 5500 Hz) as "f TIME F1 F2" lines.
  points RATE F0            stdin: samples (text). Praat's "To PointProcess (periodic, cc)" with a
                            pitch floor of F0/2 and a ceiling of 2·F0: one "TIME" line per point.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "corpus"))

MEASURE = """form Measure
    sentence wav
endform
snd = Read from file: wav$
p = To Pitch (ac): 0.01, 75, 15, "no", 0.03, 0.45, 0.01, 0.35, 0.14, 900
n = Get number of frames
for i to n
    t = Get time from frame number: i
    f = Get value in frame: i, "Hertz"
    if f <> undefined
        appendInfoLine: "p ", fixed$(t, 4), " ", fixed$(f, 4)
    endif
endfor
selectObject: snd
fm = To Formant (burg): 0.01, 5, 5500, 0.025, 50
n = Get number of frames
for i to n
    t = Get time from frame number: i
    f1 = Get value at time: 1, t, "hertz", "Linear"
    f2 = Get value at time: 2, t, "hertz", "Linear"
    if f1 <> undefined and f2 <> undefined
        appendInfoLine: "f ", fixed$(t, 4), " ", fixed$(f1, 1), " ", fixed$(f2, 1)
    endif
endfor
"""

POINTS = """form Points
    sentence wav
    real floor
    real ceiling
endform
snd = Read from file: wav$
pp = To PointProcess (periodic, cc): floor, ceiling
n = Get number of points
for i to n
    t = Get time from index: i
    appendInfoLine: fixed$(t, 6)
endfor
"""


def praat(script_text, x, rate, *args):
    import soundfile as sf
    with tempfile.TemporaryDirectory(prefix="lumora-praat-") as tmp:
        wav = os.path.join(tmp, "in.wav")
        script = os.path.join(tmp, "s.praat")
        sf.write(wav, x.astype(np.float32), rate, subtype="FLOAT")
        with open(script, "w") as f:
            f.write(script_text)
        r = subprocess.run(["praat", "--run", script, wav] + [str(a) for a in args], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            sys.stderr.write(r.stderr)
            sys.exit(1)
        sys.stdout.write(r.stdout)


def main():
    cmd = sys.argv[1]
    if cmd == "vowel":
        import corpus
        rate, f0, seconds = int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
        midi = 69.0 + 12.0 * np.log2(f0 / 440.0)
        clip = corpus.sung_vowel("a", midi=midi, vibrato_hz=0.0, vibrato_cents=0.0, duration=seconds, peak=0.5)
        sys.stdout.write("\n".join("%.7g" % v for v in clip.render(rate)) + "\n")
    elif cmd == "measure":
        praat(MEASURE, np.array(sys.stdin.read().split(), dtype=np.float64), int(sys.argv[2]))
    elif cmd == "points":
        f0 = float(sys.argv[3])
        praat(POINTS, np.array(sys.stdin.read().split(), dtype=np.float64), int(sys.argv[2]), f0 / 2.0, 2.0 * f0)
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
