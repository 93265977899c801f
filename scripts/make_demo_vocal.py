#!/usr/bin/python3
"""Makes the demo vocal: a short sung phrase with audible pitch errors and some vibrato.

Praat's KlattGrid sings eight notes of a C major line on the vowel "a", each one 20 to 40 cents
off its note, with legato glides, vibrato and a short whispered breath after every third note.
The result is written as mono 16-bit WAV at 44,100 Hz, with a text file beside it that lists the
notes as sung.

    scripts/make_demo_vocal.py [--out resources/demo/demo_vocal.wav]
"""
import argparse
import os
import sys

import numpy as np
import soundfile as sf

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus"))
import corpus  # noqa: E402

RATE = 44100
# (note, cents off): C4 D4 E4 F4 G4 E4 D4 C4, each sung sharp or flat.
NOTES = [(60, +30), (62, -25), (64, +35), (65, -30), (67, +25), (64, -40), (62, +30), (60, -20)]
NAMES = {60: "C4", 62: "D4", 64: "E4", 65: "F4", 67: "G4"}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--out", default=os.path.join(here, "..", "resources", "demo", "demo_vocal.wav"))
    args = ap.parse_args()
    clip = corpus.sung_phrase([m + c / 100.0 for m, c in NOTES], name="demo_vocal", vowel="a", note_s=0.42,
                              gap_s=0.12, glide_s=0.06, vibrato_hz=5.2, vibrato_cents=25.0, peak=0.6, seed=7)
    x = clip.render(RATE)
    out = os.path.abspath(args.out)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    sf.write(out, x.astype(np.float32), RATE, subtype="PCM_16")
    with open(os.path.splitext(out)[0] + ".txt", "w") as f:
        f.write("Demo vocal, made by scripts/make_demo_vocal.py (Praat KlattGrid): %.2f s, mono, %d Hz, 16-bit.\n"
                % (len(x) / RATE, RATE))
        f.write("Vowel \"a\", vibrato 5.2 Hz ±25 cents, legato glides, a whispered breath after every third note.\n")
        f.write("Notes as sung: %s\n" % ", ".join("%s %+d cents" % (NAMES[m], c) for m, c in NOTES))
    print("wrote %s (%.2f s)" % (out, len(x) / RATE))
    return 0


if __name__ == "__main__":
    sys.exit(main())
