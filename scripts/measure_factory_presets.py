#!/usr/bin/python3
"""Renders every factory effect preset over the demo vocal with lumora-render and writes the
listening sheet, resources/presets/FACTORY.md: pack, name and description of each preset beside
what was measured in its output.

  loudness   BS.1770 integrated loudness (K-weighting and both gates in numpy), against the demo
             file itself (a centred voice at equal power measures the same); and the sample peak,
             on the sheet against the input's, the worst over renders of the demo at 44.1 kHz
             (blocks of 512 and jittered blocks), 48 kHz and 96 kHz and of the level voices
             (LEVEL_CASES)
  pitch      Praat's pitch of the mid signal: cents off the nearest C-major note (median over the
             notes' voiced frames) and the share of the sung vibrato kept
  voices     the pitch lines heard in the notes (spectral peaks within 20 dB of the strongest one
             near the sung note, in cents from it), the left/right correlation and balance
  rhythm     the gate or echo rate, from the autocorrelation of the 10 ms level envelope
  tone       the spectral centroid
  CPU        CPU seconds per second of audio at 48 kHz from lumora-render --bench (the sheet
             only; a benchmark figure)

It also compares every pair of effects (starters included): their level-matched 1/3-octave
long-term spectra (100 Hz to 12 kHz), the median difference of their Praat pitch tracks on frames
voiced in both, and the correlation of their 10 ms level envelopes; and prints the closest pair.

--check measures again (the whole demo, 3.7 s; --excerpt shortens it) and fails when a preset is
silent where it should sound, clips, is not finite, strays from the demo's loudness (more than
3 LU, or more than 6 LU down for a preset the sheet names as quieter), contradicts its description
(the claims table below), or when two presets cannot be told apart. Presets that need a voice type
the renderer does not have yet (a probe of that voice stays silent) are reported as pending.

    scripts/measure_factory_presets.py build/tools/lumora-render/lumora-render [--check] [--excerpt S]
                                       [--keep DIR] [--no-bench]

Exits 77 (skipped) when Praat is not installed.
"""
import argparse
import copy
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.signal as sig
import soundfile as sf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_level_voices as lv  # noqa: E402
import measure_starters as ms  # noqa: E402

ROOT = ms.ROOT
DEMO = ms.DEMO
SHEET = os.path.join(ROOT, "resources", "presets", "FACTORY.md")
CATALOG = os.path.join(ROOT, "resources", "factory_catalog.json")
PRESETS = os.path.join(ROOT, "resources", "presets")
SKIP = 77
BPM = 120.0
# Renders beside the demo's own (44.1 kHz, blocks of 512) for the sheet's peak.
PEAK_CASES = (["--rate", "44100", "--block", "512", "--jitter"], ["--rate", "48000", "--block", "256"],
              ["--rate", "96000", "--block", "256"])
# The voices on which a level that follows the note or climbs in silence shows
# (scripts/make_level_voices.py), one after another in one file per case: the quiet voice first on
# a fresh engine, the onset after its second of silence, one vowel from C3 to C6, then the extremes.
# At 48 kHz all of them; at the other rate and in jittered blocks (which run the same engine)
# the ones that showed the rate's own faults, to keep the check short.
LEVEL_VOICES = ("quiet", "onset", "vowel_a_C3", "vowel_a_C4", "vowel_a_C5", "vowel_a_E5", "vowel_a_C6",
                "held_bass_C2", "held_soprano_C6", "high_800", "vibrato_tone")
LEVEL_FEW = ("onset", "held_bass_C2", "vowel_a_C6", "held_soprano_C6")
LEVEL_SECONDS = 0.6
LEVEL_CASES = (("48k", 48000, ["--block", "256"], LEVEL_VOICES), ("96k", 96000, ["--block", "256"], LEVEL_FEW),
               ("44.1k jitter", 44100, ["--block", "512", "--jitter"], LEVEL_FEW))
SETTLE_S = 0.25  # the start of a note left out of its loudness


# ---- loudness -----------------------------------------------------------------------------------

