#!/usr/bin/python3
"""Labelled voicing set: voiced and unvoiced material from independent synthesisers, with the
truth of every analysis hop (the same CSV as corpus.py: hop, end_sample, f0_hz, voiced_fraction).

- Praat KlattGrid: sustained and gliding vowels and voiced consonants (nasals, liquids, voiced
  fricatives) at 70 … 1000 Hz with jitter, vibrato, breathiness, spectral tilt and open-phase
  variation, syllable strings that alternate them with unvoiced fricatives, aspiration and pauses,
  whispered vowels, breath; some with a noise floor under them. The truth is the voicing tier and
  the pitch points handed to the synthesiser.
- espeak-ng: sentences in several voices and languages; their voicing and f0 come from Praat's
  pitch tracker.
- sox: white, pink and brown noise (steady, band-limited, tremolo); silence and low noise floors.

Every clip belongs to a split: "train", "val" (model selection while training) or "test" (held out;
the evaluation of `lumora-analyze --eval` uses only these). The set is drawn from a fixed seed.

    scripts/corpus/voicing.py --out build/voicing-set [--split test] [--rates …] [--if-stale]

index.csv: name, kind, split, duration_s, description.
"""
import argparse
import concurrent.futures
import csv
import hashlib
import math
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

import numpy as np
import soundfile as sf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402  (the pitch corpus's synthesisers and truth)

ESPEAK = shutil.which("espeak-ng") or "/usr/bin/espeak-ng"
SEED = 20240611
RAMP = corpus.VOICING_RAMP

# Vowel formants (Hz) of an adult male voice; bandwidths follow from the frequencies.
VOWELS = {
    "a": (750, 1200, 2600, 3400, 4200), "e": (450, 1950, 2600, 3400, 4200), "i": (300, 2300, 3000, 3600, 4300),
    "o": (480, 850, 2500, 3300, 4200), "u": (320, 800, 2300, 3300, 4200), "ae": (660, 1720, 2410, 3400, 4300),
    "uh": (520, 1190, 2390, 3300, 4200), "er": (490, 1350, 1690, 3300, 4200), "ih": (390, 1990, 2550, 3500, 4300),
    "eh": (530, 1840, 2480, 3400, 4300), "aw": (570, 840, 2410, 3300, 4200),
}
LIQUIDS = {"l": (360, 1300, 2900, 3500, 4300), "r": (420, 1300, 1600, 3300, 4200), "w": (300, 610, 2150, 3300, 4200),
           "j": (260, 2070, 3020, 3600, 4300)}
NASALS = {"m": (270, 1100, 2200, 3300, 4200), "n": (270, 1500, 2500, 3400, 4300)}
NASAL_ANTI = {"m": 800, "n": 1500}
# Frication formants: (Hz, bandwidth, dB) and the bypass level (dB).
FRICATIVES = {
    "s": ([(4500, 500, 55), (6500, 900, 60), (8500, 1200, 52)], -20),
    "sh": ([(2500, 350, 58), (3500, 600, 60), (5000, 900, 50)], -20),
    "f": ([(1500, 1500, 35), (5000, 3000, 45), (8000, 3000, 40)], 45),
    "th": ([(1800, 1800, 32), (6000, 3000, 42), (8500, 3000, 38)], 40),
    "x": ([(1200, 300, 55), (2500, 600, 50), (4000, 1000, 40)], -20),
}
VOICED_OF = {"s": "z", "sh": "zh", "f": "v", "th": "dh"}
SPEAKER_SCALE = (1.0, 1.12, 1.2, 1.3)   # male, female, higher female, child


def bandwidths(formants):
    return tuple(max(50.0, 0.06 * f + 20.0) for f in formants)


# ---- KlattGrid segments ---------------------------------------------------------------------------

class Seg:
    """One segment: kind V (vowel), L (liquid), N (nasal), Z (voiced fricative), S (unvoiced
    fricative), H (aspiration / whispered vowel), B (breath), P (pause)."""

    def __init__(self, kind, dur, formants=None, fric=None, anti=None, level_db=0.0):
        self.kind, self.dur, self.formants, self.fric, self.anti, self.level_db = kind, dur, formants, fric, anti, level_db

    @property
    def voiced(self):
        return self.kind in "VLNZ"


def klatt_segments(segs, f0_points, rng, peak, breath_db=None, tilt_db=0.0, open_phase=0.7, asp_under_db=None,
                   seed=1, floor_snr_db=None):
    """Renders segments with one KlattGrid; returns (make(rate), duration, voiced stretches)."""
    duration = sum(s.dur for s in segs)
    lines = ["random_initializeWithSeedUnsafelyButPredictably (%d)" % seed,
             'kg = Create KlattGrid: "kg", 0, %.6f, 5, 1, 1, 3, 0, 0, 0' % duration]
    for t, f in f0_points:
        lines.append("Add pitch point: %.6f, %.6f" % (t, f))
    t = 0.0
    voi, fri, asp, byp = [(0.0, 0.0)], [(0.0, 0.0)], [(0.0, 0.0)], [(0.0, -60.0)]
    stretches = []
    form_pts = []
    fric_pts = []
    nasal_pts = []
    for i, s in enumerate(segs):
        a, b = t, t + s.dur
        mid = 0.5 * (a + b)
        on_a, on_b = a + RAMP, b - RAMP
        if s.formants:
            form_pts.append((mid, s.formants))
        if s.voiced:
            db = 90.0 + s.level_db
            voi += [(a, 0.0 if not (i and segs[i - 1].voiced) else voi[-1][1]), (on_a, db), (on_b, db)]
            if not (i + 1 < len(segs) and segs[i + 1].voiced):
                voi.append((b, 0.0))
            if stretches and abs(stretches[-1][1] - a) < 1e-9 and i and segs[i - 1].voiced:
                stretches[-1] = (stretches[-1][0], b)
            else:
                stretches.append((on_a, b))
        else:
            voi += [(a, 0.0), (b, 0.0)]
        if s.kind in "SZ":
            fdb = 35.0 + s.level_db if s.kind == "S" else 28.0 + s.level_db
            fri += [(a, 0.0), (on_a, fdb), (on_b, fdb), (b, 0.0)]
            fric_pts.append((mid, s.fric))
        if s.kind in "HB":
            adb = 68.0 + s.level_db
            asp += [(a, 0.0), (on_a, adb), (on_b, adb), (b, 0.0)]
        if s.kind == "N":
            nasal_pts.append((mid, s.anti))
        t = b
    # Voiced stretches end where the voicing ramp down starts.
    stretches = [(a, b - RAMP) for a, b in stretches if b - RAMP > a]
    voi.append((duration, 0.0))
    for tt, db in sorted(set(voi)):
        lines.append("Add voicing amplitude point: %.6f, %.3f" % (tt, db))
    for tt, db in sorted(set(fri)):
        lines.append("Add frication amplitude point: %.6f, %.3f" % (tt, db))
    for tt, db in sorted(set(asp)):
        lines.append("Add aspiration amplitude point: %.6f, %.3f" % (tt, db))
    if asp_under_db is not None:
        for a, b in stretches:
            lines.append("Add aspiration amplitude point: %.6f, %.3f" % (0.5 * (a + b), asp_under_db))
    for tt, formants in form_pts:
        for k, (f, bw) in enumerate(zip(formants, bandwidths(formants)), start=1):
            lines.append("Add oral formant frequency point: %d, %.6f, %.1f" % (k, tt, f))
            lines.append("Add oral formant bandwidth point: %d, %.6f, %.1f" % (k, tt, bw))
    if not form_pts:
        for k, f in enumerate(VOWELS["uh"], start=1):
            lines.append("Add oral formant frequency point: %d, 0, %.1f" % (k, f))
            lines.append("Add oral formant bandwidth point: %d, 0, %.1f" % (k, bandwidths([f])[0]))
    # Nasal formant and antiformant: the antiformant sits on the nasal formant (cancelling it)
    # outside nasals.
    lines.append("Add nasal formant frequency point: 1, 0, 270")
    lines.append("Add nasal formant bandwidth point: 1, 0, 100")
    lines.append("Add nasal antiformant bandwidth point: 1, 0, 100")
    lines.append("Add nasal antiformant frequency point: 1, 0, 270")
    for tt, anti in nasal_pts:
        for dt, f in ((-0.5, 270), (-0.45, anti), (0.45, anti), (0.5, 270)):
            lines.append("Add nasal antiformant frequency point: 1, %.6f, %.1f" % (max(tt + dt * 0.06, 0.0), f))
    for tt, (formants, bypass) in fric_pts:
        for k, (f, bw, db) in enumerate(formants, start=1):
            lines.append("Add frication formant frequency point: %d, %.6f, %.1f" % (k, tt, f))
            lines.append("Add frication formant bandwidth point: %d, %.6f, %.1f" % (k, tt, bw))
            lines.append("Add frication formant amplitude point: %d, %.6f, %.1f" % (k, tt, db))
        lines.append("Add frication bypass point: %.6f, %.1f" % (tt, bypass))
    if breath_db is not None:
        lines.append("Add breathiness amplitude point: 0, %.3f" % breath_db)
    lines.append("Add spectral tilt point: 0, %.3f" % tilt_db)
    lines.append("Add open phase point: 0, %.3f" % open_phase)
    lines.append("snd = To Sound")
    lines.append("Scale peak: 0.9")
    lines.append("Save as 32-bit WAV file: wav$")
    noise_seed = int(rng.integers(1 << 30))

    def synthesise():
        with tempfile.TemporaryDirectory(prefix="lumora-voicing-") as tmp:
            script = os.path.join(tmp, "klatt.praat")
            wav = os.path.join(tmp, "klatt.wav")
            with open(script, "w") as f:
                f.write("form Synthesis\n    sentence wav\nendform\n")
                f.write("\n".join(lines) + "\n")
            corpus._run([corpus.PRAAT, "--run", script, wav])
            x, sr = sf.read(wav, dtype="float64")
        assert sr == corpus.KLATT_RATE
        if floor_snr_db is not None:
            x = add_noise_floor(x, sr, stretches, floor_snr_db, noise_seed)
        return x * (peak / max(np.max(np.abs(x)), 1e-12))

    return corpus._resampling(synthesise, corpus.KLATT_RATE), duration, stretches


def add_noise_floor(x, rate, stretches, snr_db, seed):
    """Pinkish noise (white through a one-pole low-pass) snr_db below the voiced parts' RMS."""
    rng = np.random.default_rng(seed)
    w = rng.standard_normal(len(x))
    n = np.empty_like(w)
    acc = 0.0
    for i, v in enumerate(w):
        acc = 0.97 * acc + v
        n[i] = acc
    n -= np.mean(n)
    mask = np.zeros(len(x), dtype=bool)
    for a, b in stretches:
        mask[int(a * rate):int(b * rate)] = True
    ref = np.sqrt(np.mean(x[mask] ** 2)) if mask.any() else np.sqrt(np.mean(x ** 2))
    n *= ref * 10.0 ** (-snr_db / 20.0) / max(np.sqrt(np.mean(n ** 2)), 1e-12)
    return x + n


def f0_contour(rng, duration, f_base):
    """A slow random contour around f_base (± up to 4 semitones) with optional vibrato, jitter."""
    knots = np.linspace(0.0, duration, max(2, int(duration / 0.4) + 1))
    semis = np.cumsum(rng.normal(0.0, 1.0, len(knots)))
    semis = (semis - semis.mean()) * rng.uniform(0.0, 1.5)
    semis = np.clip(semis, -4.0, 4.0)
    vib_rate = rng.uniform(4.5, 7.0) if rng.random() < 0.4 else 0.0
    vib_cents = rng.uniform(10.0, 70.0)

    def f0(t):
        v = f_base * 2.0 ** (np.interp(t, knots, semis) / 12.0)
        if vib_rate:
            v *= 2.0 ** (vib_cents * math.sin(2.0 * math.pi * vib_rate * t) / 1200.0)
        return float(np.clip(v, 66.0, 1100.0))

    jitter = rng.uniform(0.002, 0.025) if rng.random() < 0.5 else 0.0
    pts = corpus._jittered(corpus._contour(duration, f0), jitter, int(rng.integers(1 << 30)), duration)
    return pts, jitter, vib_rate


def log_uniform(rng, lo, hi):
    return float(math.exp(rng.uniform(math.log(lo), math.log(hi))))


def scaled(formants, scale):
    return tuple(f * scale for f in formants)


def voice_quality(rng):
    q = {"tilt_db": float(rng.uniform(0.0, 18.0)), "open_phase": float(rng.uniform(0.4, 0.85))}
    if rng.random() < 0.4:
        q["breath_db"] = float(rng.uniform(45.0, 75.0))
        q["asp_under_db"] = float(rng.uniform(35.0, 60.0))
    return q


def klatt_clip(name, kind, segs, rng, f_base, seed, description, noise_floor=False):
    duration = sum(s.dur for s in segs)
    pts, jitter, vib = f0_contour(rng, duration, f_base)
    q = voice_quality(rng)
    peak = log_uniform(rng, 0.01, 0.9)
    snr = float(rng.uniform(12.0, 35.0)) if noise_floor else None
    make, duration, stretches = klatt_segments(segs, pts, rng, peak, q.get("breath_db"), q["tilt_db"],
                                               q["open_phase"], q.get("asp_under_db"), seed=seed, floor_snr_db=snr)
    desc = "%s; f0 ~%.0f Hz, jitter %.1f%%, vibrato %s, peak %.3f%s%s" % (
        description, f_base, jitter * 100, "%.1f Hz" % vib if vib else "none", peak,
        ", breathy" if "breath_db" in q else "", ", noise floor %.0f dB below" % snr if snr else "")
    return corpus.Clip(name, kind, duration, pts, stretches, make, desc)


# ---- Segment strings --------------------------------------------------------------------------------

def vowel_seg(rng, scale, dur):
    v = rng.choice(sorted(VOWELS))
    return Seg("V", dur, scaled(VOWELS[v], scale), level_db=float(rng.uniform(-3, 0))), v


def consonant_seg(rng, scale, voiced):
    if voiced:
        kind = rng.choice(["N", "L", "Z"])
        if kind == "N":
            c = rng.choice(sorted(NASALS))
            return Seg("N", rng.uniform(0.06, 0.16), scaled(NASALS[c], scale), anti=NASAL_ANTI[c] * scale,
                       level_db=float(rng.uniform(-12, -4))), c
        if kind == "L":
            c = rng.choice(sorted(LIQUIDS))
            return Seg("L", rng.uniform(0.05, 0.14), scaled(LIQUIDS[c], scale), level_db=float(rng.uniform(-6, -1))), c
        c = rng.choice(sorted(VOICED_OF))
        return Seg("Z", rng.uniform(0.06, 0.16), scaled(VOWELS["uh"], scale), fric=FRICATIVES[c],
                   level_db=float(rng.uniform(-14, -4))), VOICED_OF[c]
    kind = rng.choice(["S", "S", "H"])
    if kind == "S":
        c = rng.choice(sorted(FRICATIVES))
        return Seg("S", rng.uniform(0.07, 0.2), scaled(VOWELS["uh"], scale), fric=FRICATIVES[c],
                   level_db=float(rng.uniform(-10, 5))), c
    return Seg("H", rng.uniform(0.05, 0.12), scaled(VOWELS[rng.choice(sorted(VOWELS))], scale),
               level_db=float(rng.uniform(-10, 0))), "h"


def syllable_string(rng, scale, duration):
    segs, text = [Seg("P", 0.05)], []
    t = 0.05
    while t < duration:
        r = rng.random()
        if r < 0.12:
            s = Seg("P", rng.uniform(0.05, 0.3))
            c = "_"
        elif r < 0.45:
            s, c = consonant_seg(rng, scale, voiced=rng.random() < 0.45)
        else:
            s, c = vowel_seg(rng, scale, rng.uniform(0.12, 0.45))
        segs.append(s)
        text.append(c)
        t += s.dur
    segs.append(Seg("P", 0.05))
    return segs, "-".join(text)


# ---- sox noise and espeak speech --------------------------------------------------------------------

def sox_noise(name, colour, rng, duration):
    peak_db = float(rng.uniform(-50.0, -4.0))
    effects, desc = [], "%s noise, peak %.0f dBFS" % (colour, peak_db)
    r = rng.random()
    if r < 0.3:
        lo, hi = sorted(rng.uniform(100.0, 9000.0, 2))
        effects = ["sinc", "%.0f-%.0f" % (lo, max(hi, lo + 300.0))]
        desc += ", band %.0f-%.0f Hz" % (lo, hi)
    elif r < 0.5:
        effects = ["tremolo", "%.1f" % rng.uniform(2.0, 9.0), "%.0f" % rng.uniform(30.0, 90.0)]
        desc += ", tremolo"

    def synthesise():
        with tempfile.TemporaryDirectory(prefix="lumora-voicing-") as tmp:
            raw = os.path.join(tmp, "n.wav")
            corpus._run([corpus.SOX, "-R", "-D", "-n", "-r", "48000", "-b", "32", "-e", "floating-point", raw,
                         "synth", "%.3f" % duration, colour + "noise"] + effects)
            x, _ = sf.read(raw, dtype="float64")
        x -= np.mean(x)
        return x * (10.0 ** (peak_db / 20.0) / max(np.max(np.abs(x)), 1e-12))

    return corpus.Clip(name, "noise", duration, [], [], corpus._resampling(synthesise, 48000), desc)


def quiet(name, level_db, duration):
    def make(rate):
        if level_db is None:
            return np.zeros(int(round(duration * rate)))
        rng = np.random.default_rng(zlib.crc32(("%s/%d" % (name, rate)).encode()))
        return rng.standard_normal(int(round(duration * rate))) * 10.0 ** (level_db / 20.0)
    desc = "zeros" if level_db is None else "white noise floor at %.0f dBFS RMS" % level_db
    return corpus.Clip(name, "silence", duration, [], [], make, desc)


SENTENCES = {
    "en": ["The quick brown fox jumps over the lazy dog.", "She sells sea shells by the sea shore.",
           "How much wood would a woodchuck chuck if a woodchuck could chuck wood?",
           "We were away a year ago, when all our yellow roses were in bloom.",
           "Fresh fish and thick soup were served on Thursday afternoon.",
           "Please call Stella and ask her to bring these things with her from the store.",
           "My mother always made us eat our vegetables before the evening meal.",
           "A vivid zebra grazed on the lush green meadow in the hazy summer heat."],
    "de": ["Zwölf Boxkämpfer jagen Viktor quer über den großen Sylter Deich.",
           "Am Abend singen wir gemeinsam ein Lied über die Berge."],
    "fr": ["Le vif renard brun saute par dessus le chien paresseux.", "Il fait beau ce matin sur la mer."],
    "es": ["El veloz murciélago hindú comía feliz cardillo y kiwi.", "Mañana iremos juntos al mercado."],
    "it": ["Quel vituperabile xenofobo zelante assaggia il whisky ed esclama alleluja.",
           "La sera cantiamo insieme vicino al mare."],
}
VARIANTS = ["m1", "m2", "m3", "m4", "m5", "m6", "m7", "f1", "f2", "f3", "f4", "f5"]


def espeak_clip(name, lang, text, variant, pitch, speed, seed):
    """espeak-ng speech; voicing and f0 from Praat's autocorrelation pitch tracker (5 ms steps)."""
    with tempfile.TemporaryDirectory(prefix="lumora-voicing-") as tmp:
        wav = os.path.join(tmp, "s.wav")
        corpus._run([ESPEAK, "-v", "%s+%s" % (lang, variant), "-p", str(pitch), "-s", str(speed), "-w", wav, text])
        x, sr = sf.read(wav, dtype="float64")
        ceiling = 700 if variant.startswith("f") or pitch > 70 else 500
        script = os.path.join(tmp, "pitch.praat")
        out = os.path.join(tmp, "pitch.txt")
        with open(script, "w") as f:
            f.write("form P\n    sentence wav\n    sentence out\nendform\n"
                    "snd = Read from file: wav$\n"
                    "p = To Pitch (ac): 0.005, 60, 15, \"no\", 0.03, 0.45, 0.01, 0.35, 0.14, %d\n"
                    "n = Get number of frames\n"
                    "for i to n\n"
                    "    t = Get time from frame number: i\n"
                    "    v = Get value in frame: i, \"Hertz\"\n"
                    "    appendFileLine: out$, fixed$(t, 6), \" \", fixed$(v, 4)\n"
                    "endfor\n" % ceiling)
        corpus._run([corpus.PRAAT, "--run", script, wav, out])
        frames = []
        for line in open(out):
            t, v = line.split()
            frames.append((float(t), float(v) if v not in ("--undefined--",) else 0.0))
    step = 0.005
    pts, stretches, start = [], [], None
    for t, v in frames:
        if v > 0:
            pts.append((t, v))
            if start is None:
                start = t - step / 2
            last = t + step / 2
        elif start is not None:
            stretches.append((start, last))
            start = None
    if start is not None:
        stretches.append((start, last))
    duration = len(x) / sr
    peak = 10.0 ** (np.random.default_rng(seed).uniform(-30.0, -2.0) / 20.0)
    x = x * (peak / max(np.max(np.abs(x)), 1e-12))
    desc = "espeak-ng %s+%s pitch %d speed %d: %s" % (lang, variant, pitch, speed, text)
    return corpus.Clip(name, "speech", duration, pts or [(0.0, 100.0)], stretches,
                       corpus._resampling(lambda: x, sr), desc)


# ---- The set --------------------------------------------------------------------------------------------

def clip_entries():
    """(name, kind, split, builder) for every clip; builders are cheap until rendered."""
    rng = np.random.default_rng(SEED)
    entries = []

    def add(kind, builder):
        i = len(entries)
        split = ("test", "val", "train", "train", "train")[i % 5]
        name = "%s_%03d" % (kind, i)
        seed = int(rng.integers(1 << 30))
        entries.append((name, kind, split, seed, builder))

    def vowel(name, seed):
        r = np.random.default_rng(seed)
        scale = float(r.choice(SPEAKER_SCALE))
        f_base = log_uniform(r, 70.0, 1000.0)
        dur = float(r.uniform(1.0, 2.5))
        segs = [Seg("P", 0.06)]
        names = []
        for _ in range(int(r.integers(1, 4))):
            s, v = vowel_seg(r, scale, dur / 3)
            segs.append(s)
            names.append(v)
        segs.append(Seg("P", 0.06))
        return klatt_clip(name, "vowel", segs, r, f_base, seed % 100000, "vowels %s" % "-".join(names),
                          noise_floor=r.random() < 0.3)

    def syllables(name, seed):
        r = np.random.default_rng(seed)
        scale = float(r.choice(SPEAKER_SCALE))
        f_base = log_uniform(r, 70.0, 1000.0)
        segs, text = syllable_string(r, scale, float(r.uniform(1.5, 3.0)))
        return klatt_clip(name, "syllables", segs, r, f_base, seed % 100000, "syllables %s" % text,
                          noise_floor=r.random() < 0.3)

    def voiced_consonant(name, seed):
        r = np.random.default_rng(seed)
        scale = float(r.choice(SPEAKER_SCALE))
        f_base = log_uniform(r, 70.0, 700.0)
        segs, names = [Seg("P", 0.08)], []
        for _ in range(int(r.integers(1, 4))):
            s, c = consonant_seg(r, scale, voiced=True)
            s.dur = float(r.uniform(0.3, 0.7))
            segs.append(s)
            names.append(c)
            if r.random() < 0.5:
                segs.append(Seg("P", float(r.uniform(0.08, 0.2))))
        segs.append(Seg("P", 0.08))
        return klatt_clip(name, "voiced_consonant", segs, r, f_base, seed % 100000,
                          "sustained voiced consonants %s" % "-".join(names), noise_floor=r.random() < 0.2)

    def unvoiced(name, seed):
        r = np.random.default_rng(seed)
        scale = float(r.choice(SPEAKER_SCALE))
        segs, names = [Seg("P", 0.05)], []
        t = 0.0
        dur = float(r.uniform(1.0, 2.5))
        while t < dur:
            if r.random() < 0.2:
                s, c = Seg("P", float(r.uniform(0.05, 0.25))), "_"
            elif r.random() < 0.25:
                s, c = Seg("B", float(r.uniform(0.3, 0.8)), scaled(VOWELS["uh"], scale),
                           level_db=float(r.uniform(-15, 0))), "breath"
            else:
                s, c = consonant_seg(r, scale, voiced=False)
                s.dur = float(r.uniform(0.12, 0.5))
            segs.append(s)
            names.append(c)
            t += s.dur
        segs.append(Seg("P", 0.05))
        return klatt_clip(name, "unvoiced", segs, r, 120.0, seed % 100000,
                          "unvoiced %s" % "-".join(names), noise_floor=r.random() < 0.3)

    def whisper(name, seed):
        r = np.random.default_rng(seed)
        scale = float(r.choice(SPEAKER_SCALE))
        segs, names = [Seg("P", 0.05)], []
        for _ in range(int(r.integers(2, 5))):
            v = r.choice(sorted(VOWELS))
            segs.append(Seg("H", float(r.uniform(0.2, 0.6)), scaled(VOWELS[v], scale)))
            names.append(v)
        segs.append(Seg("P", 0.05))
        return klatt_clip(name, "whisper", segs, r, 120.0, seed % 100000, "whispered %s" % "-".join(names))

    def noise(name, seed):
        r = np.random.default_rng(seed)
        return sox_noise(name, r.choice(["white", "pink", "brown"]), r, float(r.uniform(1.0, 2.0)))

    def silence(name, seed):
        r = np.random.default_rng(seed)
        level = None if r.random() < 0.4 else float(r.uniform(-96.0, -60.0))
        return quiet(name, level, float(r.uniform(0.8, 1.5)))

    def speech(name, seed):
        r = np.random.default_rng(seed)
        lang = ["de", "en", "en", "en", "en", "es", "fr", "it"][int(r.integers(8))]
        text = SENTENCES[lang][int(r.integers(len(SENTENCES[lang])))]
        variant = VARIANTS[int(r.integers(len(VARIANTS)))]
        return espeak_clip(name, lang, text, variant, int(r.integers(15, 95)), int(r.integers(120, 200)), seed)

    plan = [(vowel, 90), (syllables, 90), (voiced_consonant, 35), (unvoiced, 45), (whisper, 15), (noise, 30),
            (silence, 12), (speech, 55)]
    for builder, count in plan:
        for _ in range(count):
            add(builder.__name__, builder)
    return entries


def build(entry):
    name, kind, split, seed, builder = entry
    return builder(name, seed)


def _write_named(name, out_dir, rates):
    entry = next(s for s in clip_entries() if s[0] == name)
    clip = build(entry)
    corpus.write_clip(clip, out_dir, rates)
    return name, clip.duration, clip.description


def main():
    ap = argparse.ArgumentParser(description="Writes the labelled voicing set (WAV + truth CSV per rate).")
    ap.add_argument("--out", required=True)
    ap.add_argument("--rates", default=",".join(str(r) for r in corpus.PLUGIN_RATES))
    ap.add_argument("--split", default="", help="only this split (train, val or test); default all")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--if-stale", action="store_true",
                    help="do nothing when the folder was written by these scripts with the same options")
    args = ap.parse_args()
    rates = [int(r) for r in args.rates.split(",") if r]
    stamp = hashlib.sha256()
    for path in (os.path.abspath(__file__), corpus.__file__):
        with open(path, "rb") as f:
            stamp.update(f.read())
    stamp.update(repr((rates, args.split)).encode())
    stamp = stamp.hexdigest()
    stamp_path = os.path.join(args.out, "stamp")
    if args.if_stale and os.path.exists(stamp_path):
        with open(stamp_path) as f:
            if f.read().strip() == stamp:
                print("voicing set in %s is up to date" % args.out)
                return 0
    entries = [s for s in clip_entries() if not args.split or s[2] == args.split]
    os.makedirs(args.out, exist_ok=True)
    names = [s[0] for s in entries]
    results = {}
    with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for name, duration, desc in pool.map(_write_named, names, [args.out] * len(names), [rates] * len(names)):
            results[name] = (duration, desc)
    with open(os.path.join(args.out, "index.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["name", "kind", "split", "duration_s", "description"])
        for name, kind, split, _, _ in entries:
            duration, desc = results[name]
            w.writerow([name, kind, split, "%.3f" % duration, desc])
    with open(stamp_path, "w") as f:
        f.write(stamp + "\n")
    print("voicing set: %d clips at %s Hz in %s" % (len(entries), ",".join(map(str, rates)), args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
