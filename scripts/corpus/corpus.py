#!/usr/bin/python3
"""Test corpus of voice-like signals with a known f0, made by independent synthesisers.

Praat's KlattGrid makes vowels and sung phrases (f0 contours, vibrato, glides, jitter,
breathiness, whispered stretches), sox makes pulse trains, sweeps, noise and silence, and a sox
high-pass turns a vowel into a missing-fundamental case. Every signal carries its truth: a
piecewise-linear f0 contour (exactly the pitch points handed to the synthesiser) and the stretches
where it is voiced.

Use it as a library:

    import sys; sys.path.insert(0, "scripts/corpus"); import corpus
    clip = corpus.sung_vowel("a", midi=57, cents=30, vibrato_hz=5.5, vibrato_cents=40)
    x = clip.render(48000)                         # float64 samples at 48 kHz
    rows = clip.truth_per_hop(48000, hop=512, frame_len=1024, span=1536, n=len(x))

or from the command line, writing WAV files with a truth CSV beside each (one row per analysis
hop of the engine's framing at that rate, overlap 2):

    scripts/corpus/corpus.py --out build/corpus [--rates 22050,24000,32000,44100,48000] [--jobs 8]

CSV columns: hop (1, 2, …: the hop ends at sample hop × hop_size), end_sample, f0_hz (the true f0
over the hop's analysis frame of frame_len samples, the exponential mean over that frame; 0 unless
the whole frame is voiced), voiced_fraction (share of the long frame of 1.5 × frame_len samples
ending at end_sample that lies in voiced stretches). Ramps into and out of voicing count as not
voiced.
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
from dataclasses import dataclass, field

import numpy as np
import soundfile as sf

PRAAT = shutil.which("praat") or "/usr/bin/praat"
SOX = shutil.which("sox") or "/usr/bin/sox"
PLUGIN_RATES = (22050, 24000, 32000, 44100, 48000)
KLATT_RATE = 44100          # KlattGrid "To Sound" rate; other rates come from sox's resampler
SOX_RATE = 192000           # sox synthesises here (little aliasing) and resamples down
VOICING_RAMP = 0.010        # seconds of voicing on- and offset ramps

# Formants (Hz) and bandwidths of a few vowels, average adult values.
VOWELS = {
    "a": ((750, 1200, 2600, 3400, 4200), (80, 90, 120, 150, 200)),
    "e": ((450, 1950, 2600, 3400, 4200), (60, 90, 120, 150, 200)),
    "i": ((300, 2300, 3000, 3600, 4300), (50, 100, 130, 150, 200)),
    "o": ((480, 850, 2500, 3300, 4200), (60, 80, 120, 150, 200)),
    "u": ((320, 800, 2300, 3300, 4200), (50, 80, 120, 150, 200)),
}


def midi_to_hz(m):
    return 440.0 * 2.0 ** ((m - 69.0) / 12.0)


# ---- Truth --------------------------------------------------------------------------------------

@dataclass
class Clip:
    """One signal and its truth. f0_points: (time s, Hz), linearly interpolated, constant outside;
    voiced: [(start s, end s)] stretches where the voice is fully on."""
    name: str
    kind: str
    duration: float
    f0_points: list
    voiced: list
    make: object = field(repr=False)       # callable(rate) → float64 samples
    description: str = ""

    def render(self, rate):
        return self.make(rate)

    def f0_at(self, t):
        pts = np.asarray(self.f0_points, dtype=float)
        if len(pts) == 0:
            return np.zeros_like(np.asarray(t, dtype=float))
        return np.interp(t, pts[:, 0], pts[:, 1])

    def voiced_mask(self, t):
        t = np.asarray(t, dtype=float)
        m = np.zeros(t.shape, dtype=bool)
        for a, b in self.voiced:
            m |= (t >= a) & (t < b)
        return m

    def truth_per_hop(self, rate, hop, frame_len, span, n):
        """Rows (hop, end_sample, f0_hz, voiced_fraction) for every hop boundary ≤ n samples."""
        rows = []
        step = 1.0 / rate
        for k in range(1, n // hop + 1):
            end = k * hop
            t_long = (end - span + np.arange(0, span, 4)) * step
            frac = float(np.mean(self.voiced_mask(t_long) & (t_long >= 0)))
            t_frame = (end - frame_len + np.arange(0, frame_len, 2)) * step
            f0 = 0.0
            if np.all(self.voiced_mask(t_frame)) and np.all(t_frame >= 0):
                f0 = float(2.0 ** np.mean(np.log2(self.f0_at(t_frame))))
            rows.append((k, end, f0, frac))
        return rows


# ---- Praat KlattGrid ----------------------------------------------------------------------------

def _run(cmd):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s failed: %s" % (cmd[0], r.stderr.strip() or r.stdout.strip()))


def _sox_filter(x, rate_in, rate_out, effects=()):
    """Runs samples through sox effects and its high-quality resampler."""
    with tempfile.TemporaryDirectory(prefix="lumora-corpus-") as tmp:
        a = os.path.join(tmp, "in.wav")
        b = os.path.join(tmp, "out.wav")
        sf.write(a, x, rate_in, subtype="DOUBLE")
        cmd = [SOX, "-R", "-D", a, "-b", "32", "-e", "floating-point", b] + list(effects)
        if rate_out != rate_in:
            cmd += ["rate", "-v", str(rate_out)]
        _run(cmd)
        y, sr = sf.read(b, dtype="float64")
    assert sr == rate_out
    return y


def _resampling(synthesise, native_rate, effects=()):
    """make(rate): the synthesiser's output (made once) resampled to the rate by sox."""
    cache = {}

    def make(rate):
        if "native" not in cache:
            cache["native"] = synthesise()
        if rate not in cache:
            if rate == native_rate and not effects:
                cache[rate] = cache["native"]
            else:
                cache[rate] = _sox_filter(cache["native"], native_rate, rate, effects)
        return cache[rate]

    return make


