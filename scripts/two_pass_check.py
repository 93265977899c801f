#!/usr/bin/python3
"""Offline two-pass correction against live correction, measured by Praat.

The first pass (lumora-analyze --capture) captures every hop's pitch candidates of a take,
decodes the take's most probable pitch path and saves it as the take's ".pitch" sidecar; the
second pass (lumora-render --engine --pitch-trajectory) corrects the take with that path in view.
Both are compared with the live render of the same preset (Hard Tune, key C major, strength 1):

  demo vocal    resources/demo/demo_vocal.wav: Praat's pitch of the output against the sung notes
                (the nearest C-major note), over each note's steady part (from 50 ms after its
                glide to 40 ms before its end): the largest deviation and the share within 5 cents.
  creaky take   a KlattGrid vowel (A3, C4, B3, A3, each 25 cents sharp) whose notes each have a
                creaky stretch (double pulsing: a subharmonic at half the pitch) of 60 to 150 ms:
                octave jumps (steps of more than 600 cents between consecutive voiced hops) and
                hops more than 600 cents off the sung note in the pitch the engine corrects by
                (lumora-render --pitch-log), and the same in Praat's pitch of the output (frames
                5 ms apart). The resynthesis carries the take's creak into both renders, and an
                octave error of the pitch moves the corrected note by that same octave, so Praat
                hears the creak's subharmonic in both outputs alike; the figures say so.

    scripts/two_pass_check.py LUMORA_RENDER LUMORA_ANALYZE [--check] [--keep DIR]

--check exits 1 unless the two-pass demo render stays within ±5 cents on every steady frame and
as often as the live one, and the two-pass creaky render's pitch has no octave jump where the live
one has some.
Exits 77 (skipped) when Praat is not installed.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts", "corpus"))
import corpus  # noqa: E402

DEMO = os.path.join(ROOT, "resources", "demo", "demo_vocal.wav")
PRESET = os.path.join(ROOT, "resources", "presets", "hard_tune.json")
SKIP = 77
C_MAJOR = (0, 2, 4, 5, 7, 9, 11)
# The demo vocal's notes (scripts/make_demo_vocal.py): onsets, lengths and breaths.
DEMO_NOTES = [60, 62, 64, 65, 67, 64, 62, 60]
DEMO_FIRST_S, DEMO_NOTE_S, DEMO_GAP_S, DEMO_GLIDE_S = 0.05, 0.42, 0.12, 0.06
# The creaky take.
CREAKY_NOTES = [57, 60, 59, 57]
CREAKY_CENTS = 25.0
CREAKY_FIRST_S, CREAKY_NOTE_S, CREAKY_GLIDE_S = 0.05, 0.6, 0.05
CREAKY_STRETCHES_S = [0.06, 0.10, 0.15, 0.12]   # one per note, 0.2 s after its onset
CREAKY_DOUBLE_PULSING = 0.15
OCTAVE_CENTS = 600.0

PITCH_SCRIPT = """form Pitch
    sentence wav
endform
snd = Read from file: wav$
p = To Pitch: 0.005, 60, 800
n = Get number of frames
for i to n
    t = Get time from frame number: i
    f = Get value in frame: i, "Hertz"
    appendInfoLine: fixed$(t, 4), " ", fixed$(f, 4)