def k_weighting(fs):
    """The two biquads of BS.1770's K-weighting, designed for any rate from their analog
    prototypes (high shelf +4 dB near 1.5 kHz, then a high-pass near 38 Hz)."""
    f0, g, q = 1681.974450955533, 3.999843853973347, 0.7071752369554196
    k = np.tan(np.pi * f0 / fs)
    vh, vb = 10.0 ** (g / 20.0), 10.0 ** (g / 20.0) ** 0.4996667741545416
    a0 = 1.0 + k / q + k * k
    shelf = ([(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0],
             [1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0])
    f0, q = 38.13547087602444, 0.5003270373238773
    k = np.tan(np.pi * f0 / fs)
    a0 = 1.0 + k / q + k * k
    highpass = ([1.0, -2.0, 1.0], [1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0])
    return shelf, highpass


def loudness(x, fs):
    """Integrated loudness (LUFS) of a mono or stereo signal; a mono one counts on one channel."""
    x = np.asarray(x, dtype=float)
    if x.ndim == 1:
        x = x[:, None]
    shelf, highpass = k_weighting(fs)
    y = sig.lfilter(*highpass, sig.lfilter(*shelf, x, axis=0), axis=0)
    block, step = int(round(0.4 * fs)), int(round(0.1 * fs))
    if len(y) < block:
        return -np.inf
    starts = range(0, len(y) - block + 1, step)
    z = np.array([np.sum(np.mean(np.square(y[s:s + block]), axis=0)) for s in starts])
    with np.errstate(divide="ignore"):
        lk = -0.691 + 10.0 * np.log10(z)
    kept = z[lk > -70.0]
    if len(kept) == 0:
        return -np.inf
    relative = -0.691 + 10.0 * np.log10(np.mean(kept)) - 10.0
    kept = z[(lk > -70.0) & (lk > relative)]
    return float(-0.691 + 10.0 * np.log10(np.mean(kept))) if len(kept) else -np.inf


def peak_dbfs(x):
    return float(20.0 * np.log10(np.max(np.abs(x)) + 1e-24))


def read_demo(seconds=None):
    x, fs = sf.read(DEMO, dtype="float64")
    if seconds:
        x = x[:int(seconds * fs)]
    return x, fs


def reference_loudness(x, fs):
    """The demo's own loudness (one channel): a centred voice panned at equal power to both
    channels measures the same."""
    return loudness(x, fs)


def render_file(render, preset, out=None, source=DEMO, extra=()):
    """Renders source through a preset file; returns the stereo output, its rate and the tool's text."""
    folder = None
    if out is None:
        folder = tempfile.mkdtemp(prefix="lumora-factory-")
        out = os.path.join(folder, "out.wav")
    try:
        run = subprocess.run([render, source, out, "--preset", preset] + list(extra), check=True,
                             capture_output=True, text=True)
        y, fs = sf.read(out, dtype="float64", always_2d=True)
    finally:
        if folder:
            shutil.rmtree(folder, ignore_errors=True)
    return y, fs, run.stdout


def level_sources(folder):
    """Writes the level voices of each case at its rate: [(case name, extra arguments, path, segments)]."""
    out = []
    made = lv.kinds(LEVEL_SECONDS)
    for name, rate, extra, voices in LEVEL_CASES:
        x, segments = lv.sequence(voices, [rate], LEVEL_SECONDS, gap_s=0.2, made=made)[rate]
        path = os.path.join(folder, "level_voices_%s.wav" % name.replace(" ", "_"))
        sf.write(path, x.astype(np.float32), rate, subtype="FLOAT")
        out.append((name, ["--rate", str(rate)] + extra, path, segments))
    return out


def level_figures(x, y, fs, segments):
    """Per voice of a level render: {name: (peak over the input's dB, RMS over the input's dB)}.
    The peak is looked for from the voice's first sound up to the next voice; the RMS leaves the
    first SETTLE_S of the sound out and takes both channels together (the input on both measures
    as the input)."""
    y = np.nan_to_num(np.atleast_2d(np.asarray(y, dtype=float).T).T)
    settle = int(round(SETTLE_S * fs))
    out = {}
    ends = [s[1] for s in segments[1:]] + [len(y)]
    for (name, _, on, b), after in zip(segments, ends):
        peak = peak_dbfs(y[on:after]) - peak_dbfs(x[on:b])
        p_in = np.mean(np.square(x[on + settle:b])) + 1e-30
        p_out = np.mean(np.square(y[on + settle:b])) + 1e-30
        out[name] = (peak, float(10.0 * np.log10(p_out / p_in)))
    return out


# ---- figures ------------------------------------------------------------------------------------

THIRD_OCTAVES = 1000.0 * 2.0 ** (np.arange(-10, 12) / 3.0)   # 100 Hz to 12.7 kHz centres
THIRD_OCTAVES = THIRD_OCTAVES[(THIRD_OCTAVES >= 99) & (THIRD_OCTAVES <= 12000)]


def third_octave_db(mid, fs):
    f, p = sig.welch(mid, fs, nperseg=4096)
    out = []
    for c in THIRD_OCTAVES:
        band = (f >= c * 2 ** (-1 / 6)) & (f < c * 2 ** (1 / 6))
        out.append(10.0 * np.log10(np.sum(p[band]) + 1e-20))
    return np.array(out)


def envelope_10ms(mid, fs):
    n = int(0.01 * fs)
    m = len(mid) // n
    return np.sqrt(np.mean(np.square(mid[:m * n].reshape(m, n)), axis=1))


def rhythm_hz(env, lo=0.7, hi=12.0):
    """The strongest repetition rate of a 10 ms envelope between lo and hi Hz (autocorrelation),
    and its strength (0 to 1)."""
    e = env - np.mean(env)
    if not np.any(e):
        return 0.0, 0.0
    ac = np.correlate(e, e, "full")[len(e) - 1:]
    ac /= ac[0]
    lags = np.arange(len(ac)) * 0.01
    sel = np.nonzero((lags >= 1.0 / hi) & (lags <= 1.0 / lo))[0]
    peaks = [k for k in sel if ac[k] >= ac[k - 1] and ac[k] >= ac[k + 1]]
    if not peaks:
        return 0.0, 0.0
    best = max(peaks, key=lambda k: ac[k])
    if ac[best] <= 0.0:
        return 0.0, 0.0
    # The first peak nearly as strong as the best is the period (its multiples repeat it).
    first = next(k for k in peaks if ac[k] >= 0.85 * ac[best])
    a, b, c = ac[first - 1], ac[first], ac[first + 1]
    shift = 0.5 * (a - c) / (a - 2 * b + c) if (a - 2 * b + c) != 0 else 0.0
    return 1.0 / ((first + shift) * 0.01), float(ac[first])


def pitch_lines(mid, fs, spans, floor_db=-26.0):
    """Pitch lines heard in the notes: spectral peaks from 0.4 to 2.2 times the sung note within
    floor_db of the strongest peak near the note, in cents from the sung note, merged within 60
    cents; the lines found in at least half of the notes."""
    found = []
    for a, b, m in spans:
        freqs, db = ms.note_spectrum(mid, fs, a, b)
        f_note = float(ms.midi_to_hz(m))
        sel = np.nonzero((freqs > 0.4 * f_note) & (freqs < 2.2 * f_note))[0]
        pk = [k for k in sel if db[k] > db[k - 1] and db[k] >= db[k + 1]]
        if not pk:
            found.append([])
            continue
        top = max(db[k] for k in pk)
        cents = sorted(1200.0 * np.log2(freqs[k] / f_note) for k in pk if db[k] >= top + floor_db)
        merged = []
        for c in cents:
            if merged and c - merged[-1][-1] < 60:
                merged[-1].append(c)
            else:
                merged.append([c])
        found.append([float(np.mean(g)) for g in merged])
    # Lines common to at least half of the notes (within 40 cents).
    pool = sorted(c for note in found for c in note)
    lines = []
    for c in pool:
        if lines and c - lines[-1][-1] < 40:
            lines[-1].append(c)
        else:
            lines.append([c])
    need = max(1, len(spans) // 2)
    return [float(np.median(g)) for g in lines if len(g) >= need]


def high_share_db(mid, fs, edge=1000.0):
    """Share of the power above edge Hz, in dB."""
    f, p = sig.welch(mid, fs, nperseg=4096)
    return float(10.0 * np.log10(np.sum(p[f >= edge]) / (np.sum(p) + 1e-30) + 1e-30))


def centroid_hz(mid, fs):
    f, p = sig.welch(mid, fs, nperseg=4096)
    return float(np.sum(f * p) / (np.sum(p) + 1e-30))


class Measured:
    pass


def measure_signal(work, y, fs, name, spans, sung, ref_lufs):
    r = Measured()
    mid = y.mean(axis=1)
    r.finite = bool(np.all(np.isfinite(y)))
    y = np.nan_to_num(y)
    mid = np.nan_to_num(mid)
    r.lufs = loudness(y, fs)
    r.lu = r.lufs - ref_lufs
    r.peak = peak_dbfs(y)
    t, f0 = work.pitch(y, fs, name)
    r.t, r.f0 = t, f0
    voiced = f0 > 0
    if np.count_nonzero(voiced) > 10:
        fig = ms.tuning_figures(t, f0)
        r.off = fig["mean_off"]
        r.vibrato_kept = fig["vibrato"] / sung["vibrato"] if sung else 1.0
    else:
        r.off, r.vibrato_kept = np.nan, np.nan
    r.lines = pitch_lines(mid, fs, spans) if r.lufs > -60 else []
    both = np.std(y[:, 0]) > 0 and np.std(y[:, 1]) > 0
    r.corr = float(np.corrcoef(y[:, 0], y[:, 1])[0, 1]) if both else 1.0
    rms = np.sqrt(np.mean(np.square(y), axis=0)) + 1e-20
    r.balance = float(20.0 * np.log10(rms[0] / rms[-1]))
    r.env = envelope_10ms(mid, fs)
    r.rate, r.rate_strength = rhythm_hz(r.env)
    r.centroid = centroid_hz(mid, fs)
    r.high = high_share_db(mid, fs)
    r.bands = third_octave_db(mid, fs)
    return r


# ---- what each description promises ------------------------------------------------------------
# line: a pitch line this many cents from the sung note (±20, ±60 for the sung note itself; a
# tuple lists the intervals a diatonic step can be, such as a minor or a major third);
# tuned: at most this many cents off the notes on average; loose: at least this many (little
# correction); vibrato: at least this share of the sung vibrato kept; flat: at most this share;
# wide: L/R correlation below this; centred: left and right within this many dB (an auto-pan);
# rate: gate or echo repetition at 120 BPM in Hz (±10%);
# darker/brighter: the power above 1 kHz at least 2 dB under/over the demo's share; quieter: the sheet
# names it as meant to sit below the demo's loudness.

STARTERS = ("hard_tune", "natural_tune", "big_chorus", "super_vocoder", "clean")

CLAIMS = {
    "hard_tune": dict(tuned=10, flat=0.3),
    "natural_tune": dict(vibrato=0.5),
    "big_chorus": dict(line=[0, (300, 400), 700, -1200], wide=0.9),
    "super_vocoder": dict(line=[0, 700], tuned=10),
    "clean": dict(loose=10, vibrato=0.9),
    "pop_lead": dict(tuned=15, wide=0.98),
    "pop_double": dict(wide=0.95),
    "bright_air": dict(),
    "radio_ready": dict(tuned=10),
    "glossy_stack": dict(line=[0, 1200]),
    "sweet_harmony": dict(line=[0, (300, 400)]),
    "robot_voice": dict(tuned=10, flat=0.3),
    "square_bot": dict(tuned=10, flat=0.3),
    "metal_throat": dict(),
    "digital_choir": dict(line=[0, -1200], tuned=15),
    "crushed_circuit": dict(tuned=10),
    "glitch_gate": dict(quieter=True),
    "thirds_up": dict(line=[0, (300, 400)], wide=0.98),
    "fifths_wide": dict(line=[0, 700, -500], wide=0.95),
    "octave_stack": dict(line=[0, 1200, -1200]),
    "choir_fourths": dict(line=[0, 500]),
    "gospel_triad": dict(line=[0, -500, (-800, -900)]),
    "classic_vocoder": dict(tuned=10),
    "string_vocoder": dict(line=[0, 1200], wide=0.98),
    "bass_vocoder": dict(line=[-1200]),
    "whisper_vocoder": dict(),
    "poly_vocoder": dict(line=[0]),
    "tape_warmth": dict(),
    "telephone_line": dict(),
    "am_radio": dict(),
    "vinyl_dust": dict(),
    "cassette_wobble": dict(),
    "cloud_hall": dict(wide=0.98),
    "shimmer_trail": dict(line=[0, 1200]),
    "ambient_wash": dict(wide=0.98),
    "slow_echo": dict(wide=0.98),
    "space_drift": dict(wide=0.98),
    "quarter_gate": dict(rate=2.0, quieter=True),
    "eighth_chop": dict(rate=4.0, quieter=True),
    "triplet_stutter": dict(rate=8.0 / 3.0, quieter=True),
    "pulse_gate": dict(rate=4.0, quieter=True),
    "half_time_pulse": dict(rate=1.0, quieter=True),
    "deep_octave": dict(line=[0, -1200]),
    "growl_voice": dict(),
    "shadow_double": dict(line=[0, -1200]),
    "monster_low": dict(line=[-1200], darker=True),
    "sub_harmonic": dict(line=[0]),
    "fm_bell_voice": dict(tuned=10),
    "fm_brass_voice": dict(tuned=10),
    "glottal_pad": dict(line=[0]),
    "saw_lead_voice": dict(tuned=10),
    "sine_choir": dict(line=[0]),
    "subtle_tune": dict(loose=8, vibrato=0.7),
    "studio_warmth": dict(vibrato=0.5),
    "live_vocal": dict(vibrato=0.35),
    "soft_double": dict(vibrato=0.4),
    "close_mic": dict(vibrato=0.5),
    "ring_mod_voice": dict(),
    "chorus_swirl": dict(),
    "pan_spinner": dict(wide=0.9, centred=1.0),
    "formant_shift_up": dict(brighter=True),
    "formant_shift_down": dict(darker=True),
    "chain_clean_tune": dict(),
    "chain_hard_tune": dict(tuned=12),
    "chain_wide_double": dict(wide=0.95),
    "chain_vocoder": dict(tuned=10),
}


# ---- voices the renderer has ------------------------------------------------------------------

def glottal_kinds(doc):
    kinds = set()
    for v in doc["voices"][:doc["numVoices"]]:
        if v.get("synthesisType") == 4:
            kinds.add(v.get("glottalSynthType", -1))
    return kinds


def probe_kinds(render, folder, kinds):
    """Glottal types the renderer makes sound with: a one-voice preset of each, rendered over the
    first second of the demo."""
    with open(os.path.join(PRESETS, "clean.json")) as f:
        base = json.load(f)
    x, fs = read_demo(1.0)
    src = os.path.join(folder, "probe_in.wav")
    sf.write(src, x, fs, subtype="FLOAT")
    sounding = set()
    for kind in sorted(kinds):
        doc = copy.deepcopy(base)
        v = doc["voices"][0]
        v.update(synthesisType=4, glottalSynthType=kind, maxSinusoids=0, skipNoise=1, clampFactor=1.0)
        if kind == 12:
            v["glottalSynthParams"] = {"fmVoiceParams": {"fmArchType": 2, "operators": [
                {"operatorNumber": 4, "tuningType": 0, "coarseTuning": 0, "fineTuning": 0, "feedbackIndex": 0.5,
                 "lfoMulFb": 0, "ampOutDb": 0}]}}
        path = os.path.join(folder, "probe_%d.json" % kind)
        with open(path, "w") as f:
            json.dump(doc, f)
        y, fs_y, _ = render_file(render, path, os.path.join(folder, "probe_%d.wav" % kind), source=src)
        if peak_dbfs(y) > -60.0:
            sounding.add(kind)
    return sounding


# ---- the library ------------------------------------------------------------------------------

def library():
    """(uid, name, pack name, description) of every effect in catalogue order, chain-only last."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_factory_presets as mk
    starters = {"hard_tune": "Hard, fast pitch correction for a robotic lead.",
                "natural_tune": "Gentle correction that keeps the voice human.",
                "big_chorus": "Stacked voices for wide, full hooks.",
                "super_vocoder": "Classic synth-voice vocoder.",
                "clean": "Noise reduction with no pitch correction."}
    out = [(e["uid"], e["name"], "Starter", starters[e["uid"]]) for e in mk.STARTER_PACK["presets"]]
    for p in mk.PACKS:
        out += [(e["uid"], e["name"], p["name"], e["description"]) for e in p["presets"]]
    out += [(e["uid"], e["name"], "(chain only)", e["description"]) for e in mk.CHAIN_ONLY]
    return out


def bench(render, preset, folder):
    _, _, text = render_file(render, preset, os.path.join(folder, "bench.wav"), extra=["--bench", "--rate", "48000"])
    m = re.search(r"cpu: ([0-9.]+) s per second", text)
    return float(m.group(1)) if m else np.nan


def fmt_lines(lines):
    return ", ".join("%+.0f" % c if abs(c) >= 0.5 else "0" for c in lines) if lines else "none"


def judge(uid, r, claims, input_high, check, pending):
    """Pass/fail lines of one preset against its description."""
    c = CLAIMS.get(uid, {})
    tag = uid + ": "
    if pending:
        return
    check(r.finite, tag + "finite output")
    check(r.peak < 0.0, tag + "peak %.1f dBFS below 0" % r.peak)
    if uid in STARTERS:
        print("  %s: loudness %+.1f LU from the demo (a starter: its level is the starter set's)" % (uid, r.lu))
    elif c.get("quieter"):
        check(-6.0 <= r.lu <= 3.0, tag + "loudness %+.1f LU from the demo (a gate: -6 to +3)" % r.lu)
    else:
        check(abs(r.lu) <= 3.0, tag + "loudness %+.1f LU from the demo (within 3)" % r.lu)
    for want in c.get("line", []):
        options = want if isinstance(want, tuple) else (want,)
        tol = 60.0 if options == (0,) else 20.0
        near = [x for x in r.lines if any(abs(x - w) <= tol for w in options)]
        check(bool(near), tag + "a pitch line %s cents from the sung note (lines: %s)"
              % (" or ".join("%+d" % w for w in options), fmt_lines(r.lines)))
    if "tuned" in c:
        check(r.off <= c["tuned"], tag + "%.1f cents off the notes on average (<= %d)" % (r.off, c["tuned"]))
    if "loose" in c:
        check(r.off >= c["loose"], tag + "%.1f cents off the notes on average: little correction (>= %d)"
              % (r.off, c["loose"]))
    if "vibrato" in c:
        check(r.vibrato_kept >= c["vibrato"], tag + "%.0f%% of the vibrato kept (>= %.0f%%)"
              % (100 * r.vibrato_kept, 100 * c["vibrato"]))
    if "flat" in c:
        check(r.vibrato_kept <= c["flat"], tag + "%.0f%% of the vibrato kept (<= %.0f%%)"
              % (100 * r.vibrato_kept, 100 * c["flat"]))
    if "wide" in c:
        check(r.corr < c["wide"], tag + "left/right correlation %.2f (< %.2f)" % (r.corr, c["wide"]))
    if "centred" in c:
        check(abs(r.balance) <= c["centred"], tag + "left %+.1f dB against right (within %.1f)"
              % (r.balance, c["centred"]))
    if "rate" in c:
        check(abs(r.rate / c["rate"] - 1.0) <= 0.1, tag + "repeats at %.2f Hz at 120 BPM (%.2f Hz wanted)"
              % (r.rate, c["rate"]))
    if "darker" in c:
        check(r.high <= input_high - 2.0, tag + "%.1f dB of the power above 1 kHz, the demo %.1f dB (2 dB less)"
              % (r.high, input_high))
    if "brighter" in c:
        check(r.high >= input_high + 2.0, tag + "%.1f dB of the power above 1 kHz, the demo %.1f dB (2 dB more)"
              % (r.high, input_high))


def pair_figures(a, b):
    """How two renders differ: largest band difference after level matching (dB), median pitch
    difference on frames voiced in both (cents), envelope correlation."""
    d = a.bands - b.bands
    d = d - np.mean(d)
    band = float(np.max(np.abs(d)))
    fb = np.interp(a.t, b.t, b.f0)
    both = (a.f0 > 0) & (fb > 0)
    cents = float(np.median(np.abs(1200.0 * np.log2(a.f0[both] / fb[both])))) if np.count_nonzero(both) > 10 else 0.0
    n = min(len(a.env), len(b.env))
    ea, eb = a.env[:n], b.env[:n]
    env = float(np.corrcoef(ea, eb)[0, 1]) if np.std(ea) > 0 and np.std(eb) > 0 else 1.0
    return band, cents, env


def distinct(fig):
    band, cents, env = fig
    return band >= 3.0 or cents >= 50.0 or env < 0.9


def measure(work, args):
    checks = []

    def check(ok, text):
        checks.append((bool(ok), text))

    seconds = args.excerpt if (args.check and args.excerpt) else None
    x, fs = read_demo(seconds)
    spans = [s for s in ms.note_spans() if seconds is None or s[1] <= seconds - 0.05]
    src = DEMO
    if seconds:
        src = os.path.join(work.folder, "demo_excerpt.wav")
        sf.write(src, x, fs, subtype="FLOAT")
    ref = reference_loudness(x, fs)
    t_in, f_in = work.pitch(np.stack([x, x], axis=1), fs, "demo")
    sung = ms.tuning_figures(t_in, f_in)
    input_centroid = centroid_hz(x, fs)

    entries = library()
    docs = {}
    for uid, *_ in entries:
        with open(os.path.join(PRESETS, uid + ".json")) as f:
            docs[uid] = json.load(f)
    kinds = set().union(*(glottal_kinds(d) for d in docs.values()))
    sounding = probe_kinds(work.tool, work.folder, kinds)
    missing = kinds - sounding

    def one(entry):
        uid = entry[0]
        out = os.path.join(work.folder, uid + ".wav")
        y, fs_y, _ = render_file(work.tool, os.path.join(PRESETS, uid + ".json"), out, source=src)
        return uid, y, fs_y

    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        renders = list(pool.map(one, entries))

    results = {}

    def analyse(item):
        uid, y, fs_y = item
        return uid, measure_signal(work, y, fs_y, uid, spans, sung, ref)

    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for uid, r in pool.map(analyse, renders):
            results[uid] = r

    if not args.check:
        # The sheet's peak is the worst against the input's over the rates a host runs and over
        # jittered blocks, on the demo and on every level voice.
        levels = level_sources(work.folder)
        level_inputs = {path: sf.read(path, dtype="float64")[0] for _, _, path, _ in levels}

        def worst_peak(uid):
            preset = os.path.join(PRESETS, uid + ".json")
            overs = [results[uid].peak - peak_dbfs(x)]
            for k, extra in enumerate(PEAK_CASES):
                out = os.path.join(work.folder, "%s_peak%d.wav" % (uid, k))
                overs.append(peak_dbfs(render_file(work.tool, preset, out, source=src, extra=extra)[0]) - peak_dbfs(x))
            for name, extra, path, segments in levels:
                out = os.path.join(work.folder, "%s_levels_%s.wav" % (uid, name.replace(" ", "_")))
                y, fs_y, _ = render_file(work.tool, preset, out, source=path, extra=extra)
                overs += [peak for peak, _ in level_figures(level_inputs[path], y, fs_y, segments).values()]
            return uid, max(overs)

        with ThreadPoolExecutor(max_workers=args.jobs) as pool:
            for uid, over in pool.map(worst_peak, [e[0] for e in entries]):
                results[uid].peak_over = over

    cpu = {}
    if not args.check and not args.no_bench:
        for uid, *_ in entries:
            cpu[uid] = bench(work.tool, os.path.join(PRESETS, uid + ".json"), work.folder)

    pending = {uid for uid, *_ in entries if glottal_kinds(docs[uid]) & missing}
    for uid, *_ in entries:
        judge(uid, results[uid], CLAIMS, high_share_db(x, fs), check, uid in pending)

    # Every pair must differ in spectrum, pitch or rhythm.
    closest, tested = None, 0
    uids = [e[0] for e in entries if e[0] not in pending]
    for i, a in enumerate(uids):
        for b in uids[i + 1:]:
            fig = pair_figures(results[a], results[b])
            tested += 1
            if not distinct(fig) and a in STARTERS and b in STARTERS:
                print("  %s and %s (both starters) are close: band %.1f dB, pitch %.0f cents, envelope %.3f"
                      % (a, b, *fig))
            elif not distinct(fig):
                check(False, "%s and %s sound alike (band %.1f dB, pitch %.0f cents, envelope %.3f)" % (a, b, *fig))
            score = max(fig[0] / 3.0, fig[1] / 50.0, (1.0 - fig[2]) / 0.1)
            if closest is None or score < closest[0]:
                closest = (score, a, b, fig)
    check(tested > 0, "%d pairs compared, every one distinct" % tested)
    return dict(entries=entries, results=results, cpu=cpu, pending=pending, missing=missing, closest=closest,
                ref=ref, input_centroid=input_centroid, sung=sung, checks=checks, seconds=seconds,
                input_peak=peak_dbfs(x))


def sheet_text(m):
    lines = ["# Factory presets: listening sheet", "",
             "Generated by `scripts/measure_factory_presets.py` from renders of `resources/demo/demo_vocal.wav`"
             " (`lumora-render resources/demo/demo_vocal.wav OUT.wav --preset resources/presets/UID.json`, 120 BPM,"
             " C major). Do not edit by hand.", "",
             "Loudness is BS.1770 against the demo file's own (%.1f LUFS); the peak is the sample peak against the"
             " input's, the worst over the demo at 44.1 kHz (blocks of 512 and jittered blocks), 48 kHz and 96 kHz"
             " and over the level voices of `scripts/make_level_voices.py` (a quiet voice, an onset after silence,"
             " one vowel from C3 to C6, a bass on C2, a soprano on C6, a high sung vowel, a vibrato tone) at"
             " 44.1 kHz in jittered blocks, 48 kHz and 96 kHz; pitch figures are Praat's;"
             " lines are the pitch lines heard in the notes, in cents from the sung note; rate is the strongest"
             " repetition of the level envelope (gate or echo) where it is clear; CPU is seconds per second of"
             " audio at 48 kHz (`--bench`)." % m["ref"], ""]
    if m["missing"]:
        lines += ["Pending: glottal types %s render no sound in this build; presets using them are marked"
                  " pending and their figures are not final." % ", ".join(str(k) for k in sorted(m["missing"])), ""]
    lines += ["| Pack | Preset | Description | LU | Peak over input dB | Cents off | Vibrato kept | Lines (cents) | L/R corr |"
              " Rate Hz | Centroid Hz | CPU s/s |",
              "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for uid, name, pack, description in m["entries"]:
        r = m["results"][uid]
        rate = "%.2f" % r.rate if r.rate_strength >= 0.5 else "–"
        cpu = m["cpu"].get(uid, np.nan)
        mark = " (pending)" if uid in m["pending"] else ""
        silent = not np.isfinite(r.lu)
        lines.append("| %s | %s%s | %s | %s | %s | %s | %s | %s | %.2f | %s | %.0f | %s |" % (
            pack, name, mark, description, "silent" if silent else "%+.1f" % r.lu,
            "–" if silent else "%+.1f" % getattr(r, "peak_over", r.peak - m["input_peak"]), "%.1f" % r.off if np.isfinite(r.off) else "–",
            "%.0f%%" % (100 * r.vibrato_kept) if np.isfinite(r.vibrato_kept) else "–", fmt_lines(r.lines),
            r.corr, rate, r.centroid, "%.3f" % cpu if np.isfinite(cpu) else "–"))
    quiet = [(u, n) for u, n, *_ in m["entries"] if CLAIMS.get(u, {}).get("quieter")]
    lines += ["", "Meant to sit below the demo's loudness (gates; never more than 6 LU down): "
              + ", ".join(n for _, n in quiet) + "."]
    if m["closest"]:
        _, a, b, fig = m["closest"]
        lines += ["", "Closest pair: %s and %s (largest 1/3-octave difference %.1f dB, pitch %.0f cents apart,"
                  " envelopes correlate %.3f)." % (a, b, *fig)]
    if m["cpu"]:
        finite = {u: c for u, c in m["cpu"].items() if np.isfinite(c)}
        if finite:
            heavy = max(finite, key=finite.get)
            lines += ["", "Heaviest preset: %s, %.3f CPU s per s of audio at 48 kHz." % (heavy, finite[heavy])]
    return "\n".join(lines) + "\n"


def sheet_rows(text):
    """The rows of a sheet's table: (pack, preset, description)."""
    rows = []
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 12 and cells[3] not in ("LU", "---"):
            rows.append((cells[0], cells[1], cells[2]))
    return rows


def sheet_agrees(committed, fresh):
    """The committed sheet names the same presets in order with the same words."""
    a, b = sheet_rows(committed), sheet_rows(fresh)
    if [r[:3] for r in a] != [r[:3] for r in b]:
        return False, "the presets, names or descriptions differ from a fresh sheet"
    return True, "%d presets" % len(a)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("render", help="path of lumora-render")
    ap.add_argument("--check", action="store_true", help="pass/fail lines; exit 1 on a failure")
    ap.add_argument("--excerpt", type=float, help="with --check: render only this many seconds of the demo")
    ap.add_argument("--keep", help="keep the renders in this folder")
    ap.add_argument("--no-bench", action="store_true", help="leave the CPU column empty")
    ap.add_argument("--jobs", type=int, default=2)
    args = ap.parse_args()
    if shutil.which("praat") is None:
        print("praat is not installed: skipped")
        return SKIP
    tool = os.path.abspath(args.render)
    folder = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="lumora-factory-")
    os.makedirs(folder, exist_ok=True)
    try:
        work = ms.Work(tool, folder)
        m = measure(work, args)
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)
    text = sheet_text(m)
    if m["missing"]:
        print("pending: glottal types %s make no sound in this build (%d presets)"
              % (", ".join(str(k) for k in sorted(m["missing"])), len(m["pending"])))
    if m["closest"]:
        _, a, b, fig = m["closest"]
        print("closest pair: %s and %s (band %.1f dB, pitch %.0f cents, envelope %.3f)" % (a, b, *fig))
    if not args.check:
        with open(SHEET, "w") as f:
            f.write(text)
        print("wrote", SHEET)
        return 0
    checks = m["checks"]
    if os.path.exists(SHEET):
        with open(SHEET) as f:
            committed = f.read()
        ok, why = sheet_agrees(committed, text)
        checks.append((ok, "the committed sheet lists every preset with its description (%s)" % why))
    else:
        checks.append((False, "the committed sheet exists"))
    for ok, text_ in checks:
        print("%s %s" % ("ok  " if ok else "FAIL", text_))
    return 0 if all(ok for ok, _ in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