def klatt_render(duration, f0_points, voicing_points, formants, bandwidths, peak,
                 breathiness_points=(), aspiration_points=(), tilt_db=0.0, open_phase=0.7, seed=1,
                 double_pulsing_points=()):
    """Runs a KlattGrid in Praat and returns a function rate → samples (resampled with sox).
    double_pulsing_points: (time, 0 … 1) where every second glottal pulse closes towards the one
    before it, as in creaky voice: a subharmonic at half the pitch."""
    lines = ["random_initializeWithSeedUnsafelyButPredictably (%d)" % seed,
             'kg = Create KlattGrid: "kg", 0, %.6f, %d, 0, 0, 0, 0, 0, 0' % (duration, len(formants))]
    for t, f in f0_points:
        lines.append("Add pitch point: %.6f, %.6f" % (t, f))
    for t, db in voicing_points:
        lines.append("Add voicing amplitude point: %.6f, %.3f" % (t, db))
    for i, (f, b) in enumerate(zip(formants, bandwidths), start=1):
        lines.append("Add oral formant frequency point: %d, 0, %.1f" % (i, f))
        lines.append("Add oral formant bandwidth point: %d, 0, %.1f" % (i, b))
    for t, db in breathiness_points:
        lines.append("Add breathiness amplitude point: %.6f, %.3f" % (t, db))
    for t, db in aspiration_points:
        lines.append("Add aspiration amplitude point: %.6f, %.3f" % (t, db))
    for t, v in double_pulsing_points:
        lines.append("Add double pulsing point: %.6f, %.3f" % (t, v))
    lines.append("Add spectral tilt point: 0, %.3f" % tilt_db)
    lines.append("Add open phase point: 0, %.3f" % open_phase)
    lines.append("snd = To Sound")
    lines.append("Scale peak: %.6f" % peak)
    lines.append('Save as 32-bit WAV file: wav$')

    def synthesise():
        with tempfile.TemporaryDirectory(prefix="lumora-corpus-") as tmp:
            script = os.path.join(tmp, "klatt.praat")
            wav = os.path.join(tmp, "klatt.wav")
            with open(script, "w") as f:
                f.write("form Synthesis\n    sentence wav\nendform\n")
                f.write("\n".join(lines) + "\n")
            _run([PRAAT, "--run", script, wav])
            x, sr = sf.read(wav, dtype="float64")
        assert sr == KLATT_RATE
        return x

    return _resampling(synthesise, KLATT_RATE)


def _voicing_envelope(stretches, duration, on_db=90.0):
    """Voicing amplitude points: on at on_db inside the stretches with ramps, off (0 dB) outside."""
    pts = [(0.0, 0.0)]
    for a, b in stretches:
        pts += [(max(a - VOICING_RAMP, 0.0), 0.0), (a, on_db), (b, on_db), (min(b + VOICING_RAMP, duration), 0.0)]
    pts.append((duration, 0.0))
    return sorted(set(pts))


def _jittered(points, jitter, seed, duration):
    """Adds cycle-to-cycle f0 steps of relative standard deviation `jitter` to a contour."""
    if jitter <= 0:
        return points
    rng = np.random.default_rng(seed)
    pts = np.asarray(points, dtype=float)
    out = []
    t = 0.0
    while t < duration:
        f = float(np.interp(t, pts[:, 0], pts[:, 1]))
        g = f * (1.0 + jitter * float(rng.standard_normal()))
        period = 1.0 / f
        out += [(t, g), (min(t + period * 0.999, duration), g)]
        t += period
    return out


