#!/usr/bin/python3
"""Renders the five starter presets over the demo vocal with lumora-render and says in figures how
each one sounds, against what its description promises.

  Hard Tune     Praat's pitch of the output against the nearest C-major note, how fast each note
                lands, and how much of the sung vibrato is left.
  Natural Tune  the same figures: closer to the notes than the input, slower, most vibrato kept.
  Big Chorus    the voices heard in each note (distinct fundamentals in the output spectrum, echo
                and reverb off) and the stereo width (correlation of left and right).
  Super Vocoder how much of the sound lies on the harmonic comb of the corrected note, and whether
                it keeps the singer's vowel (Praat's F1 and F2 against the input's).
  Clean         the pitch left as sung, the level change of the mastering chain, and the noise
                reduction: pink noise at -50 dBFS (fixed seed) added to the demo padded with 1 s
                pauses, rendered with Clean and with its noise reduction off (the same preset with
                "nrThreshold" -200): how far the noise falls in the pauses, how the notes and
                Praat's pitch compare with the noise-free render, and whether a floor learned from
                1 s of digital silence or of room noise (-60 dBFS) lowers the notes.

    scripts/measure_starters.py build/tools/lumora-render/lumora-render [--check] [--keep DIR]

--check turns the figures into pass/fail lines and exits 1 on a failure. Exits 77 (skipped) when
Praat is not installed.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEMO = os.path.join(ROOT, "resources", "demo", "demo_vocal.wav")
SKIP = 77

# The demo as scripts/make_demo_vocal.py sings it: eight notes of 0.42 s from 0.05 s on, each after
# the first entered by a 60 ms glide, with a 0.12 s breath after the third and the sixth.
NOTES = [60, 62, 64, 65, 67, 64, 62, 60]
FIRST_S, NOTE_S, GAP_S, GLIDE_S = 0.05, 0.42, 0.12, 0.06
C_MAJOR = (0, 2, 4, 5, 7, 9, 11)

PRAAT_PITCH = """form Pitch
    sentence In x.wav
endform
Read from file: in$
To Pitch (ac): 0.005, 75, 15, "yes", 0.03, 0.45, 0.01, 0.35, 0.14, 600
n = Get number of frames
out$ = ""
for i to n
    t = Get time from frame number: i
    f = Get value in frame: i, "Hertz"
    if f = undefined
        f = 0
    endif
    out$ = out$ + fixed$ (t, 4) + " " + fixed$ (f, 3) + newline$
endfor
writeInfo: out$
"""

PRAAT_FORMANTS = """form Formants
    sentence In x.wav
endform
Read from file: in$
To Formant (burg): 0.01, 5, 5000, 0.025, 50
n = Get number of frames
out$ = ""
for i to n
    t = Get time from frame number: i
    f1 = Get value at time: 1, t, "hertz", "Linear"
    f2 = Get value at time: 2, t, "hertz", "Linear"
    if f1 = undefined or f2 = undefined
        f1 = 0
        f2 = 0
    endif
    out$ = out$ + fixed$ (t, 4) + " " + fixed$ (f1, 1) + " " + fixed$ (f2, 1) + newline$
