#!/usr/bin/python3
"""Makes a second test voice beside the demo vocal, louder and lower, for the checks that listen
for clicks and overs: a spoken sentence (espeak-ng, a male voice) and a sung line (Praat's
KlattGrid, G3 to D4 on "i" with vibrato and a breath: the first formant close to the notes), each
scaled to a peak of -1 dBFS, with 0.3 s of silence before, between and after. Mono, 44,100 Hz,
32-bit float. Every run makes the same samples (fixed text, seed and voices).

    scripts/make_loud_voice.py OUT.wav
"""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus"))
import corpus  # noqa: E402

RATE = 44100
PEAK_DB = -1.0
GAP_S = 0.3
SENTENCE = "We were away a year ago, when all our yellow roses were in bloom."
# G3 A3 B3 C4 D4 B3 A3 G3, a little off their notes.
NOTES = [55.2, 56.8, 59.3, 59.8, 62.2, 58.7, 57.2, 54.9]


def spoken():
    espeak = shutil.which("espeak-ng") or "/usr/bin/espeak-ng"
    with tempfile.TemporaryDirectory(prefix="lumora-loud-") as tmp:
        wav = os.path.join(tmp, "s.wav")
        subprocess.run([espeak, "-v", "en+m3", "-p", "40", "-s", "150", "-w", wav, SENTENCE], check=True,
                       capture_output=True)
        x, sr = sf.read(wav, dtype="float64")
    return corpus._sox_filter(x, sr, RATE)


def sung():
    clip = corpus.sung_phrase(NOTES, name="loud_line", vowel="i", note_s=0.36, gap_s=0.15, glide_s=0.05,
                              vibrato_hz=5.6, vibrato_cents=30.0, peak=0.5, seed=11)
    return clip.render(RATE)


def make():
    gap = np.zeros(int(GAP_S * RATE))
    peak = 10.0 ** (PEAK_DB / 20.0)
    parts = [gap]
    for x in (spoken(), sung()):
        parts += [x * (peak / np.max(np.abs(x))), gap]
    return np.concatenate(parts)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    x = make()
    sf.write(sys.argv[1], x.astype(np.float32), RATE, subtype="FLOAT")
    print("wrote %s (%.2f s, peak %.1f dBFS)" % (sys.argv[1], len(x) / RATE, 20 * np.log10(np.max(np.abs(x)))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