def _contour(duration, f0_of_t, step=0.002):
    t = np.arange(0.0, duration + step / 2, step)
    return [(float(a), float(f0_of_t(a))) for a in t]


def klatt_clip(name, kind, vowel, duration, f0_of_t, peak=0.5, vibrato_hz=0.0, vibrato_cents=0.0,
               jitter=0.0, breathiness_db=None, aspiration_db=None, tilt_db=0.0, voiced=None,
               whisper_db=None, seed=1, description=""):
    """A KlattGrid vowel with an f0 contour; vibrato, jitter, breathiness and whispered (unvoiced,
    aspirated) stretches are optional. voiced: stretches [(a, b)], default the whole clip less
    the ramps."""
    def f0(t):
        v = f0_of_t(t)
        if vibrato_hz > 0:
            v *= 2.0 ** (vibrato_cents * math.sin(2.0 * math.pi * vibrato_hz * t) / 1200.0)
        return v

    smooth = _contour(duration, f0)
    points = _jittered(smooth, jitter, seed, duration)
    if voiced is None:
        voiced = [(VOICING_RAMP + 0.005, duration - VOICING_RAMP - 0.005)]
    formants, bandwidths = VOWELS[vowel]
    breath = [(0.0, breathiness_db)] if breathiness_db is not None else []
    asp = []
    if aspiration_db is not None:
        asp = [(0.0, aspiration_db)]
    if whisper_db is not None:
        # Aspiration alone in the gaps between voiced stretches, quiet under the voice.
        asp = [(0.0, whisper_db)]
        for a, b in voiced:
            asp += [(a - VOICING_RAMP, whisper_db), (a, 0.0), (b, 0.0), (b + VOICING_RAMP, whisper_db)]
        asp = sorted(asp)
    make = klatt_render(duration, points, _voicing_envelope(voiced, duration), formants, bandwidths, peak,
                        breath, asp, tilt_db, seed=seed)
    # Truth: the contour as handed to Praat (jittered points included).
    return Clip(name, kind, duration, points, voiced, make, description)


def sung_vowel(vowel="a", midi=57.0, cents=0.0, vibrato_hz=5.5, vibrato_cents=40.0, duration=2.0, peak=0.5,
               name=None):
    """A steady sung vowel at a MIDI note plus `cents`, with vibrato."""
    f = midi_to_hz(midi + cents / 100.0)
    return klatt_clip(name or "sung_%s_%g_%+gc" % (vowel, midi, cents), "vibrato", vowel, duration,
                      lambda t: f, peak=peak, vibrato_hz=vibrato_hz, vibrato_cents=vibrato_cents,
                      description="MIDI %g %+g cents, vibrato %g Hz ±%g cents" % (midi, cents, vibrato_hz,
                                                                                 vibrato_cents))


def sung_phrase(notes, name="phrase", vowel="a", note_s=0.45, gap_s=0.12, glide_s=0.06, vibrato_hz=5.5,
                vibrato_cents=35.0, peak=0.5, seed=3):
    """Notes (MIDI) with legato glides between them, and short whispered gaps after every third
    note: labelled voiced and unvoiced stretches."""
    t, stretches, pts = 0.05, [], []
    start = t
    for i, m in enumerate(notes):
        f = midi_to_hz(m)
        pts.append((t + (glide_s if i else 0.0), f))
        t += note_s
        pts.append((t, f))
        if i % 3 == 2 and i + 1 < len(notes):
            stretches.append((start, t))
            t += gap_s
            start = t
    stretches.append((start, t))
    duration = t + 0.05
    base = np.asarray(pts)

    def f0(x):
        return float(np.interp(x, base[:, 0], base[:, 1]))

    return klatt_clip(name, "phrase", vowel, duration, f0, peak=peak, vibrato_hz=vibrato_hz,
                      vibrato_cents=vibrato_cents, voiced=stretches, whisper_db=55.0, seed=seed,
                      description="sung notes %s with glides and whispered gaps" % ",".join("%g" % m for m in notes))


# ---- sox ----------------------------------------------------------------------------------------