endfor
writeInfo: out$
"""


def note_spans():
    """(onset, end, MIDI note) of every sung note; the onset is where its glide starts."""
    spans, t = [], FIRST_S
    for i, m in enumerate(NOTES):
        spans.append((t, t + NOTE_S, m))
        t += NOTE_S
        if i % 3 == 2 and i + 1 < len(NOTES):
            t += GAP_S
    return spans


def hz_to_midi(f):
    return 69.0 + 12.0 * np.log2(np.asarray(f, dtype=float) / 440.0)


def midi_to_hz(m):
    return 440.0 * 2.0 ** ((np.asarray(m, dtype=float) - 69.0) / 12.0)


def cents_off_scale(midi):
    """Signed cents from the nearest C-major note."""
    midi = np.asarray(midi, dtype=float)
    notes = np.array([o * 12 + pc for o in range(2, 9) for pc in C_MAJOR], dtype=float)
    nearest = notes[np.argmin(np.abs(midi[:, None] - notes[None, :]), axis=1)]
    return 100.0 * (midi - nearest)


class Work:
    def __init__(self, tool, folder):
        self.tool, self.folder = tool, folder
        self.scripts = {}
        for name, text in (("pitch", PRAAT_PITCH), ("formants", PRAAT_FORMANTS)):
            self.scripts[name] = os.path.join(folder, name + ".praat")
            with open(self.scripts[name], "w") as f:
                f.write(text)
        self.commands = []

    def render(self, preset, name=None, extra=(), source=DEMO):
        out = os.path.join(self.folder, (name or preset) + ".wav")
        cmd = [self.tool, source, out, "--preset", preset] + list(extra)
        shown = [os.path.basename(a) if os.path.dirname(a) == self.folder else a for a in cmd[3:]]
        self.commands.append(" ".join([os.path.relpath(self.tool, ROOT), os.path.relpath(source, ROOT)
                                       if source == DEMO else os.path.basename(source),
                                       os.path.basename(out)] + shown))
        subprocess.run(cmd, check=True, capture_output=True, text=True)
        y, fs = sf.read(out, dtype="float64", always_2d=True)
        return y, fs

    def praat(self, script, x, fs, name):
        """Rows of numbers that a Praat script prints for the mid signal."""
        mono = os.path.join(self.folder, name + "_mid.wav")
        sf.write(mono, x.mean(axis=1) if x.ndim > 1 else x, fs, subtype="FLOAT")
        text = subprocess.run(["praat", "--run", self.scripts[script], mono], check=True, capture_output=True,
                              text=True).stdout
        return np.array([[float(v) for v in line.split()] for line in text.splitlines() if line.strip()])

    def pitch(self, x, fs, name):
        """Praat's pitch track: times and Hz, 0 where unvoiced."""
        rows = self.praat("pitch", x, fs, name)
        return rows[:, 0], rows[:, 1]

    def formants(self, x, fs, name):
        """Median F1 and F2 (Hz, Praat) in the steady part of every note."""
        rows = self.praat("formants", x, fs, name)
        out = []
        for a, b, _ in note_spans():
            sel = (rows[:, 0] >= a + GLIDE_S + 0.06) & (rows[:, 0] <= b - 0.04) & (rows[:, 1] > 0)
            out.append(np.median(rows[sel, 1:3], axis=0))
        return np.array(out)


# ---- pitch figures (Hard Tune, Natural Tune, Clean) ---------------------------------------------