endfor
"""


def demo_spans():
    spans, t = [], DEMO_FIRST_S
    for i, m in enumerate(DEMO_NOTES):
        spans.append((t, t + DEMO_NOTE_S, m))
        t += DEMO_NOTE_S
        if i % 3 == 2 and i + 1 < len(DEMO_NOTES):
            t += DEMO_GAP_S
    return spans


def creaky_take(path):
    """The creaky KlattGrid take at 44.1 kHz (16-bit), with its notes' spans."""
    pts, spans, creak, t = [], [], [(0.0, 0.0)], CREAKY_FIRST_S
    for i, m in enumerate(CREAKY_NOTES):
        f = corpus.midi_to_hz(m + CREAKY_CENTS / 100.0)
        pts += [(t + (CREAKY_GLIDE_S if i else 0.0), f), (t + CREAKY_NOTE_S, f)]
        a, b = t + 0.2, t + 0.2 + CREAKY_STRETCHES_S[i]
        creak += [(a - 0.02, 0.0), (a, CREAKY_DOUBLE_PULSING), (b, CREAKY_DOUBLE_PULSING), (b + 0.02, 0.0)]
        spans.append((t, t + CREAKY_NOTE_S, m + CREAKY_CENTS / 100.0))
        t += CREAKY_NOTE_S
    duration = t + 0.05
    base = np.asarray(pts)

    def f0(x):
        return float(np.interp(x, base[:, 0], base[:, 1])) * 2.0 ** (15.0 * np.sin(2 * np.pi * 5.5 * x) / 1200.0)

    make = corpus.klatt_render(duration, corpus._contour(duration, f0),
                               corpus._voicing_envelope([(CREAKY_FIRST_S, t)], duration), *corpus.VOWELS["a"], 0.5,
                               double_pulsing_points=creak)
    sf.write(path, make(44100).astype(np.float32), 44100, subtype="PCM_16")
    return spans


class Work:
    def __init__(self, render, analyze, folder):
        self.render_tool, self.analyze_tool, self.folder = render, analyze, folder
        self.script = os.path.join(folder, "pitch.praat")
        with open(self.script, "w") as f:
            f.write(PITCH_SCRIPT)
        self.commands = []

    def run(self, cmd):
        self.commands.append(" ".join(os.path.relpath(c, ROOT) if os.path.isabs(c) and c.startswith(ROOT) else
                                      (os.path.basename(c) if os.path.isabs(c) else c) for c in cmd))
        return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout

    def two_renders(self, take, name):
        """The live and the two-pass render of a take: (output, pitch log) of each."""
        sidecar = os.path.join(self.folder, name + ".pitch")
        self.run([self.analyze_tool, "--capture", take, "--out", sidecar])
        common = ["--engine", "--preset", PRESET, "--key", "C", "--scale", "major", "--strength", "1"]
        out = []
        for label, extra in (("live", []), ("two_pass", ["--pitch-trajectory", sidecar])):
            wav = os.path.join(self.folder, "%s_%s.wav" % (name, label))
            log = wav[:-4] + "_pitch.csv"
            self.run([self.render_tool, take, wav] + common + extra + ["--pitch-log", log])
            out.append((wav, log))
        return out

    @staticmethod
    def engine_pitch(log):
        rows = np.loadtxt(log, delimiter=",", skiprows=1, ndmin=2)
        return rows[:, 0], np.where(rows[:, 1] > 0, rows[:, 2], 0.0)

    def pitch(self, wav):
        y, fs = sf.read(wav, dtype="float64", always_2d=True)
        mono = wav[:-4] + "_mid.wav"
        sf.write(mono, y.mean(axis=1), fs, subtype="FLOAT")
        text = subprocess.run(["praat", "--run", self.script, mono], check=True, capture_output=True,
                              text=True).stdout
        rows = []
        for line in text.splitlines():
            t, f = line.split()
            rows.append((float(t), 0.0 if f.startswith("--") else float(f)))
        rows = np.array(rows)
        return rows[:, 0], rows[:, 1]


def cents(f, ref_midi):
    return 1200.0 * np.log2(np.maximum(f, 1e-9) / 440.0) + 6900.0 - 100.0 * np.asarray(ref_midi)


def demo_figures(t, f0):
    dev = []
    for a, b, m in demo_spans():
        sel = (t >= a + DEMO_GLIDE_S + 0.05) & (t <= b - 0.04) & (f0 > 0)
        dev.extend(cents(f0[sel], m))
    dev = np.abs(np.array(dev))
    return {"frames": len(dev), "max": float(np.max(dev)), "within5": float(np.mean(dev <= 5.0))}