def sox_render(synth_args, peak_db, duration):
    """sox synthesis at SOX_RATE without its DC offset (a pulse train's mean), normalised to a peak
    level, resampled to each rate."""
    def synthesise():
        with tempfile.TemporaryDirectory(prefix="lumora-corpus-") as tmp:
            raw = os.path.join(tmp, "synth.wav")
            _run([SOX, "-R", "-D", "-n", "-r", str(SOX_RATE), "-b", "32", "-e", "floating-point", raw,
                  "synth", "%.6f" % duration] + list(synth_args))
            x, _ = sf.read(raw, dtype="float64")
        x = x - np.mean(x)
        return x * (10.0 ** (peak_db / 20.0) / np.max(np.abs(x)))

    return _resampling(synthesise, SOX_RATE)


def pulse_train(name, f0_start, f0_end=None, duration=1.5, duty=10.0, peak_db=-6.0):
    """A sox square wave of small duty cycle (a pulse train), steady or swept exponentially."""
    if f0_end is None or f0_end == f0_start:
        freq = "%.6f" % f0_start
        pts = [(0.0, f0_start), (duration, f0_start)]
    else:
        freq = "%.6f/%.6f" % (f0_start, f0_end)
        pts = _contour(duration, lambda t: f0_start * (f0_end / f0_start) ** (t / duration), step=0.001)
    make = sox_render(["square", freq, "0", "0", "%g" % duty], peak_db, duration)
    return Clip(name, "pulse", duration, pts, [(0.0, duration)], make,
                "pulse train %g%% duty, %s Hz" % (duty, freq))


def missing_fundamental(name, vowel, f0, duration=1.5, peak=0.5):
    """A KlattGrid vowel with everything below 1.5 × f0 removed by a steep sox high-pass."""
    clip = klatt_clip(name, "missing_f0", vowel, duration, lambda t: f0, peak=peak)
    vowel_at_klatt_rate = clip.make
    clip.make = _resampling(lambda: vowel_at_klatt_rate(KLATT_RATE), KLATT_RATE,
                            effects=["sinc", "-a", "100", "%.1f" % (1.5 * f0)])
    clip.description = "vowel /%s/ at %g Hz high-passed at %g Hz" % (vowel, f0, 1.5 * f0)
    return clip


def noise(name, colour="white", duration=1.0, peak_db=-20.0):
    return Clip(name, "noise", duration, [], [], sox_render([colour + "noise"], peak_db, duration),
                "%s noise, peak %g dBFS" % (colour, peak_db))


def silence(name="silence", duration=1.0):
    return Clip(name, "silence", duration, [], [], lambda rate: np.zeros(int(round(duration * rate))), "zeros")


# ---- The standard set ---------------------------------------------------------------------------

def standard_set():
    """The pitch detector's evaluation set (also usable as labelled voiced/unvoiced material)."""
    clips = []
    vowels = "aeiou"
    # Steady vowels across the range, at different levels.
    for i, (f, peak) in enumerate([(82, 0.5), (98, 0.3), (110, 0.5), (131, 0.1), (147, 0.5), (175, 0.05),
                                   (196, 0.5), (233, 0.3), (262, 0.5), (311, 0.1), (349, 0.5), (415, 0.3),
                                   (466, 0.5), (554, 0.2), (622, 0.5), (740, 0.3), (831, 0.5), (988, 0.4)]):
        v = vowels[i % 5]
        clips.append(klatt_clip("steady_%s_%d" % (v, f), "steady", v, 1.0, lambda t, f=f: f, peak=peak,
                                description="vowel /%s/ at %d Hz, peak %g" % (v, f, peak)))
    # Glides.
    for name, v, f1, f2, d in [("glide_up_80_320", "a", 80, 320, 2.0), ("glide_down_900_220", "i", 900, 220, 2.0),
                                ("glide_up_150_600", "o", 150, 600, 1.5), ("glide_down_500_90", "e", 500, 90, 2.0)]:
        clips.append(klatt_clip(name, "glide", v, d, lambda t, f1=f1, f2=f2, d=d: f1 * (f2 / f1) ** (t / d),
                                description="/%s/ gliding %d → %d Hz in %g s" % (v, f1, f2, d)))
    # Vibrato.
    for v, m, c, rate, depth in [("a", 45, 0, 5.0, 30), ("e", 57, 0, 5.5, 50), ("o", 64, 0, 6.0, 60),
                                 ("i", 76, 0, 6.5, 70), ("a", 57, 30, 5.5, 40), ("u", 83, 0, 5.5, 40)]:
        clips.append(sung_vowel(v, m, c, rate, depth, duration=1.5))
    # Jitter and breathiness.
    for name, v, f, jit, breath, asp in [("jitter1_120", "a", 120, 0.01, None, None),
                                         ("jitter2_250", "e", 250, 0.02, None, None),
                                         ("breathy_180", "a", 180, 0.005, 65.0, 45.0),
                                         ("breathy_300", "o", 300, 0.005, 70.0, 50.0),
                                         ("breathy_520", "i", 520, 0.0, 70.0, 55.0)]:
        clips.append(klatt_clip(name, "jitter" if breath is None else "breathy", v, 1.2, lambda t, f=f: f,
                                jitter=jit, breathiness_db=breath, aspiration_db=asp, tilt_db=10.0 if breath else 0.0,
                                seed=int(f), description="/%s/ %d Hz, jitter %g%%%s" % (
                                    v, f, jit * 100, ", breathy" if breath else "")))
    # Sung phrases with whispered gaps (labelled unvoiced stretches).
    clips.append(sung_phrase([55, 57, 59, 60, 62, 64, 62, 60], name="phrase_low", vowel="a"))
    clips.append(sung_phrase([67, 69, 71, 72, 74, 76, 79, 81], name="phrase_high", vowel="o", seed=4))
    # Pulse trains.
    for f in (90, 250, 500, 950):
        clips.append(pulse_train("pulse_%d" % f, f))
    clips.append(pulse_train("pulse_sweep_100_800", 100, 800, duration=2.0, duty=20.0))
    # Missing fundamental.
    clips.append(missing_fundamental("missing_f0_160", "a", 160))
    clips.append(missing_fundamental("missing_f0_240", "o", 240))
    # Nothing to find.
    clips.append(silence())
    clips.append(noise("noise_white", "white", peak_db=-20.0))
    clips.append(noise("noise_pink", "pink", peak_db=-10.0))
    return clips


