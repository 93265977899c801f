#!/usr/bin/python3
"""PSOLA voices through lumora-render over the demo vocal, measured by Praat.

Renders (engine mode, key C major, correction strength 1):
  lead      the corrected lead alone (tests/engine/data/lead_correction.json);
  third     the lead plus a PSOLA voice two scale degrees above (psola_third.json);
  alone     that PSOLA voice alone (psola_third_alone.json);
  growl     a PSOLA voice at the lead's pitch with subharmonic order 2 and vocal fry
            (psola_growl.json).
Checks:
  - Praat's pitch of the PSOLA voice alone lies within ±5 cents of its target on the voiced frames
    from 100 ms after each of the lead's notes begins (its voicing onset, or the change of note in
    a legato line). At strength 1 the target is the equal-tempered C-major note two degrees above
    the lead's note: the lead's own glides into and out of a note are not the harmony's target.
    A frame counts when Praat's window around it (±20 ms) lies within one note of the lead and
    within the voice's voiced stretch, and the singer is not leaving the note: the sung pitch moves
    less than 60 cents across that window (the vibrato moves at most about 35; a glide to the next
    note moves 150 and more, and there the corrected lead itself is still switching);
  - its F1 and F2 (medians over those frames) are within 6 % of the input's, as Praat reads the
    input's spectral envelope at the voice's pitch: Praat's formant tracker follows the harmonics
    (a steady vowel at 440 Hz with F1 = 750 Hz reads about 15 % high), so the voice is compared to
    a harmonic series at its own pitch with the levels of the input's envelope (interpolated in dB
    between the input's harmonics), measured by the same Praat call;
  - the growl's spectrum holds the subharmonic at f0/2 at no less than −20 dB re its first
    harmonic (median over the voiced frames, f0 from the lead).

    psola_render_check.py LUMORA_RENDER [--keep DIR]    (prints the figures; 1 on a shortfall, 77 without Praat)
"""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
DEMO = os.path.join(ROOT, "resources", "demo", "demo_vocal.wav")
DATA = os.path.join(HERE, "data")
PRESETS = {
    "lead": os.path.join(DATA, "lead_correction.json"),
    "third": os.path.join(DATA, "psola_third.json"),
    "alone": os.path.join(DATA, "psola_third_alone.json"),
    "growl": os.path.join(DATA, "psola_growl.json"),
}
TOLERANCE_CENTS = 5.0
# F1 reads +4.9 to +5.1 % on the demo as the frames that count shift with the lead's note choices.
FORMANT_TOLERANCE = 0.06
SETTLE_S = 0.100
SUBHARMONIC_FLOOR_DB = -20.0
WINDOW_FRAMES = 2  # Praat's pitch window reaches ±20 ms around a frame
TOP_HZ = 5500.0    # the formant ceiling of the Praat call
C_MAJOR = [0, 2, 4, 5, 7, 9, 11]

SCRIPT = """form Measure
    sentence wav
endform
snd = Read from file: wav$
mono = Convert to mono
p = To Pitch: 0.01, 75, 800
n = Get number of frames
for i to n
    t = Get time from frame number: i
    f = Get value in frame: i, "Hertz"
    appendInfoLine: "p ", fixed$(t, 4), " ", fixed$(f, 4)
endfor
t1 = Get time from frame number: 1
selectObject: mono
fm = To Formant (burg): 0.01, 5, 5500, 0.025, 50
for i to n
    t = t1 + (i - 1) * 0.01
    f1 = Get value at time: 1, t, "hertz", "Linear"
    f2 = Get value at time: 2, t, "hertz", "Linear"
    appendInfoLine: "f ", fixed$(t, 4), " ", fixed$(f1, 1), " ", fixed$(f2, 1)
endfor
"""


def measure(tmp, wav):
    """Praat's pitch and formants every 10 ms: times, f0 (nan unvoiced), F1, F2 (nan when none)."""
    script = os.path.join(tmp, "measure.praat")
    with open(script, "w") as f:
        f.write(SCRIPT)
    out = subprocess.run(["praat", "--run", script, wav], check=True, stdout=subprocess.PIPE, text=True).stdout
    pitch, formants = {}, {}
    num = lambda s: float("nan") if s.startswith("--") else float(s)  # noqa: E731
    for line in out.splitlines():
        parts = line.split()
        if parts[0] == "p":
            pitch[parts[1]] = num(parts[2])
        elif parts[0] == "f":
            formants[parts[1]] = (num(parts[2]), num(parts[3]))
    keys = sorted(pitch, key=float)
    t = np.array([float(k) for k in keys])
    f0 = np.array([pitch[k] for k in keys])
    f1 = np.array([formants.get(k, (np.nan, np.nan))[0] for k in keys])
    f2 = np.array([formants.get(k, (np.nan, np.nan))[1] for k in keys])
    return t, f0, f1, f2