def tuning_figures(t, f0):
    """Cents off the nearest C-major note over the voiced frames of the notes; per note the time
    to land within 5 cents of it and the vibrato left; per legato note change how fast the pitch
    moves."""
    spans = note_spans()
    in_notes = np.zeros(len(t), dtype=bool)
    for a, b, _ in spans:
        in_notes |= (t >= a) & (t <= b)
    voiced = in_notes & (f0 > 0)
    off = np.abs(cents_off_scale(hz_to_midi(f0[voiced])))
    land, vibrato, offset, move, slope = [], [], [], [], []
    for i, (a, b, m) in enumerate(spans):
        sel = (t >= a) & (t <= b) & (f0 > 0)
        dev = 100.0 * (hz_to_midi(f0[sel]) - m)
        close = np.nonzero(np.abs(dev) <= 5.0)[0]
        land.append(t[sel][close[0]] - a if len(close) else np.inf)
        # Past the glide and the first 0.1 s of the note, the deviation's median is how far off the
        # note is held and its spread is the vibrato.
        steady = (t[sel] >= a + GLIDE_S + 0.1) & (t[sel] <= b - 0.04)
        enough = np.count_nonzero(steady) > 10
        vibrato.append(float(np.std(dev[steady])) if enough else np.nan)
        offset.append(float(abs(np.median(dev[steady]))) if enough else np.nan)
        if i % 3 == 0:
            continue  # sung after a breath or first: no glide from the previous note
        # A legato change: the steepest pitch movement, and the time from the last frame nearer
        # the previous note to the first within 5 cents of the new one.
        window = (t >= a - 0.03) & (t <= a + 0.3)
        tw, fw = t[window], f0[window]
        both = (fw[1:] > 0) & (fw[:-1] > 0)
        steps = np.abs(np.diff(1200.0 * np.log2(np.maximum(fw, 1e-9)))) / np.diff(tw) / 100.0
        slope.append(float(np.max(steps[both])) if np.any(both) else 0.0)
        prev = spans[i - 1][2]
        cents_new = 100.0 * (hz_to_midi(np.maximum(fw, 1e-9)) - m)
        cents_prev = 100.0 * (hz_to_midi(np.maximum(fw, 1e-9)) - prev)
        on_new = np.nonzero((fw > 0) & (np.abs(cents_new) <= 5.0))[0]
        if len(on_new):
            before = np.nonzero((fw[:on_new[0]] > 0) & (np.abs(cents_prev[:on_new[0]]) < np.abs(cents_new[:on_new[0]])))[0]
            move.append(tw[on_new[0]] - tw[before[-1]] if len(before) else 0.0)
        else:
            move.append(np.inf)
    landed = [x for x in land if np.isfinite(x)]
    return {
        "frames": int(np.count_nonzero(voiced)),
        "mean_off": float(np.mean(off)) if len(off) else np.nan,
        "within5": float(np.mean(off <= 5.0)) if len(off) else 0.0,
        "within10": float(np.mean(off <= 10.0)) if len(off) else 0.0,
        "landed": len(landed),
        "land_median": float(np.median(landed)) if landed else np.inf,
        "land_max": float(max(land)),
        "vibrato": float(np.nanmedian(vibrato)),
        "offset": float(np.nanmean(offset)),
        "move_median": float(np.median(move)),
        "slope": float(np.median(slope)),
    }


def describe_tuning(label, fig, timing=True):
    text = ("%-7s %.1f cents off the nearest note on average, %.0f%% of voiced frames within 5 cents, %.0f%% within 10;"
            " notes held %.1f cents off (mean of the notes' medians), vibrato %.1f cents (std in a note);"
            " note changes at up to %.0f semitones/s"
            % (label, fig["mean_off"], 100 * fig["within5"], 100 * fig["within10"], fig["offset"], fig["vibrato"],
               fig["slope"]))
    if not timing:
        return text
    if fig["landed"]:
        text += ("; %d of %d notes land within 5 cents, median %.0f ms after the note starts (slowest %s)"
                 % (fig["landed"], len(NOTES), 1000 * fig["land_median"],
                    "never" if not np.isfinite(fig["land_max"]) else "%.0f ms" % (1000 * fig["land_max"])))
        if np.isfinite(fig["move_median"]):
            text += ", %.0f ms from leaving the previous note (median)" % (1000 * fig["move_median"])
    else:
        text += "; no note lands within 5 cents"
    return text


def pitch_change(t_in, f_in, t_out, f_out):
    """Median |cents| between output and input pitch over frames voiced in both."""
    f_out = np.interp(t_in, t_out, f_out)
    both = (f_in > 0) & (f_out > 0)
    return float(np.median(np.abs(1200.0 * np.log2(f_out[both] / f_in[both])))), int(np.count_nonzero(both))


# ---- spectra per note (Big Chorus, Super Vocoder) -----------------------------------------------

def note_spectrum(x, fs, a, b, nfft=1 << 16):
    """Magnitude spectrum (dB) of the steady part of a note, Hann window, and its frequencies."""
    i, j = int((a + GLIDE_S + 0.06) * fs), int((b - 0.02) * fs)
    seg = x[i:j] * np.hanning(j - i)
    mag = np.abs(np.fft.rfft(seg, nfft))
    return np.fft.rfftfreq(nfft, 1.0 / fs), 20.0 * np.log10(mag + 1e-12)