# The engine's frame length by sample rate.
FRAME_LEN = {8000: 256, 11025: 256, 16000: 512, 22050: 512, 24000: 512, 32000: 1024, 44100: 1024, 48000: 1024,
             88200: 2048, 96000: 2048, 176400: 4096, 192000: 4096}


def framing(rate):
    """The engine's framing at a rate with overlap 2: (hop, frame_len, span)."""
    n = FRAME_LEN[rate]
    return n // 2, n, n + n // 2


def write_clip(clip, out_dir, rates):
    for rate in rates:
        d = os.path.join(out_dir, str(rate))
        os.makedirs(d, exist_ok=True)
        x = clip.render(rate)
        sf.write(os.path.join(d, clip.name + ".wav"), x.astype(np.float32), rate, subtype="PCM_16")
        hop, n, span = framing(rate)
        with open(os.path.join(d, clip.name + ".csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["hop", "end_sample", "f0_hz", "voiced_fraction"])
            for k, end, f0, frac in clip.truth_per_hop(rate, hop, n, span, len(x)):
                w.writerow([k, end, "%.4f" % f0, "%.4f" % frac])
    return clip.name


def _write_named(name, out_dir, rates):
    return write_clip(next(c for c in standard_set() if c.name == name), out_dir, rates)


def main():
    ap = argparse.ArgumentParser(description="Writes the pitch test corpus (WAV + truth CSV per rate).")
    ap.add_argument("--out", required=True, help="output folder; one subfolder per rate")
    ap.add_argument("--rates", default=",".join(str(r) for r in PLUGIN_RATES))
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--only", default="", help="comma-separated clip names (default: all)")
    ap.add_argument("--if-stale", action="store_true",
                    help="do nothing when the folder was written by this same script with the same options")
    args = ap.parse_args()
    rates = [int(r) for r in args.rates.split(",") if r]
    with open(os.path.abspath(__file__), "rb") as f:
        stamp = hashlib.sha256(f.read() + repr((rates, args.only)).encode()).hexdigest()
    stamp_path = os.path.join(args.out, "stamp")
    if args.if_stale and os.path.exists(stamp_path):
        with open(stamp_path) as f:
            if f.read().strip() == stamp:
                print("corpus in %s is up to date" % args.out)
                return 0
    clips = standard_set()
    if args.only:
        keep = set(args.only.split(","))
        clips = [c for c in clips if c.name in keep]
    os.makedirs(args.out, exist_ok=True)
    # Processes, not threads: clips hold closures, so each worker rebuilds the set and picks its own.
    names = [c.name for c in clips]
    with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for _ in pool.map(_write_named, names, [args.out] * len(names), [rates] * len(names)):
            pass
    with open(os.path.join(args.out, "index.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["name", "kind", "duration_s", "description"])
        for c in clips:
            w.writerow([c.name, c.kind, "%.3f" % c.duration, c.description])
    with open(stamp_path, "w") as f:
        f.write(stamp + "\n")
    print("corpus: %d clips at %s Hz in %s" % (len(clips), ",".join(map(str, rates)), args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