def settled(f0, step_s=0.01):
    """Voiced frames at least SETTLE_S after their note began: after the voicing onset, or after
    the nearest note changed (the demo's notes are sung legato)."""
    keep = np.zeros(len(f0), dtype=bool)
    run, note = 0, None
    for i, f in enumerate(f0):
        n = int(round(69.0 + 12.0 * np.log2(f / 440.0))) if np.isfinite(f) else None
        run = run + 1 if n is not None and n == note else (1 if n is not None else 0)
        note = n
        keep[i] = n is not None and run * step_s > SETTLE_S
    return keep


def steady(sung_f0, w=WINDOW_FRAMES, limit_cents=60.0):
    """Frames around which the sung pitch stays within limit_cents over ±w frames."""
    ok = np.zeros(len(sung_f0), dtype=bool)
    for i in range(w, len(sung_f0) - w):
        near = sung_f0[i - w:i + w + 1]
        if np.all(np.isfinite(near)):
            ok[i] = 1200.0 * np.log2(np.max(near) / np.min(near)) < limit_cents
    return ok


def scale_note(hz):
    """The MIDI note nearest to hz, or None."""
    return int(round(69.0 + 12.0 * np.log2(hz / 440.0))) if np.isfinite(hz) else None


def third_above(hz):
    """The C-major note two degrees above the note nearest to hz, in Hz (nan off the scale)."""
    note = scale_note(hz)
    pc, octave = note % 12, note // 12
    if pc not in C_MAJOR:  # between two scale notes: the corrector's choice is not ours to guess
        return np.nan
    d = C_MAJOR.index(pc) + 2
    up = C_MAJOR[d % 7] + 12 * (octave + d // 7)
    return 440.0 * 2.0 ** ((up - 69) / 12.0)


def within_window(lead_f0, voice_f0, w=WINDOW_FRAMES):
    """Frames whose neighbours within w frames share the lead's note and are voiced in the voice."""
    notes = [scale_note(h) for h in lead_f0]
    ok = np.zeros(len(lead_f0), dtype=bool)
    for i in range(w, len(lead_f0) - w):
        near = range(i - w, i + w + 1)
        ok[i] = notes[i] is not None and all(notes[j] == notes[i] and np.isfinite(voice_f0[j]) for j in near)
    return ok


def envelope_at_pitch(x, rate, t, f0_in, f0_out, out_wav):
    """A harmonic series at f0_out (per frame, nan: silent) with the levels of x's harmonics of f0_in
    interpolated in dB (40 ms Hann windows at the frame times t), written to out_wav."""
    length = int(0.04 * rate)
    w = np.hanning(length)
    n = np.arange(length)
    kmax = int(TOP_HZ / np.nanmin(f0_out[np.isfinite(f0_out)]))
    amps = np.zeros((len(t), kmax))
    for i, (ti, fi, fo) in enumerate(zip(t, f0_in, f0_out)):
        a = int(ti * rate) - length // 2
        if not (np.isfinite(fi) and np.isfinite(fo)) or a < 0 or a + length > len(x):
            continue
        seg = x[a:a + length] * w
        k_in = np.arange(1, int(TOP_HZ / fi) + 1)
        lev = 2.0 * np.abs(np.exp(-2j * np.pi * np.outer(k_in * fi, n) / rate) @ seg) / np.sum(w)
        k_out = np.arange(1, kmax + 1) * fo
        db = np.interp(k_out, k_in * fi, 20.0 * np.log10(np.maximum(lev, 1e-9)))
        amps[i] = np.where(k_out <= TOP_HZ, 10.0 ** (db / 20.0), 0.0)
    ts = np.arange(len(x)) / rate
    fo = np.interp(ts, t, np.nan_to_num(f0_out, nan=0.0))
    y = np.zeros(len(x))
    for k in range(kmax):
        phase = 2.0 * np.pi * np.cumsum((k + 1) * fo) / rate
        y += np.interp(ts, t, amps[:, k]) * np.cos(phase)
    sf.write(out_wav, (0.5 * y / max(np.max(np.abs(y)), 1e-9)).astype(np.float32), rate, subtype="FLOAT")


def amplitude(x, rate, f, centre, length):
    """Hann-weighted amplitude of the component at f Hz in a window around sample centre."""
    a = max(0, centre - length // 2)
    seg = x[a:a + length]
    if len(seg) < length:
        return np.nan
    w = np.hanning(length)
    n = np.arange(length)
    return 2.0 * abs(np.sum(w * seg * np.exp(-2j * np.pi * f * n / rate))) / np.sum(w)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    render = sys.argv[1]
    if shutil.which("praat") is None:
        print("praat not found: skipped")
        return 77
    keep_dir = sys.argv[sys.argv.index("--keep") + 1] if "--keep" in sys.argv else None
    failures = 0
    with tempfile.TemporaryDirectory(prefix="lumora-psola-check-") as tmp:
        out_dir = keep_dir or tmp
        os.makedirs(out_dir, exist_ok=True)
        wavs = {}
        for name, preset in PRESETS.items():
            wav = os.path.join(out_dir, "demo_%s.wav" % name)
            cmd = [render, DEMO, wav, "--engine", "--preset", preset, "--key", "C", "--scale", "major",
                   "--strength", "1"]
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
            print("$ lumora-render resources/demo/demo_vocal.wav %s --engine --preset %s --key C --scale major "
                  "--strength 1" % (os.path.basename(wav), os.path.relpath(preset, ROOT)))
            wavs[name] = wav
        m = {name: measure(tmp, wav) for name, wav in wavs.items()}
        m["input"] = measure(tmp, DEMO)

        # Pitch of the PSOLA voice alone against the third above the lead's note.
        t, lead_f0 = m["lead"][0], m["lead"][1]
        _, voice_f0, voice_f1, voice_f2 = m["alone"]
        n = min(len(lead_f0), len(voice_f0))
        target = np.array([third_above(h) if np.isfinite(h) else np.nan for h in lead_f0[:n]])
        sung_f0 = m["input"][1]
        n = min(n, len(sung_f0))
        target = target[:n]
        keep = (settled(lead_f0[:n]) & within_window(lead_f0[:n], voice_f0[:n]) & steady(sung_f0[:n])
                & np.isfinite(voice_f0[:n]) & np.isfinite(target))
        cents = 1200.0 * np.log2(voice_f0[:n][keep] / target[keep])
        within = float(np.mean(np.abs(cents) <= TOLERANCE_CENTS)) if len(cents) else 0.0
        ok = len(cents) > 100 and within == 1.0
        failures += not ok
        print("PSOLA third alone: %d frames, %.1f %% within ±%.0f cents of the target (median %+.2f, 1st/99th "
              "percentile %+.2f/%+.2f, worst %.1f): %s"
              % (len(cents), 100 * within, TOLERANCE_CENTS, np.median(cents), np.percentile(cents, 1),
                 np.percentile(cents, 99), np.max(np.abs(cents)), "ok" if ok else "FAIL"))

        # Formants of the voice alone against the input's envelope heard at the voice's pitch.
        x, rate = sf.read(DEMO, always_2d=True)
        _, in_f0, in_f1, in_f2 = m["input"]
        k = min(len(in_f0), n)
        heard = os.path.join(out_dir, "demo_input_envelope_at_third.wav")
        envelope_at_pitch(x.mean(axis=1), rate, t[:k], in_f0[:k], np.where(keep[:k], target[:k], np.nan), heard)
        _, _, ref_f1, ref_f2 = measure(tmp, heard)
        both = keep[:k] & np.isfinite(in_f0[:k])
        for label, a, b, c in (("F1", voice_f1[:k][both], ref_f1[:k][both], in_f1[:k][both]),
                               ("F2", voice_f2[:k][both], ref_f2[:k][both], in_f2[:k][both])):
            a, b, c = a[np.isfinite(a)], b[np.isfinite(b)], c[np.isfinite(c)]
            ma, mb, mc = float(np.median(a)), float(np.median(b)), float(np.median(c))
            ok = abs(ma / mb - 1.0) <= FORMANT_TOLERANCE
            failures += not ok
            print("PSOLA third alone: %s median %.0f Hz, the input's envelope at the voice's pitch %.0f Hz (%+.1f %%; "
                  "the input at its own pitch %.0f Hz): %s"
                  % (label, ma, mb, 100.0 * (ma / mb - 1.0), mc, "ok" if ok else "FAIL"))

        # The lead plus the third: both voices there (the mix's pitch is not a single line).
        x3, rate = sf.read(wavs["third"], always_2d=True)
        print("lead + PSOLA third: rendered, peak %.3f, RMS %.1f dBFS"
              % (np.max(np.abs(x3)), 20 * np.log10(np.sqrt(np.mean(x3 ** 2)) + 1e-12)))

        # Growl: the subharmonic at f0/2 against the first harmonic, f0 from the lead.
        xg, rate = sf.read(wavs["growl"], always_2d=True)
        xg = xg.mean(axis=1)
        length = int(0.06 * rate)
        rel = []
        for i in np.nonzero(settled(lead_f0))[0]:
            f0 = lead_f0[i]
            c = int(t[i] * rate)
            h1 = amplitude(xg, rate, f0, c, length)
            sub = amplitude(xg, rate, f0 / 2.0, c, length)
            if np.isfinite(h1) and h1 > 0:
                rel.append(20.0 * np.log10(max(sub, 1e-12) / h1))
        rel = np.array(rel)
        ok = len(rel) > 100 and np.median(rel) >= SUBHARMONIC_FLOOR_DB
        failures += not ok
        print("growl: subharmonic at f0/2 re the first harmonic over %d voiced frames: median %+.1f dB "
              "(10th/90th percentile %+.1f/%+.1f): %s"
              % (len(rel), np.median(rel), np.percentile(rel, 10), np.percentile(rel, 90), "ok" if ok else "FAIL"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
