#!/usr/bin/python3
"""Pitch correction through lumora-render, measured by Praat.

Praat's KlattGrid sings a vowel 30 cents off a note, with mild vibrato; lumora-render corrects it
with the lead-only correction preset (key C, strength 1). Praat's pitch of the output must sit
within ±5 cents of the note on every voiced frame from 50 ms after the voice's onset.

    render_correction_check.py LUMORA_RENDER
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts", "corpus"))
import corpus  # noqa: E402

PRESET = os.path.join(HERE, "data", "lead_correction.json")
TOLERANCE_CENTS = 5.0
SETTLE_S = 0.050

PITCH_SCRIPT = """form Pitch
    sentence wav
endform
snd = Read from file: wav$
mono = Convert to mono
p = To Pitch: 0.005, 75, 600
n = Get number of frames
for i to n
    t = Get time from frame number: i
    f = Get value in frame: i, "Hertz"
    appendInfoLine: fixed$(t, 4), " ", fixed$(f, 4)
endfor
"""

# (name, MIDI note, cents off, vibrato cents, rate, scale, block)
CASES = [
    ("A3 +30 cents, chromatic, 44.1 kHz", 57, +30.0, 15.0, 44100, "chromatic", 512),
    ("A3 +30 cents, major, 48 kHz", 57, +30.0, 15.0, 48000, "major", 256),
    ("E4 -30 cents, major, 44.1 kHz", 64, -30.0, 15.0, 44100, "major", 100),
]


def praat_pitch(tmp, wav):
    script = os.path.join(tmp, "pitch.praat")
    with open(script, "w") as f:
        f.write(PITCH_SCRIPT)
    out = subprocess.run(["praat", "--run", script, wav], check=True, stdout=subprocess.PIPE, text=True).stdout
    rows = []
    for line in out.splitlines():
        t, f0 = line.split()
        rows.append((float(t), float("nan") if f0.startswith("--") else float(f0)))
    return np.array(rows)


def main():
    render = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory(prefix="lumora-render-check-") as tmp:
        for name, midi, cents, vib, rate, scale, block in CASES:
            clip = corpus.sung_vowel("a", midi=midi, cents=cents, vibrato_hz=5.5, vibrato_cents=vib, duration=1.5)
            x = clip.render(rate)
            src = os.path.join(tmp, "in.wav")
            dst = os.path.join(tmp, "out.wav")
            sf.write(src, x.astype(np.float32), rate, subtype="PCM_16")
            cmd = [render, src, dst, "--engine", "--preset", PRESET, "--key", "C", "--scale", scale, "--strength", "1",
                   "--block", str(block)]
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
            onset = clip.voiced[0][0]
            end = clip.voiced[-1][1]
            results = {}
            for label, wav in (("input", src), ("output", dst)):
                p = praat_pitch(tmp, wav)
                t, f0 = p[:, 0], p[:, 1]
                keep = (t >= onset + SETTLE_S) & (t <= end - 0.03)
                dev = 1200.0 * np.log2(f0[keep] / corpus.midi_to_hz(midi))
                results[label] = (int(keep.sum()), int(np.isfinite(dev).sum()), dev[np.isfinite(dev)])
            frames, voiced, dev = results["output"]
            worst = float(np.max(np.abs(dev))) if voiced else float("inf")
            in_dev = results["input"][2]
            ok = voiced >= 0.9 * frames and worst <= TOLERANCE_CENTS
            failures += not ok
            print("%-36s input %+.1f … %+.1f cents; output %+.2f … %+.2f cents (mean %+.2f) on %d of %d frames "
                  "from %.0f ms after onset: %s"
                  % (name, in_dev.min(), in_dev.max(), dev.min() if voiced else 0, dev.max() if voiced else 0,
                     dev.mean() if voiced else 0, voiced, frames, 1000 * SETTLE_S, "ok" if ok else "FAIL"))
            print("    " + " ".join(os.path.basename(c) if i == 0 else c for i, c in enumerate(cmd)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
