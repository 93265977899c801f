#!/usr/bin/python3
"""Draws test voices for the click and level check from wide families with a seeded random
generator, so that the check meets voices nobody tuned the presets on. A voice is fixed by its
seed and index; the same pair always gives the same samples and the same way of rendering them.

  families  sung vowels (a glottal pulse through five formants) on notes from C2 to C6 with holds,
            leaps and glides, a little off their notes or not, with jitter, shimmer, vibrato and
            breath; bright or soft harmonic tones on such notes; speech-like syllables (vowels,
            fricatives and bursts on a falling intonation); whisper (the same on noise)
  levels    a peak from -40 to -1 dBFS, or normalised and driven 0 to +18 dB into a hard clip
  events    an onset after silence (or after a room's floor), a DC offset from the first sample
            or stepping in later, one-sample impulses, drums under the voice, and an abrupt or
            a natural stop
  stereo    a second channel unlike the first: another voice, a delayed copy, the first
            inverted, noise, or exact silence (the processor hears the first channel only)
  render    22.05 to 96 kHz; fixed, odd or jittered block sizes; a play head at a drawn tempo or
            none; on some voices a preset change while the voice sounds

Synthesis runs at 192 kHz and is then resampled; DC, the clip and impulses are applied at the
voice's own rate, as a converter or an edit would. Mono or stereo, float.

    scripts/random_voices.py SEED INDEX [--out in.wav] [--tail S]
    scripts/random_voices.py SEED INDEX --render LUMORA_RENDER --preset P [--change-to Q] [--mono]
                             [--tail S] [--out DIR]

The first form writes the voice (with S seconds of silence after it) and prints its description;
the second also renders it through a preset as the check does (with the drawn rate, blocks,
tempo and, with --change-to, the preset change) and prints the command it ran.
"""
import argparse
import os
import subprocess
import sys
from dataclasses import dataclass, field

import numpy as np
import scipy.signal as sig
import soundfile as sf

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus"))
import corpus  # noqa: E402

INNER = 192000
RATES = (22050, 24000, 32000, 44100, 48000, 88200, 96000)
FIXED_BLOCKS = (32, 64, 128, 256, 512, 1024, 2048, 4096)
ODD_BLOCKS = (7, 37, 100, 333, 1000, 1023, 2047)
LOWEST, HIGHEST = 36, 84           # C2, C6
NOTE_NAMES = ("C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B")


def _db(d):
    return 10.0 ** (d / 20.0)


