#!/usr/bin/python3
"""Renders the demo vocal through one time-domain voice an octave down and compares Praat's
pitch and formants of the output with the input's.

The preset is the Clean starter (clamp factor 0: no pitch correction) with its one voice made a
time-domain voice (synthesis type 2) whose harmony is twelve steps down in every degree, rendered
in the chromatic scale: an octave down that keeps the sung deviation from the notes. Pitch: Praat's autocorrelation pitch (10 ms steps, 50 to 800 Hz) of
input and output; the figure is the share of frames voiced in both whose output lies within
±5 cents of 1,200 cents below the input. Formants: the medians of Praat's F1 and F2 (Burg, 5
formants up to 5500 Hz) over the frames voiced in both.

    scripts/measure_td_voice.py build/tools/lumora-render/lumora-render [--keep DIR]
"""
import argparse
import json
import os
import shutil
import subprocess
import tempfile

import numpy as np
import soundfile as sf

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEMO = os.path.join(ROOT, "resources", "demo", "demo_vocal.wav")

PRAAT = """form Measure
    sentence wav
endform
snd = Read from file: wav$
p = To Pitch (ac): 0.01, 50, 15, "no", 0.03, 0.45, 0.01, 0.35, 0.14, 800
n = Get number of frames
for i to n
    t = Get time from frame number: i
    f = Get value in frame: i, "Hertz"
    if f = undefined
        f = 0
    endif
    appendInfoLine: "p ", fixed$(t, 4), " ", fixed$(f, 4)
endfor
selectObject: snd
fm = To Formant (burg): 0.01, 5, 5500, 0.025, 50
for i to n
    selectObject: p
    t = Get time from frame number: i
    selectObject: fm
    f1 = Get value at time: 1, t, "hertz", "Linear"
    f2 = Get value at time: 2, t, "hertz", "Linear"
    if f1 = undefined or f2 = undefined
        f1 = 0
        f2 = 0
    endif
    appendInfoLine: "f ", fixed$(t, 4), " ", fixed$(f1, 1), " ", fixed$(f2, 1)
endfor
"""


def measure(folder, wav):
    script = os.path.join(folder, "m.praat")
    with open(script, "w") as f:
        f.write(PRAAT)
    y, rate = sf.read(wav, dtype="float64", always_2d=True)
    mono = os.path.join(folder, os.path.basename(wav) + ".mono.wav")
    sf.write(mono, y.mean(axis=1), rate, subtype="FLOAT")
    out = subprocess.run(["praat", "--run", script, mono], check=True, capture_output=True, text=True).stdout
    p = {}
    fm = {}
    for line in out.splitlines():
        v = line.split()
        if v and v[0] == "p":
            p[v[1]] = float(v[2])
        elif v and v[0] == "f":
            fm[v[1]] = (float(v[2]), float(v[3]))
    return p, fm


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("render")
    ap.add_argument("--keep")
    args = ap.parse_args()
    folder = args.keep or tempfile.mkdtemp(prefix="lumora-td-")
    os.makedirs(folder, exist_ok=True)
    preset = json.load(open(os.path.join(ROOT, "resources", "presets", "clean.json")))
    v = preset["voices"][0]
    v["synthesisType"] = 2
    v["harmony"] = [-12] * 12
    v["attackTime"] = 0  # no slew limit: the voice follows the sung vibrato at once
    preset["presetScaleLength"] = 12
    preset["numVoices"] = 1
    preset["voices"] = [v]
    preset_path = os.path.join(folder, "octave_down.json")
    with open(preset_path, "w") as f:
        json.dump(preset, f)
    out = os.path.join(folder, "octave_down.wav")
    cmd = [args.render, DEMO, out, "--preset", preset_path, "--scale", "chromatic"]
    subprocess.run(cmd, check=True, capture_output=True)
    print("command: %s" % " ".join(os.path.relpath(c, ROOT) if os.path.exists(c) else c for c in cmd))
    pin, fin = measure(folder, DEMO)
    pout, fout = measure(folder, out)
    both = [t for t in pin if pin[t] > 0 and pout.get(t, 0) > 0]
    cents = np.array([1200.0 * np.log2(pout[t] / pin[t]) for t in both])
    within = np.mean(np.abs(cents + 1200.0) <= 5.0)
    print("pitch: %d frames voiced in input and output; output minus input median %.1f cents, %.1f %% within "
          "1200 ± 5 cents below" % (len(both), np.median(cents), 100.0 * within))
    # The voice follows the analysed pitch a hop or two late, which matters on the sung vibrato:
    # compare each input frame with the output frame that lag later, at the best lag up to 60 ms.
    steps_in = {round(float(t), 2): f for t, f in pin.items()}
    steps_out = {round(float(t), 2): f for t, f in pout.items()}
    best = None
    for lag in range(0, 7):
        c = np.array([1200.0 * np.log2(steps_out[round(t + 0.01 * lag, 2)] / f)
                      for t, f in steps_in.items()
                      if f > 0 and steps_out.get(round(t + 0.01 * lag, 2), 0) > 0])
        share = np.mean(np.abs(c + 1200.0) <= 5.0)
        if best is None or share > best[1]:
            best = (lag * 10, share, np.mean(np.abs(c + 1200.0) <= 10.0), np.median(c))
    print("pitch with the output %d ms later: median %.1f cents, %.1f %% within ±5 cents and %.1f %% within "
          "±10 cents of 1200 below" % (best[0], best[3], 100.0 * best[1], 100.0 * best[2]))
    ft = [t for t in both if fin.get(t, (0, 0))[0] > 0 and fout.get(t, (0, 0))[0] > 0]
    f_in = np.array([fin[t] for t in ft]).reshape(-1, 2)
    f_out = np.array([fout[t] for t in ft]).reshape(-1, 2)
    for k, name in enumerate(("F1", "F2")):
        a, b = np.median(f_in[:, k]), np.median(f_out[:, k])
        print("%s: input %.0f Hz, output %.0f Hz (%+.1f %%)" % (name, a, b, 100.0 * (b / a - 1.0)))
    if not args.keep:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