def creaky_figures(t, f0, spans, hop_s=0.0):
    """Octave jumps between consecutive voiced frames and frames an octave's half off the sung
    note, over the notes (times are frame starts; hop_s is the frame length)."""
    sung = np.zeros(len(t))
    for a, b, m in spans:
        sung[(t + hop_s / 2 >= a) & (t + hop_s / 2 < b)] = m
    voiced = (f0 > 0) & (sung > 0)
    both = voiced[1:] & voiced[:-1]
    steps = np.abs(np.diff(1200.0 * np.log2(np.maximum(f0, 1e-9))))
    off = np.abs(cents(f0, sung))
    return {"jumps": int(np.count_nonzero(both & (steps > OCTAVE_CENTS))),
            "octave_frames": int(np.count_nonzero(voiced & (off > OCTAVE_CENTS))),
            "frames": int(np.count_nonzero(voiced))}


def measure(work):
    checks = []
    print("Demo vocal through Hard Tune (key C major, strength 1), Praat's pitch over the notes' steady parts:")
    demo = {}
    for label, (wav, _) in zip(("live", "two-pass"), work.two_renders(DEMO, "demo_vocal")):
        demo[label] = demo_figures(*work.pitch(wav))
        d = demo[label]
        print("  %-8s %d frames, largest deviation %.2f cents, %.1f%% within 5 cents"
              % (label, d["frames"], d["max"], 100.0 * d["within5"]))
    checks.append((demo["two-pass"]["max"] <= 5.0 and demo["two-pass"]["within5"] >= demo["live"]["within5"],
                   "demo vocal: two-pass within ±5 cents on every steady frame (largest %.2f cents; live %.2f, "
                   "%.1f%% within 5)" % (demo["two-pass"]["max"], demo["live"]["max"], 100.0 * demo["live"]["within5"])))

    take = os.path.join(work.folder, "creaky_take.wav")
    spans = creaky_take(take)
    hop_s = 512.0 / 44100.0
    print("Creaky KlattGrid take (A3 C4 B3 A3, +25 cents, double pulsing %.2f for %s s) through Hard Tune:"
          % (CREAKY_DOUBLE_PULSING, "/".join("%.2f" % s for s in CREAKY_STRETCHES_S)))
    engine, praat = {}, {}
    for label, (wav, log) in zip(("live", "two-pass"), work.two_renders(take, "creaky_take")):
        engine[label] = creaky_figures(*Work.engine_pitch(log), spans, hop_s)
        praat[label] = creaky_figures(*work.pitch(wav), spans)
        e, p = engine[label], praat[label]
        print("  %-8s engine's pitch: %d octave jumps, %d of %d voiced hops an octave off the note; Praat on the "
              "output: %d octave jumps, %d of %d frames an octave off"
              % (label, e["jumps"], e["octave_frames"], e["frames"], p["jumps"], p["octave_frames"], p["frames"]))
    checks.append((engine["live"]["jumps"] > 0 and engine["two-pass"]["jumps"] == 0
                   and engine["two-pass"]["octave_frames"] == 0,
                   "creaky take: the two-pass pitch has %d octave jumps (%d hops off), the live one %d (%d hops off)"
                   % (engine["two-pass"]["jumps"], engine["two-pass"]["octave_frames"], engine["live"]["jumps"],
                      engine["live"]["octave_frames"])))
    return checks


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("render", help="path of lumora-render")
    ap.add_argument("analyze", help="path of lumora-analyze")
    ap.add_argument("--check", action="store_true", help="pass/fail lines; exit 1 on a failure")
    ap.add_argument("--keep", help="keep the takes, sidecars and renders in this folder")
    args = ap.parse_args()
    if shutil.which("praat") is None:
        print("praat is not installed: skipped")
        return SKIP
    tools = (os.path.abspath(args.render), os.path.abspath(args.analyze))
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        work = Work(*tools, os.path.abspath(args.keep))
        checks = measure(work)
    else:
        with tempfile.TemporaryDirectory(prefix="lumora-two-pass-") as folder:
            work = Work(*tools, folder)
            checks = measure(work)
    print("commands:")
    for c in work.commands:
        print("  " + c)
    if args.check:
        for ok, text in checks:
            print("%s %s" % ("ok  " if ok else "FAIL", text))
        return 0 if all(ok for ok, _ in checks) else 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
