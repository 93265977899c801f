#!/usr/bin/python3
"""Makes the voices that the level checks play through every preset, the kinds on which a level
that depends on the note or on silence shows:

  held_<voice>_<note>   a held vowel without vibrato at -1 dBFS (Praat's KlattGrid), from a bass
                        on C2 to a soprano on C6, formants scaled to the voice type
  vowel_a_<note>        one vowel ("a", a tenor's formants) held on C3, C4, C5, E5 and C6 at
                        -1 dBFS: the loudness of a preset should not follow the note
  high_<Hz>             high sung vowels (700 to 900 Hz) with vibrato at -1 dBFS
  onset                 1 s of silence, then a vowel at -3 dBFS that is fully on within 3 ms
  vibrato_tone          a harmonic tone (numpy, 1/k partials up to 18 kHz) around 220 Hz with a
                        5.5 Hz vibrato of ±60 cents, at -1 dBFS
  quiet                 a spoken sentence (espeak-ng) at a peak of -30 dBFS

Every sung voice has a little jitter, shimmer, level drift and breath, as a singer's held note
does; every file starts with 0.5 s of a room's floor (pink noise at -70 dBFS), which stays under
the voices. Mono, 32-bit float. Every run makes the same samples (fixed notes, seeds and voices).

    scripts/make_level_voices.py OUT_DIR [--rates 44100,48000,96000] [--seconds S] [--only a,b]

writes OUT_DIR/<name>_<rate>.wav. As a library: make(name, rate, seconds), NAMES, and sequence()
for several voices in one file with where each lies.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus"))
import corpus  # noqa: E402

SECONDS = 2.0
NOTE = {"C2": 36, "C3": 48, "C4": 60, "C5": 72, "E5": 76, "C6": 84}
# Voice type → (vowel, formant scale, notes). Women's and children's formants lie higher.
VOICES = {"bass": ("o", 0.92, ("C2", "C3")), "tenor": ("a", 1.0, ("C3", "C4")),
          "alto": ("e", 1.12, ("C4", "C5")), "soprano": ("i", 1.2, ("C5", "C6"))}
ONE_VOWEL = ("C3", "C4", "C5", "E5", "C6")
HIGH_HZ = (700, 800, 900)
ONSET_SILENCE_S, ONSET_RISE_S, ONSET_PEAK_DB = 1.0, 0.003, -3.0
QUIET_PEAK_DB = -30.0
# Every file starts with the room alone and keeps it under the voices: the engine's noise
# reduction learns its floor from the quietest frames it hears first, as it would in a session.
ROOM_DB, LEAD_IN_S = -70.0, 0.5
SENTENCE = "Rain in the valley, and the river rolls on."


def _db(d):
    return 10.0 ** (d / 20.0)


def _scaled(x, peak_db):
    return x * (_db(peak_db) / np.max(np.abs(x)))


# What keeps a held note sung rather than stationary (a noise reducer rightly learns a perfectly
# steady tone as noise): cycle-to-cycle jitter of f0 and shimmer of the level, a slow drift of the
# level, and a little breath.
JITTER = 0.005            # relative standard deviation of f0 from cycle to cycle
SHIMMER_DB = 0.4          # standard deviation of the level from cycle to cycle
DRIFT_DB, DRIFT_HZ = 1.0, 0.7
ASPIRATION_DB = 48.0      # against a voicing amplitude of 90 dB


def _klatt(vowel, hz, seconds, scale=1.0, vibrato_hz=0.0, vibrato_cents=0.0, seed=5):
    """A sung KlattGrid vowel at f0 hz (optionally with vibrato), formants scaled."""
    formants, bandwidths = corpus.VOWELS[vowel]
    smooth = [(t, hz * 2.0 ** (vibrato_cents * np.sin(2 * np.pi * vibrato_hz * t) / 1200.0))
              for t in np.arange(0.0, seconds + 0.001, 0.002)]
    f0 = corpus._jittered(smooth, JITTER, seed, seconds)
    # Voicing on after a ramp, one level per cycle: shimmer around a slow drift.
    rng = np.random.default_rng(seed + 1)
    ramp = corpus.VOICING_RAMP
    phase = rng.uniform(0.0, 2 * np.pi)
    voicing = [(0.0, 0.0)]
    for t in np.arange(ramp, seconds - ramp, 1.0 / hz):
        drift = DRIFT_DB * np.sin(2 * np.pi * DRIFT_HZ * t + phase)
        voicing.append((float(t), 90.0 + drift + SHIMMER_DB * float(rng.standard_normal())))
    voicing.append((seconds, 0.0))
    return corpus.klatt_render(seconds, f0, voicing, [f * scale for f in formants], bandwidths, 0.5,
                               aspiration_points=[(0.0, ASPIRATION_DB)], seed=seed)


def held(vowel, scale, note, seconds):
    return lambda rate: _scaled(_klatt(vowel, corpus.midi_to_hz(NOTE[note]), seconds, scale)(rate), -1.0)


def high(hz, seconds):
    # Sopranos tune the first formant up to the note: "a" with its formants raised.
    return lambda rate: _scaled(_klatt("a", hz, seconds, 1.2, 5.5, 40.0, seed=hz)(rate), -1.0)


def onset(seconds):
    """Silence, then a vowel cut in at a steady point and raised over 3 ms (a half cosine)."""
    def make(rate):
        voice = _klatt("a", 196.0, seconds + 0.2, 1.0)(rate)[int(0.1 * rate):]
        voice = voice[:int(round(seconds * rate))]
        rise = int(round(ONSET_RISE_S * rate))
        voice[:rise] *= 0.5 - 0.5 * np.cos(np.pi * np.arange(rise) / rise)
        return np.concatenate([np.zeros(int(round(ONSET_SILENCE_S * rate))), _scaled(voice, ONSET_PEAK_DB)])
    return make


def vibrato_tone(seconds, hz=220.0, vibrato_hz=5.5, cents=60.0, top_hz=18000.0):
    """Partials of amplitude 1/k with fixed random phases on one vibrato phase, each kept under
    top_hz at its highest."""
    def make(rate):
        t = np.arange(int(round(seconds * rate))) / rate
        depth = 2.0 ** (cents / 1200.0) - 1.0
        # Phase of the fundamental: the integral of hz·(1 + depth·sin(2π·v·t)).
        phase = 2 * np.pi * hz * (t + depth * (1.0 - np.cos(2 * np.pi * vibrato_hz * t)) / (2 * np.pi * vibrato_hz))
        rng = np.random.default_rng(7)
        x = np.zeros_like(t)
        top = min(top_hz, 0.45 * rate)
        for k in range(1, int(top / (hz * (1.0 + depth))) + 1):
            x += np.sin(k * phase + rng.uniform(0, 2 * np.pi)) / k
        fade = int(0.01 * rate)
        x[:fade] *= np.linspace(0.0, 1.0, fade)
        x[-fade:] *= np.linspace(1.0, 0.0, fade)
        return _scaled(x, -1.0)
    return make


def quiet(seconds):
    def make(rate):
        espeak = shutil.which("espeak-ng") or "/usr/bin/espeak-ng"
        with tempfile.TemporaryDirectory(prefix="lumora-level-") as tmp:
            wav = os.path.join(tmp, "s.wav")
            subprocess.run([espeak, "-v", "en+f2", "-s", "150", "-w", wav, SENTENCE], check=True,
                           capture_output=True)
            x, sr = sf.read(wav, dtype="float64")
        x = corpus._sox_filter(x, sr, rate)[:int(round(seconds * rate))]
        return _scaled(x, QUIET_PEAK_DB)
    return make


def kinds(seconds=SECONDS):
    """name → make(rate)."""
    out = {}
    for voice, (vowel, scale, notes) in VOICES.items():
        for note in notes:
            out["held_%s_%s" % (voice, note)] = held(vowel, scale, note, seconds)
    for note in ONE_VOWEL:
        out["vowel_a_%s" % note] = held("a", 1.0, note, seconds)
    for hz in HIGH_HZ:
        out["high_%d" % hz] = high(hz, seconds)
    out["onset"] = onset(seconds)
    out["vibrato_tone"] = vibrato_tone(seconds)
    out["quiet"] = quiet(seconds)
    return out


NAMES = tuple(kinds())


def room(n, seed=13):
    """Pink noise (power falling 3 dB per octave) of n samples at an RMS of ROOM_DB: the floor a
    microphone hears between phrases, from a fixed seed."""
    rng = np.random.default_rng(seed)
    spectrum = np.fft.rfft(rng.standard_normal(n))
    k = np.arange(len(spectrum), dtype=float)
    k[0] = np.inf
    x = np.fft.irfft(spectrum / np.sqrt(k), n)
    return x * (_db(ROOM_DB) / np.sqrt(np.mean(np.square(x))))


def sequence(names, rates, seconds=SECONDS, gap_s=0.25, made=None):
    """The named voices one after another after a lead-in of LEAD_IN_S, gap_s after each (the
    onset brings its own second of silence), all over the room's floor, at each rate:
    {rate: (samples, [(name, first sample, first sample of sound, end sample)])}. made: the
    kinds() of an earlier call to take the voices from (each is synthesised once)."""
    chosen = made if made is not None else kinds(seconds)
    out = {}
    for rate in rates:
        at = int(round(LEAD_IN_S * rate))
        parts, segments = [np.zeros(at)], []
        gap = np.zeros(int(round(gap_s * rate)))
        for name in names:
            x = chosen[name](rate)
            on = int(np.argmax(np.abs(x) > 1e-4))
            parts += [x, gap]
            segments.append((name, at, at + on, at + len(x)))
            at += len(x) + len(gap)
        x = np.concatenate(parts)
        out[rate] = (x + room(len(x)), segments)
    return out


def make(name, rate, seconds=SECONDS):
    """One voice after its lead-in, over the room's floor."""
    return sequence([name], [rate], seconds, gap_s=0.0)[rate][0]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out", help="folder for the WAV files")
    ap.add_argument("--rates", default="44100,48000,96000")
    ap.add_argument("--seconds", type=float, default=SECONDS, help="length of each voice (the onset's after "
                                                                   "its silence)")
    ap.add_argument("--only", default="", help="comma-separated names (default: all)")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    names = args.only.split(",") if args.only else list(NAMES)
    rates = [int(r) for r in args.rates.split(",")]
    for name in names:
        for rate, (x, _) in sequence([name], rates, args.seconds, gap_s=0.0).items():
            path = os.path.join(args.out, "%s_%d.wav" % (name, rate))
            sf.write(path, x.astype(np.float32), rate, subtype="FLOAT")
            print("wrote %s (%.2f s, peak %.1f dBFS)" % (path, len(x) / rate, 20 * np.log10(np.max(np.abs(x)))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
