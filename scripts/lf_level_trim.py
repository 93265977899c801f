#!/usr/bin/python3
"""Derives and checks the LF voice's level trim (LF_LEVEL_TRIM_DB in vocoder/src/vocoder/lf_synth.h).

Through the vocal-tract filter the LF voice is keyed to the envelope's power; before, every LF
voice had its first harmonic keyed to the frame's first peak. Presets saved until then (ours, the
user's, the cloud's) were balanced against that keying, which played the voice about 10 dB quieter
on average. The trim is the one fixed factor that brings the new keying's mean level over a
reference set of voices back to the old keying's:

  * the demo vocal, the louder test voice of scripts/make_loud_voice.py (espeak-ng speech and a
    KlattGrid line on "i"), and KlattGrid lines as lf_render_check.py sings them on "a", "e", "i",
    "o" and "u", each from MIDI 48, 55, 60 and 67 up a fifth and back (man's and woman's registers);
  * `lumora-analyze --lf-gain` gives every voiced hop's gain under both keyings as the engine
    computes them (the old one is the flat filter's keying, which the engine still has);
  * through the filter the voice carries the envelope's power, so in a hop it has the input's power
    times its gain against the new keying's: an input's level of the voice under a keying is the
    input's power over its voiced hops, each weighted by that gain (dB against the input's level);
  * the trim is the mean over the inputs of the old keying's level less the untrimmed new one's.

Every input weighs the same. The voice's level spread with the vowel and note (lf_render_check.py)
is the new keying's; the trim moves every input alike.

    lf_level_trim.py LUMORA_ANALYZE [--check] [--keep DIR]

Prints the levels per input and the trim they give. --check exits 1 when the mean level as the
engine plays it (trim included) is more than 0.5 dB from the old keying's mean; 77 (skipped)
without Praat, espeak-ng or sox.
"""
import argparse
import io
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "scripts", "corpus"))
import corpus  # noqa: E402
import make_loud_voice  # noqa: E402

SKIP = 77
TOLERANCE_DB = 0.5
DEMO = os.path.join(ROOT, "resources", "demo", "demo_vocal.wav")
VOWELS = "aeiou"
BASES = (48, 55, 60, 67)
LINE_RATE = 48000


def reference_set(folder):
    """(name, wav path) of every input, written into folder."""
    inputs = [("demo vocal", DEMO)]
    loud = os.path.join(folder, "loud_voice.wav")
    sf.write(loud, make_loud_voice.make().astype(np.float32), make_loud_voice.RATE, subtype="FLOAT")
    inputs.append(("loud voice", loud))
    for vowel in VOWELS:
        for base in BASES:
            notes = [base + k for k in (0, 2, 4, 5, 7, 4, 2, 0)]
            line = corpus.sung_phrase(notes, name="line", vowel=vowel, note_s=0.36, gap_s=0.15, glide_s=0.05,
                                      vibrato_hz=5.6, vibrato_cents=30.0, peak=0.5, seed=11)
            path = os.path.join(folder, "line_%s%d.wav" % (vowel, base))
            sf.write(path, line.render(LINE_RATE).astype(np.float32), LINE_RATE, subtype="FLOAT")
            inputs.append(("\"%s\" from MIDI %d" % (vowel, base), path))
    return inputs


def levels(analyze, wav):
    """The voice's level under the old keying, the untrimmed new one and the new one as played (dB
    against the input's voiced level), and the number of hops."""
    out = subprocess.run([analyze, "--lf-gain", wav], check=True, capture_output=True, text=True).stdout
    d = np.genfromtxt(io.StringIO(out), delimiter=",", names=True)
    d = d[np.isfinite(d["keyed_gain_db"]) & np.isfinite(d["first_harmonic_gain_db"])]
    power = 10.0 ** (d["level_db"] / 10.0)

    def level(gain_db):
        return 10.0 * np.log10(np.sum(power * 10.0 ** ((gain_db - d["keyed_gain_db"]) / 10.0)) / np.sum(power))

    return level(d["first_harmonic_gain_db"]), level(d["keyed_gain_db"]), level(d["gain_db"]), len(d)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("analyze")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--keep")
    args = ap.parse_args()
    for tool in ("praat", "espeak-ng", "sox"):
        if shutil.which(tool) is None:
            print("%s is not installed: skipped" % tool)
            return SKIP
    with tempfile.TemporaryDirectory(prefix="lumora-lf-trim-") as tmp:
        folder = args.keep or tmp
        os.makedirs(folder, exist_ok=True)
        rows = [(name,) + levels(args.analyze, wav) for name, wav in reference_set(folder)]
    print("LF voice level (dB against the envelope's power, which the untrimmed new keying carries; voiced hops,")
    print("power-weighted)")
    print("%-18s %6s %12s %12s %12s" % ("input", "hops", "old keying", "new, played", "difference"))
    for name, old, _, played, hops in rows:
        print("%-18s %6d %12.2f %12.2f %+12.2f" % (name, hops, old, played, played - old))
    old, keyed, played = (np.mean([r[k] for r in rows]) for k in (1, 2, 3))
    print("%-18s %6s %12.2f %12.2f %+12.2f" % ("mean", "", old, played, played - old))
    trim = old - keyed
    print("\nthe set gives LF_LEVEL_TRIM_DB = %.1f (the engine's: %.1f)" % (trim, played - keyed))
    ok = abs(played - old) <= TOLERANCE_DB
    print("mean level as played %+.2f dB from the old keying's (at most %.1f): %s"
          % (played - old, TOLERANCE_DB, "ok" if ok else "FAIL"))
    return 0 if ok or not args.check else 1


if __name__ == "__main__":
    sys.exit(main())