def count_voices(freqs, db, target, floor_db=-20.0):
    """Distinct fundamentals in a note: spectral peaks from 0.45 to 1.9 times the lead's (its own
    second harmonic lies above), no more than floor_db under the lead's, peaks closer than 80
    cents taken as one voice (a vibrato spreads a peak). The lead is the strongest peak within 80
    cents of the note. A chord's fifth sits on the third harmonic of its octave below, which a
    spectrum cannot tell apart: that peak counts as one voice."""
    f_note = float(midi_to_hz(target))
    sel = np.nonzero((freqs > 0.4 * f_note) & (freqs < 2.0 * f_note))[0]
    peaks = [k for k in sel if db[k] > db[k - 1] and db[k] >= db[k + 1]]
    near_lead = [k for k in peaks if abs(1200 * np.log2(freqs[k] / f_note)) < 80]
    if not near_lead:
        return []
    lead = max(near_lead, key=lambda k: db[k])
    voices = []
    for k in sorted(peaks, key=lambda k: freqs[k]):
        if db[k] < db[lead] + floor_db or not 0.45 * freqs[lead] <= freqs[k] <= 1.9 * freqs[lead]:
            continue
        if voices and 1200 * np.log2(freqs[k] / voices[-1][0]) < 80:
            if db[k] > voices[-1][1]:
                voices[-1] = (freqs[k], db[k])
            continue
        voices.append((freqs[k], db[k]))
    return voices