def note_name(midi):
    m = int(round(midi))
    cents = int(round(100 * (midi - m)))
    return "%s%d%s" % (NOTE_NAMES[m % 12], m // 12 - 1, "%+dc" % cents if cents else "")


@dataclass
class Voice:
    seed: int
    index: int
    rate: int
    x: np.ndarray                 # frames × channels, up to where the input stops
    args: list                    # lumora-render's rate, block and tempo arguments
    bpm: float                    # the tempo the engine runs at (120 without a play head)
    parts: list                   # (name, first sample, first sample of sound, end): peaks per part
    notes: list = field(default_factory=list)    # (name, start, start, end): held notes, one vowel
    change: tuple = None          # (seconds, first preset's place, second's) among the voice's presets
    text: str = ""

    @property
    def name(self):
        return "%d:%d" % (self.seed, self.index)


# ---- sources at the inner rate ------------------------------------------------------------------

def phase_of(f0, jitter, rng):
    """Cycle phase (cycles, from 0) of an f0 track with cycle-to-cycle jitter."""
    smooth = np.cumsum(f0) / INNER
    factors = 1.0 + jitter * rng.standard_normal(int(smooth[-1]) + 2)
    return np.cumsum(f0 * factors[smooth.astype(int)]) / INNER


def glottal(f0, jitter, shimmer_db, open_quotient, rng):
    """The flow derivative of Rosenberg pulses on the f0 track, each cycle at its own level."""
    phi = phase_of(f0, jitter, rng)
    p = phi % 1.0
    rise, fall = 0.6 * open_quotient, 0.4 * open_quotient
    flow = np.where(p < rise, 0.5 * (1.0 - np.cos(np.pi * p / rise)),
                    np.where(p < rise + fall, np.cos(0.5 * np.pi * (p - rise) / fall), 0.0))
    levels = _db(shimmer_db * rng.standard_normal(int(phi[-1]) + 2))
    return np.diff(flow * levels[phi.astype(int)], prepend=0.0)


def saw(f0, jitter, rng):
    """A sawtooth with the steps smoothed over a sample (polyBLEP)."""
    phi = phase_of(f0, jitter, rng)
    t, dt = phi % 1.0, f0 / INNER
    x = 2.0 * t - 1.0
    a = t < dt
    u = t[a] / dt[a]
    x[a] -= 2.0 * u - u * u - 1.0
    b = t > 1.0 - dt
    u = (t[b] - 1.0) / dt[b]
    x[b] -= u * u + 2.0 * u + 1.0
    return x


def formants(x, vowel, scale, f1_floor=0.0):
    """The cascade of five resonators of a vowel, each with unit gain at DC; the first formant
    raised to f1_floor (as sopranos tune it to a high note)."""
    freqs, widths = corpus.VOWELS[vowel]
    for k, (f, bw) in enumerate(zip(freqs, widths)):
        f = f * scale
        if k == 0:
            f = max(f, f1_floor)
        c = -np.exp(-2.0 * np.pi * bw / INNER)
        b = 2.0 * np.exp(-np.pi * bw / INNER) * np.cos(2.0 * np.pi * f / INNER)
        x = sig.lfilter([1.0 - b - c], [1.0, -b, -c], x)
    return x


def noise(n, rng, lo=None, hi=None):
    x = rng.standard_normal(n)
    if lo or hi:
        kind = "bandpass" if lo and hi else ("highpass" if lo else "lowpass")
        edges = [f / (INNER / 2) for f in (lo, hi) if f]
        x = sig.sosfilt(sig.butter(4, edges if len(edges) == 2 else edges[0], kind, output="sos"), x)
    return x


def ramp(n, up, down):
    """1 over n samples, raised over `up` and lowered over `down` samples (half cosines)."""
    e = np.ones(n)
    for k, side in ((min(up, n), 0), (min(down, n), 1)):
        if k:
            r = 0.5 - 0.5 * np.cos(np.pi * np.arange(k) / k)
            if side:
                e[n - k:] *= r[::-1]
            else:
                e[:k] *= r
    return e


# ---- families -----------------------------------------------------------------------------------

def melody(rng, seconds):
    """Notes over about `seconds`: [(midi, hold s, move into it, move s, gap before s)]. Moves are
    steps, leaps (up to two octaves, C2 to C6 at the most) or glides."""
    out = []
    midi = rng.uniform(LOWEST, HIGHEST)
    off = rng.random() < 0.4
    total = 0.0
    while total < seconds:
        cents = rng.uniform(-0.5, 0.5) if off else 0.0
        hold = rng.uniform(0.3, 1.5)
        if out:
            move = rng.choice(["step", "leap", "glide", "repeat"], p=[0.3, 0.3, 0.3, 0.1])
            span = {"step": rng.integers(1, 3), "leap": rng.integers(5, 25), "glide": rng.integers(2, 13),
                    "repeat": 0}[move] * rng.choice([-1, 1])
            midi = float(np.clip(round(midi) + span, LOWEST, HIGHEST))
            move_s = rng.uniform(0.08, 0.5) if move == "glide" else rng.uniform(0.01, 0.04)
            gap = rng.uniform(0.05, 0.4) if rng.random() < 0.25 else 0.0
        else:
            midi, move, move_s, gap = float(round(midi)), "start", 0.0, 0.0
        midi = float(np.clip(midi + cents, LOWEST - 0.5, HIGHEST + 0.5))
        out.append((midi, hold, move, move_s, gap))
        total += hold + move_s + gap
    return out


def note_track(rng, notes, vibrato_hz, vibrato_cents):
    """f0 and voicing at the inner rate for a melody, and each note's held stretch (midi, start, end
    samples at the inner rate, the move into it left out)."""
    f0, on, held = [], [], []
    at = 0
    for midi, hold, move, move_s, gap in notes:
        if gap:
            n = int(gap * INNER)
            f0.append(np.full(n, f0[-1][-1]))
            on.append(np.zeros(n))
            at += n
        hz = corpus.midi_to_hz(midi)
        if move_s:
            n = int(move_s * INNER)
            start = f0[-1][-1] if not gap else hz
            f0.append(start * (hz / start) ** (0.5 - 0.5 * np.cos(np.pi * np.arange(n) / n)))
            on.append(np.ones(n))
            at += n
        n = int(hold * INNER)
        t = np.arange(n) / INNER
        depth = vibrato_cents * np.clip((t - 0.25) / 0.3, 0.0, 1.0)
        f0.append(hz * 2.0 ** (depth * np.sin(2 * np.pi * vibrato_hz * t + rng.uniform(0, 2 * np.pi)) / 1200.0))
        on.append(np.ones(n))
        held.append((midi, at, at + n))
        at += n
    return np.concatenate(f0), np.concatenate(on), held


def voicing(on, attack_s, release_s):
    """Smooth edges on a 0/1 voicing track (the rise and fall of the breath)."""
    out = on.astype(float)
    edges = np.flatnonzero(np.diff(np.concatenate([[0.0], on, [0.0]])))
    for a, b in zip(edges[::2], edges[1::2]):
        out[a:b] *= ramp(b - a, int(attack_s * INNER), int(release_s * INNER))
    return out


def sung(rng, seconds):
    notes = melody(rng, seconds)
    vib_hz, vib_c = rng.uniform(4.5, 7.0), (rng.uniform(10, 90) if rng.random() < 0.7 else 0.0)
    jitter, shimmer = rng.uniform(0.002, 0.015), rng.uniform(0.1, 1.0)
    f0, on, held = note_track(rng, notes, vib_hz, vib_c)
    vowel, scale = str(rng.choice(list(corpus.VOWELS))), rng.uniform(0.9, 1.25)
    breath_db = rng.uniform(-45, -15)
    env = voicing(on, rng.uniform(0.003, 0.08), rng.uniform(0.02, 0.15))
    source = glottal(f0, jitter, shimmer, rng.uniform(0.4, 0.75), rng) * env
    source /= np.max(np.abs(source)) + 1e-12
    source += _db(breath_db) * noise(len(f0), rng, 500, 9000) * env
    x = formants(source, vowel, scale, 1.1 * f0.max() if f0.max() > 600 else 0.0)
    text = "sung /%s/ x%.2f %s, %s, jitter %.1f%%, shimmer %.1f dB, breath %.0f dB" % (
        vowel, scale, tune_text(notes), vibrato_text(vib_hz, vib_c), 100 * jitter, shimmer, breath_db)
    return x, held, text


def tone(rng, seconds):
    notes = melody(rng, seconds)
    vib_hz, vib_c = rng.uniform(4.5, 7.0), (rng.uniform(10, 60) if rng.random() < 0.5 else 0.0)
    f0, on, held = note_track(rng, notes, vib_hz, vib_c)
    x = saw(f0, rng.uniform(0.0, 0.005), rng) * voicing(on, 0.005, 0.02)
    colour = str(rng.choice(["bright", "lowpass 3 kHz", "soft"]))
    if colour == "lowpass 3 kHz":
        x = sig.sosfilt(sig.butter(2, 3000 / (INNER / 2), output="sos"), x)
    elif colour == "soft":
        x = sig.lfilter([0.05], [1.0, -0.95], sig.lfilter([0.05], [1.0, -0.95], x))
    text = "%s saw %s, %s" % (colour, tune_text(notes), vibrato_text(vib_hz, vib_c))
    return x, held, text


def vibrato_text(hz, cents):
    return "vibrato %.1f Hz %.0f c" % (hz, cents) if cents else "no vibrato"


def tune_text(notes):
    marks = {"start": "", "step": " ", "leap": " |", "glide": " ~", "repeat": " "}
    return "".join("%s%s%s" % (" ," if gap else "", marks[move], note_name(m)) for m, _, move, _, gap in notes).strip()


def speech(rng, seconds, whisper=False):
    """Syllables on a falling intonation: a vowel each, some after a fricative or a burst, words
    apart by short pauses."""
    base = rng.uniform(85, 260)
    n = int(seconds * INNER)
    f0 = np.zeros(n)
    out = np.zeros(n)
    vowels = list(corpus.VOWELS)
    scale = rng.uniform(0.9, 1.2)
    at = 0
    count = 0
    while at < n - int(0.2 * INNER):
        if rng.random() < 0.5:                       # a consonant before the vowel
            kind = rng.choice(["s", "sh", "burst"])
            m = int((rng.uniform(0.06, 0.15) if kind != "burst" else rng.uniform(0.005, 0.015)) * INNER)
            band = {"s": (4000, 9000), "sh": (1800, 5000), "burst": (500, 6000)}[kind]
            c = noise(m, rng, *band) * ramp(m, m // 4, m // 3) * _db(rng.uniform(-20, -6))
            out[at:at + m] += c[:n - at]
            at += m
        m = min(int(rng.uniform(0.09, 0.3) * INNER), n - at)
        t = (at + np.arange(m)) / n
        f0[at:at + m] = base * (1.0 - 0.25 * t) * (1.0 + rng.uniform(-0.15, 0.2) * np.sin(np.pi * np.arange(m) / m))
        env = ramp(m, int(0.02 * INNER), int(0.04 * INNER))
        piece = np.zeros(m)
        if whisper:
            piece = noise(m, rng, 300, 9000) * env
        else:
            piece = glottal(np.maximum(f0[at:at + m], 50.0), 0.01, 0.5, 0.6, rng) * env
            piece /= np.max(np.abs(piece)) + 1e-12
            piece += _db(-30) * noise(m, rng, 500, 9000) * env
        out[at:at + m] += formants(piece, str(rng.choice(vowels)), scale)
        at += m
        count += 1
        if rng.random() < 0.3:
            at += int(rng.uniform(0.05, 0.3) * INNER)
    text = "%s, %d syllables from %.0f Hz" % ("whisper" if whisper else "speech", count, base)
    return out, [], text


# ---- the voice ----------------------------------------------------------------------------------

def to_rate(x, rate):
    g = np.gcd(INNER, rate)
    return sig.resample_poly(x, rate // g, INNER // g)


def drums(rng, n, rate, bpm, peak):
    """Kick on beats 1 and 3, snare on 2 and 4, hats on the eighths."""
    x = np.zeros(n)
    beat = int(round(60.0 / bpm * rate))
    t = np.arange(int(0.3 * rate)) / rate
    kick = np.sin(2 * np.pi * np.cumsum(45.0 + 75.0 * np.exp(-t / 0.04)) / rate) * np.exp(-t / 0.2)
    snare_noise = sig.sosfilt(sig.butter(2, [1000 / (rate / 2), min(8000, 0.45 * rate) / (rate / 2)], "bandpass",
                                         output="sos"), rng.standard_normal(len(t)))
    snare = snare_noise * np.exp(-t / 0.12) + 0.5 * np.sin(2 * np.pi * 180 * t) * np.exp(-t / 0.06)
    hat = sig.sosfilt(sig.butter(2, min(7000, 0.4 * rate) / (rate / 2), "highpass", output="sos"),
                      rng.standard_normal(len(t))) * np.exp(-t / 0.03) * 0.5
    for k, at in enumerate(range(int(rng.uniform(0, beat)), n, beat // 2)):
        hit = hat + (kick if k % 4 == 0 else snare if k % 4 == 2 else 0.0)
        m = min(len(hit), n - at)
        x[at:at + m] += hit[:m]
    return x * (peak / (np.max(np.abs(x)) + 1e-12))


def draw(seed, index):
    """The voice of this seed and index."""
    rng = np.random.default_rng([seed, index])
    rate = int(rng.choice(RATES))
    blocks = rng.choice(["fixed", "odd", "jitter"])
    if blocks == "jitter":
        top, block_seed = int(rng.choice(FIXED_BLOCKS + ODD_BLOCKS)), int(rng.integers(1, 1 << 20))
        args = ["--block", str(top), "--jitter", "--seed", str(block_seed)]
        block_text = "jittered blocks of 1 to %d (seed %d)" % (top, block_seed)
    else:
        b = int(rng.choice(FIXED_BLOCKS if blocks == "fixed" else ODD_BLOCKS))
        args, block_text = ["--block", str(b)], "blocks of %d" % b
    bpm = 120.0
    if rng.random() < 0.5:
        bpm = float(round(rng.uniform(60, 180)))
        args += ["--tempo", "%g" % bpm]
        block_text += ", play head at %g BPM" % bpm
    args = ["--rate", str(rate)] + args

    family = str(rng.choice(["sung", "tone", "speech", "whisper"], p=[0.5, 0.2, 0.2, 0.1]))
    seconds = rng.uniform(1.5, 4.5)
    made = {"sung": sung, "tone": tone, "speech": speech,
            "whisper": lambda r, s: speech(r, s, whisper=True)}[family](rng, seconds)
    body, held, text = made
    stop_kind = str(rng.choice(["abrupt", "natural"]))
    if stop_kind == "abrupt":
        # Cut where the voice still sounds.
        loud = np.flatnonzero(np.abs(body) > 0.1 * np.max(np.abs(body)))
        body = body[:int(rng.uniform(0.5, 1.0) * loud[-1]) + 1]
    else:
        body = body * ramp(len(body), 0, int(rng.uniform(0.05, 0.3) * INNER))
    held = [(m, a, min(b, len(body))) for m, a, b in held if a < len(body)]
    body = to_rate(body, rate)
    scale = rate / INNER
    held = [(m, int(a * scale), int(b * scale)) for m, a, b in held]

    lead_s = rng.uniform(0.0, 1.5) if rng.random() < 0.7 else 0.0
    lead = int(lead_s * rate)
    x = np.concatenate([np.zeros(lead), body])
    events = []
    if lead:
        events.append("onset after %.2f s of silence" % lead_s)
    clipped = rng.random() < 0.35
    if clipped:
        drive = rng.uniform(0.0, 18.0)
        x *= _db(drive) / np.max(np.abs(x))
        level_text = "normalised and driven %+.1f dB into a hard clip" % drive
    else:
        peak_db = rng.uniform(-40.0, -1.0)
        x *= _db(peak_db) / np.max(np.abs(x))
        level_text = "peak %.1f dBFS" % peak_db
    peak = min(1.0, np.max(np.abs(x)))
    if rng.random() < 0.2:
        under = rng.uniform(6, 24)
        beat_bpm = bpm if "--tempo" in args else float(round(rng.uniform(70, 160)))
        x += drums(rng, len(x), rate, beat_bpm, peak * _db(-under))
        events.append("drums %.0f dB under at %g BPM" % (under, beat_bpm))
    if rng.random() < 0.25:
        floor_db = rng.uniform(-90, -60)
        x += _room(len(x), rate, floor_db, rng)
        events.append("room floor %.0f dBFS" % floor_db)
    if rng.random() < 0.15:
        dc = rng.choice([-1, 1]) * rng.uniform(0.02, 0.3)
        at = 0 if rng.random() < 0.5 else int(rng.uniform(0, len(x)))
        x[at:] += dc
        events.append("DC %+.2f from %.2f s" % (dc, at / rate))
    x = np.clip(x, -1.0, 1.0)
    if rng.random() < 0.2:
        times = np.sort(rng.integers(int(0.03 * rate), len(x), rng.integers(1, 7)))
        for at in times:
            x[at] = np.clip(x[at] + rng.choice([-1, 1]) * min(1.0, peak * _db(rng.uniform(-6, 6))), -1.0, 1.0)
        events.append("impulses at %s s" % ", ".join("%.2f" % (t / rate) for t in times))
    events.append("stops %s" % stop_kind)

    channels = [x]
    if rng.random() < 0.25:
        other = str(rng.choice(["another voice", "a delayed copy", "the first inverted", "noise", "silence"]))
        if other == "another voice":
            y, _, other_text = tone(rng, len(x) / rate)
            y = to_rate(y, rate)[:len(x)]
            y = np.pad(y, (0, len(x) - len(y))) * (peak / (np.max(np.abs(y)) + 1e-12))
            other += " (%s)" % other_text
        elif other == "a delayed copy":
            d = int(rng.uniform(0.001, 0.03) * rate)
            y = np.concatenate([np.zeros(d), x[:len(x) - d]]) * _db(rng.uniform(-6, 0))
        elif other == "the first inverted":
            y = -x
        elif other == "noise":
            y = _room(len(x), rate, 20 * np.log10(peak) - rng.uniform(10, 30), rng)
        else:
            y = np.zeros(len(x))
        channels.append(np.clip(y, -1.0, 1.0))
        events.append("stereo, second channel %s" % other)

    change = None
    if rng.random() < 0.35:
        at = (lead + rng.uniform(0.2, 0.9) * len(body)) / rate
        change = (float(round(at, 3)), int(rng.integers(0, 1 << 16)), int(rng.integers(0, 1 << 16)))

    notes = [(note_name(m), lead + a, lead + a, lead + b) for m, a, b in held]
    rate_text = "%g kHz" % (rate / 1000.0)
    description = "; ".join([text, level_text] + events + ["%s, %s" % (rate_text, block_text)])
    return Voice(seed=seed, index=index, rate=rate, x=np.stack(channels, axis=1), args=args, bpm=bpm,
                 parts=[("voice", 0, 0, len(x))], notes=notes, change=change, text=description)


def _room(n, rate, level_db, rng):
    """Pink noise at an RMS of level_db."""
    spectrum = np.fft.rfft(rng.standard_normal(n))
    k = np.arange(len(spectrum), dtype=float)
    k[0] = np.inf
    x = np.fft.irfft(spectrum / np.sqrt(k), n)
    return x * (_db(level_db) / (np.sqrt(np.mean(np.square(x))) + 1e-30))


def write(voice, path, tail_s=0.0, mono=False):
    """The voice with tail_s of silence after it (the first channel only when mono)."""
    x = voice.x[:, :1] if mono else voice.x
    x = np.concatenate([x, np.zeros((int(round(tail_s * voice.rate)), x.shape[1]))])
    sf.write(path, x.astype(np.float32), voice.rate, subtype="FLOAT")
    return path


def change_time(voice):
    """When a voice's preset changes: its drawn time, or halfway for a voice drawn without one."""
    return voice.change[0] if voice.change else round(0.5 * len(voice.x) / voice.rate, 3)


def render_args(voice, preset, change_to=None):
    """lumora-render's arguments after IN and OUT."""
    out = ["--preset", preset] + voice.args
    if change_to is not None:
        out += ["--preset-at", "%g:%s" % (change_time(voice), change_to)]
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("seed", type=int)
    ap.add_argument("index", type=int)
    ap.add_argument("--out", help="the input file (default SEED_INDEX.wav), or with --render a folder")
    ap.add_argument("--tail", type=float, default=0.0, help="seconds of silence after the voice")
    ap.add_argument("--render", help="path of lumora-render: also render the voice")
    ap.add_argument("--preset", help="preset to render with (a file, uid or name)")
    ap.add_argument("--change-to", help="the preset handed over at the voice's drawn time")
    ap.add_argument("--mono", action="store_true", help="only the first channel")
    args = ap.parse_args()
    voice = draw(args.seed, args.index)
    print("voice %s: %s" % (voice.name, voice.text))
    stem = "%d_%d%s" % (args.seed, args.index, "_mono" if args.mono else "")
    if not args.render:
        path = write(voice, args.out or stem + ".wav", args.tail, args.mono)
        print("wrote %s" % path)
        return 0
    if not args.preset:
        ap.error("--render needs --preset")
    folder = args.out or "."
    os.makedirs(folder, exist_ok=True)
    src = write(voice, os.path.join(folder, stem + "_in.wav"), args.tail, args.mono)
    cmd = [args.render, src, os.path.join(folder, stem + "_out.wav")] + render_args(voice, args.preset, args.change_to)
    print(" ".join(cmd))
    return subprocess.run(cmd).returncode


if __name__ == "__main__":
    sys.exit(main())