def note_name(f):
    m = int(round(float(hz_to_midi(f))))
    return "CDEFGAB"[C_MAJOR.index(m % 12)] + str(m // 12 - 1) if m % 12 in C_MAJOR else "%.0fHz" % f


def comb_share(freqs, db, f0, lo=100.0, hi=5000.0, tol_cents=15.0):
    """Share of the power between lo and hi that lies within tol_cents of a harmonic of f0."""
    p = 10.0 ** (db / 10.0)
    band = (freqs >= lo) & (freqs <= hi)
    h = np.maximum(np.round(freqs / f0), 1)
    on = band & (np.abs(1200 * np.log2(np.maximum(freqs, 1e-9) / (h * f0))) <= tol_cents)
    return float(np.sum(p[on]) / np.sum(p[band]))


def rms_db(x):
    return 10.0 * np.log10(np.mean(np.square(x)) + 1e-24)


def peak_db(x):
    return 20.0 * np.log10(np.max(np.abs(x)) + 1e-24)


# ---- noise reduction (Clean) --------------------------------------------------------------------

PAUSE_S = 1.0            # pauses around the demo, so that there is noise with nothing sung over it
PINK_DBFS, PINK_SEED = -50.0, 2311
ROOM_DBFS, ROOM_SEED = -60.0, 977
NR_OFF_THRESHOLD = -200  # the lowest "nrThreshold" a preset may hold: every bin counts as loud


def pink_noise(n, dbfs, seed):
    """Pink noise (power falling 3 dB per octave) of n samples at an RMS of dbfs, from a fixed seed."""
    rng = np.random.default_rng(seed)
    spectrum = np.fft.rfft(rng.standard_normal(n))
    k = np.arange(len(spectrum), dtype=float)
    k[0] = np.inf
    x = np.fft.irfft(spectrum / np.sqrt(k), n)
    return x * 10.0 ** (dbfs / 20.0) / np.sqrt(np.mean(np.square(x)))


def nr_off_preset(folder):
    """Clean with its noise reduction out of the way."""
    with open(os.path.join(ROOT, "resources", "presets", "clean.json")) as f:
        doc = json.load(f)
    doc["nrThreshold"] = NR_OFF_THRESHOLD
    path = os.path.join(folder, "clean_nr_off.json")
    with open(path, "w") as f:
        json.dump(doc, f)
    return path


def note_levels(y, fs, offset):
    """RMS (dB) of the mid signal over the steady part of every note, the notes offset by seconds."""
    mid = y.mean(axis=1) if y.ndim > 1 else y
    return np.array([rms_db(mid[int((a + offset + GLIDE_S + 0.06) * fs):int((b + offset - 0.04) * fs)])
                     for a, b, _ in note_spans()])


def span_db(y, fs, a, b):
    mid = y.mean(axis=1) if y.ndim > 1 else y
    return rms_db(mid[int(a * fs):int(b * fs)])


def measure_noise_reduction(work, check, x, fs):
    """Figures of Clean's noise reduction; see the module's description."""
    pad = np.zeros(int(PAUSE_S * fs))
    quiet = np.concatenate([pad, x, pad])
    n = len(quiet)
    inputs = {
        "silence": quiet,
        "room": quiet + pink_noise(n, ROOM_DBFS, ROOM_SEED),
        "pink": quiet + pink_noise(n, PINK_DBFS, PINK_SEED),
    }
    off = nr_off_preset(work.folder)
    on_out, off_out = {}, {}
    for name, signal in inputs.items():
        path = os.path.join(work.folder, "in_" + name + ".wav")
        sf.write(path, signal, fs, subtype="FLOAT")
        on_out[name], fs_y = work.render("clean", "clean_" + name, source=path)
        off_out[name], _ = work.render(off, "clean_nr_off_" + name, source=path)

    # A floor learned before the first note: the notes against the same render without reduction.
    start = {name: note_levels(on_out[name], fs_y, PAUSE_S) - note_levels(off_out[name], fs_y, PAUSE_S)
             for name in ("silence", "room")}
    for name, label in (("silence", "1 s of digital silence"), ("room", "1 s of room noise at %.0f dBFS" % ROOM_DBFS)):
        print("  after %s, each note against the render without noise reduction (dB): %s"
              % (label, " ".join("%+.2f" % d for d in start[name])))
        check(np.max(np.abs(start[name])) <= 1.0,
              "Clean: a floor learned from %s leaves the notes within 1 dB (%+.2f dB at most)"
              % (label, start[name][np.argmax(np.abs(start[name]))]))

    # Pink noise: the pauses, the notes and the pitch.
    end_s = PAUSE_S + len(x) / fs
    lead = (PAUSE_S * 0.6, PAUSE_S - 0.05)
    tail = (end_s + 0.3, end_s + PAUSE_S - 0.05)
    on, nr_off, clean = on_out["pink"], off_out["pink"], on_out["silence"]
    fall_tail = span_db(nr_off, fs_y, *tail) - span_db(on, fs_y, *tail)
    fall_lead = span_db(nr_off, fs_y, *lead) - span_db(on, fs_y, *lead)
    notes = note_levels(on, fs_y, PAUSE_S) - note_levels(clean, fs_y, PAUSE_S)
    t0, f0 = work.pitch(clean, fs_y, "clean_silence")
    t1, f1 = work.pitch(on, fs_y, "clean_pink")
    moved, frames = pitch_change(t0, f0, t1, f1)
    print("  pink noise at %.0f dBFS (seed %d) in the pauses: %.1f dB lower than without noise reduction after the"
          " last note (%.1f to %.1f s), %.1f dB in the lead-in (%.1f to %.1f s); output %.1f dBFS there"
          % (PINK_DBFS, PINK_SEED, fall_tail, tail[0], tail[1], fall_lead, lead[0], lead[1],
             span_db(on, fs_y, *tail)))
    print("  notes with the noise against the noise-free render (dB): %s" % " ".join("%+.2f" % d for d in notes))
    print("  Praat's pitch with the noise against the noise-free render: median change %.2f cents over %d frames"
          % (moved, frames))
    check(fall_tail >= 10.0, "Clean: pink noise falls by %.1f dB in the pauses (>= 10)" % fall_tail)
    check(np.max(np.abs(notes)) <= 1.0,
          "Clean: notes within 1 dB of the noise-free render (%+.2f dB at most)" % notes[np.argmax(np.abs(notes))])
    check(moved < 1.0, "Clean: pitch moves %.2f cents in median with the noise (< 1)" % moved)


# ---- the five presets ---------------------------------------------------------------------------

def measure(work):
    checks = []

    def check(ok, text):
        checks.append((bool(ok), text))

    x, fs = sf.read(DEMO, dtype="float64")
    t_in, f_in = work.pitch(x, fs, "demo")
    sung = tuning_figures(t_in, f_in)
    spans = note_spans()

    print("Hard Tune: \"Hard, fast pitch correction for a robotic lead.\"")
    y, fs_y = work.render("hard_tune")
    t, f = work.pitch(y, fs_y, "hard_tune")
    hard = tuning_figures(t, f)
    print("  " + describe_tuning("input", sung, timing=False))
    print("  " + describe_tuning("output", hard))
    check(hard["within10"] >= 0.90, "Hard Tune: %.0f%% of voiced frames within 10 cents (>= 90%%)" % (100 * hard["within10"]))
    check(hard["landed"] == len(NOTES) and hard["land_max"] <= 0.15,
          "Hard Tune: every note within 5 cents at most 150 ms after it starts (slowest %.0f ms)" % (1000 * hard["land_max"]))
    check(hard["move_median"] <= 0.05 and hard["slope"] > 2 * sung["slope"],
          "Hard Tune: jumps between notes (%.0f ms from note to note, up to %.0f semitones/s, the singer's glides %.0f)"
          % (1000 * hard["move_median"], hard["slope"], sung["slope"]))
    check(hard["vibrato"] <= 0.25 * sung["vibrato"],
          "Hard Tune: vibrato flattened to %.1f cents from %.1f (<= a quarter)" % (hard["vibrato"], sung["vibrato"]))

    print("Natural Tune: \"Gentle correction that keeps the voice human.\"")
    y, fs_y = work.render("natural_tune")
    t, f = work.pitch(y, fs_y, "natural_tune")
    natural = tuning_figures(t, f)
    kept = natural["vibrato"] / sung["vibrato"]
    print("  " + describe_tuning("input", sung, timing=False))
    print("  " + describe_tuning("output", natural, timing=False))
    print("  %.0f%% of the vibrato kept" % (100 * kept))
    check(natural["offset"] <= 0.8 * sung["offset"] and natural["mean_off"] < sung["mean_off"],
          "Natural Tune: closer to the notes than the input (held %.1f cents off against %.1f)"
          % (natural["offset"], sung["offset"]))
    check(natural["mean_off"] >= 2 * hard["mean_off"] and natural["slope"] < 0.5 * hard["slope"],
          "Natural Tune: partial and slow (%.1f cents left on average, note changes at up to %.0f semitones/s)"
          % (natural["mean_off"], natural["slope"]))
    check(kept >= 0.5, "Natural Tune: most of the vibrato kept (%.0f%%, >= 50%%)" % (100 * kept))

    print("Big Chorus: \"Stacked voices for wide, full hooks.\"")
    y, fs_y = work.render("big_chorus")
    # Voices are counted without the echo and the reverb, whose tails of the previous note would
    # count as voices of their own.
    dry, _ = work.render("big_chorus", "big_chorus_dry", ["--bypass", "echo,reverb"])
    counts, described = [], []
    for a, b, m in spans:
        fr, db_out = note_spectrum(dry.mean(axis=1), fs_y, a, b)
        voices = count_voices(fr, db_out, m)
        counts.append(len(voices))
        described.append(" ".join(note_name(v[0]) for v in voices))
    corr = float(np.corrcoef(y[:, 0], y[:, 1])[0, 1])
    side = rms_db(y[:, 0] - y[:, 1]) - rms_db(y[:, 0] + y[:, 1])
    usual = max(set(counts), key=counts.count)
    print("  voices heard per note (fundamentals within 20 dB of the lead's, echo and reverb off): "
          + "; ".join(described))
    print("  %d voices in %d of %d notes (fewest %d); left/right correlation %.2f (input 1), side %.1f dB under mid"
          % (usual, counts.count(usual), len(counts), min(counts), corr, -side))
    check(min(counts) >= 3, "Big Chorus: at least 3 voices in every note (fewest %d)" % min(counts))
    check(corr < 0.9, "Big Chorus: wide (left/right correlation %.2f < 0.9)" % corr)

    print("Super Vocoder: \"Classic synth-voice vocoder.\"")
    y, fs_y = work.render("super_vocoder")
    share_in, share_out = [], []
    for a, b, m in spans:
        fr, db_in = note_spectrum(x, fs, a, b)
        fr, db_out = note_spectrum(y.mean(axis=1), fs_y, a, b)
        # Its voices are the note, a fifth above and an octave below: all on the comb of the octave below.
        comb = float(midi_to_hz(m - 12))
        share_in.append(comb_share(fr, db_in, comb))
        share_out.append(comb_share(fr, db_out, comb))
    form_in, form_out = work.formants(x, fs, "demo"), work.formants(y, fs_y, "super_vocoder")
    form_diff = np.abs(form_out / form_in - 1.0)
    print("  power on the harmonic comb of the corrected note (within 15 cents): input %.0f%%, output %.0f%% (median per note)"
          % (100 * np.median(share_in), 100 * np.median(share_out)))
    print("  vowel kept: F1/F2 (Praat, median of the notes) input %.0f/%.0f Hz, output %.0f/%.0f Hz, at most %.0f%% apart in a note"
          % (*np.median(form_in, axis=0), *np.median(form_out, axis=0), 100 * np.max(form_diff)))
    check(np.median(share_out) >= 0.7 and np.median(share_out) >= np.median(share_in) + 0.3,
          "Super Vocoder: a synth voice locked on the corrected note (%.0f%% of the power on its comb, input %.0f%%)"
          % (100 * np.median(share_out), 100 * np.median(share_in)))
    check(np.median(form_diff) <= 0.1 and np.max(form_diff) <= 0.2,
          "Super Vocoder: keeps the singer's vowel (F1 and F2 %.0f%% off the input's in the median note, at most %.0f%%)"
          % (100 * np.median(form_diff), 100 * np.max(form_diff)))

    print("Clean: \"Noise reduction with no pitch correction.\"")
    y, fs_y = work.render("clean")
    t, f = work.pitch(y, fs_y, "clean")
    clean = tuning_figures(t, f)
    change, frames = pitch_change(t_in, f_in, t, f)
    print("  " + describe_tuning("output", clean, timing=False))
    print("  pitch against the input's: median change %.1f cents over %d frames" % (change, frames))
    print("  level: RMS %+.1f dB, peak %+.1f dB (input RMS %.1f dBFS, peak %.1f dBFS)"
          % (rms_db(y.mean(axis=1)) - rms_db(x), peak_db(y) - peak_db(x), rms_db(x), peak_db(x)))
    check(change < 5.0, "Clean: pitch as sung (median change %.1f cents < 5)" % change)
    check(abs(clean["mean_off"] - sung["mean_off"]) < 3.0 and clean["vibrato"] >= 0.9 * sung["vibrato"],
          "Clean: no correction (%.1f cents off, the input %.1f; vibrato %.1f cents)"
          % (clean["mean_off"], sung["mean_off"], clean["vibrato"]))
    measure_noise_reduction(work, check, x, fs)
    return checks


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("render", help="path of lumora-render")
    ap.add_argument("--check", action="store_true", help="pass/fail lines; exit 1 on a failure")
    ap.add_argument("--keep", help="keep the renders in this folder")
    args = ap.parse_args()
    if shutil.which("praat") is None:
        print("praat is not installed: skipped")
        return SKIP
    tool = os.path.abspath(args.render)
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        work = Work(tool, os.path.abspath(args.keep))
        checks = measure(work)
    else:
        with tempfile.TemporaryDirectory(prefix="lumora-starters-") as folder:
            work = Work(tool, folder)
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
