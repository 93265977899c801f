#!/usr/bin/python3
"""Renders every preset file (the factory library, its chain-only bases and the starters) over the
demo vocal and over a second, louder voice (scripts/make_loud_voice.py), at 48 kHz in blocks of 256
and at 44.1 kHz in jittered blocks, and listens for clicks and overs; and over the level voices
(scripts/make_level_voices.py, one file per case: a quiet voice, an abrupt onset after silence,
one vowel held from C3 to C6, a bass on C2, a soprano on C6, a high sung vowel and a vibrato tone
at 48 kHz in blocks of 256; the onset, the bass, the vowel on C6 and the soprano at 96 kHz in
blocks of 256 and at 44.1 kHz in jittered blocks), for levels that follow the note or climb in
silence:

  clicks   isolated steps. The signal above 10 kHz, where a voice has little, is cut into 1 ms
           blocks; a block counts when its peak stands 8 times above the level of the 25 ms on
           either side (the 2 ms next to it left out) and 6 times above the third highest block
           peak among them, so that the edges of a bright wave, which recur every period, do not.
           Counted per channel; events within 20 ms are one.
  peak     the output's sample peak against the input's (dB)
  DC       the mean of the output (dBFS)
  balance  left against right, RMS over the render (dB)
  swing    over the level voices: the spread of the output's RMS against the input's across the
           notes of the one vowel (dB), each note without its first 0.25 s

--check fails when a preset shows more than 3 clicks beyond what "Clean" shows on the same input
and rate, its peak lies more than 9 dB above the input's (on every level voice, its own input's),
or its swing exceeds 6 dB (but for the gates, whose level in a note follows their pattern). It
checks the detector first on signals of known clicks.

    scripts/measure_clicks.py build/tools/lumora-render/lumora-render [--check] [--jobs N]
                              [--presets DIR] [--keep DIR]

Exits 77 (skipped) when Praat, espeak-ng or sox is missing (the louder voice needs them).
"""
import argparse
import glob
import os
import shutil
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.signal as sig
import soundfile as sf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_loud_voice  # noqa: E402
import measure_factory_presets as mf  # noqa: E402

SKIP = 77
CASES = (("48k", ["--rate", "48000", "--block", "256"]),
         ("44.1k jitter", ["--rate", "44100", "--block", "512", "--jitter"]))
MORE_THAN_CLEAN = 3
PEAK_OVER_INPUT_DB = 9.0
SWING_DB = 6.0
ONE_VOWEL = tuple(v for v in mf.LEVEL_VOICES if v.startswith("vowel_a_"))


# ---- the detector -------------------------------------------------------------------------------

HIGH_HZ = 10000.0
BLOCK_S, SIDE_S, GAP_S, MERGE_S = 0.001, 0.025, 0.002, 0.020
OVER_LEVEL, OVER_THIRD, FLOOR_DB = 8.0, 6.0, -66.0


def channel_events(x, fs):
    """Times (s) and strengths (peak over the surrounding level) of the isolated steps of one
    channel."""
    b, a = sig.butter(4, HIGH_HZ / (fs / 2.0), "high")
    h = np.abs(sig.lfilter(b, a, x))
    n = max(1, int(round(BLOCK_S * fs)))
    count = len(h) // n
    blocks = h[:count * n].reshape(count, n)
    peak = blocks.max(axis=1)
    energy = np.square(blocks).sum(axis=1)
    side, gap = int(round(SIDE_S / BLOCK_S)), int(round(GAP_S / BLOCK_S))
    around = np.concatenate([np.arange(-side, -gap), np.arange(gap + 1, side + 1)])
    at = np.arange(side, count - side)
    if len(at) == 0:
        return []
    neighbours = at[:, None] + around[None, :]
    third = np.sort(peak[neighbours], axis=1)[:, -3]
    level = np.sqrt(energy[neighbours].sum(axis=1) / (len(around) * n))
    strength = peak[at] / np.maximum(level, 10.0 ** (FLOOR_DB / 20.0))
    hits = (strength > OVER_LEVEL) & (peak[at] > OVER_THIRD * third)
    return [(at[k] * n / fs, float(strength[k])) for k in np.nonzero(hits)[0]]


def clicks(y, fs):
    """The isolated steps of a render (frames × channels): (time s, strength), merged over the
    channels and within 20 ms."""
    y = np.atleast_2d(np.asarray(y, dtype=float).T).T
    found = sorted(e for c in range(y.shape[1]) for e in channel_events(y[:, c], fs))
    merged = []
    for t, s in found:
        if merged and t - merged[-1][0] < MERGE_S:
            if s > merged[-1][1]:
                merged[-1] = (merged[-1][0], s)
            continue
        merged.append((t, s))
    return merged


def detector_checks():
    """(ok, text) lines: the detector on signals whose clicks are known."""
    fs = 48000
    t = np.arange(2 * fs) / fs
    tone = 0.3 * np.sin(2 * np.pi * 220.0 * t)
    stepped = tone.copy()
    stepped[fs:] += 0.02  # a step of 2 % of full scale under a tone
    crest = 1.0 + 0.25 / 220.0
    gated = tone * (t >= crest)  # a gate opening at once, on a crest of the tone
    ramped = tone * np.clip((t - crest) / 0.0024, 0.0, 1.0)  # the same over 2.4 ms
    # A band-limited sawtooth (harmonics up to 20 kHz): bright edges every period.
    saw = sum(np.sin(2 * np.pi * 110.0 * k * t) / k for k in range(1, 182)) * 0.2
    # A naive one steps once a period: a buzz, not a click.
    naive = 0.3 * (2.0 * ((110.0 * t) % 1.0) - 1.0)
    cases = (("a 2 % step under a tone", stepped, 1), ("a gate opening at once", gated, 1),
             ("a gate opening over 2.4 ms", ramped, 0), ("a steady tone", tone, 0),
             ("a bright sawtooth", saw, 0), ("a naive sawtooth", naive, 0))
    out = []
    for name, x, want in cases:
        got = len(clicks(x[:, None], fs))
        out.append((got == want, "detector: %s gives %d click(s) (%d wanted)" % (name, got, want)))
    return out


def level_checks():
    """(ok, text) lines: the level figures on outputs whose levels are known. Two tones after a
    lead-in of noise, the second after a gap."""
    fs = 48000
    t = np.arange(fs) / fs
    lead, gap = np.full(fs // 2, 1e-5), np.zeros(fs // 4)
    x = np.concatenate([lead, 0.5 * np.sin(2 * np.pi * 220 * t), gap, 0.05 * np.sin(2 * np.pi * 440 * t), gap])
    a, b = len(lead), len(lead) + fs
    segments = [("loud", a, a, b), ("soft", b + len(gap), b + len(gap), b + len(gap) + fs)]
    both = np.stack([x, x], axis=1)
    burst = both.copy()
    burst[b + len(gap):b + len(gap) + fs // 100] *= 4.0  # the soft tone's first 10 ms, 12 dB up
    tail = both.copy()
    tail[b:b + len(gap)] = 1.0  # a tail 6 dB over the loud tone in the gap: its own, not the soft one's
    cases = (("the input on both channels", both, {"loud": (0.0, 0.0), "soft": (0.0, 0.0)}),
             ("6 dB down", both * 0.5, {"loud": (-6.0, -6.0), "soft": (-6.0, -6.0)}),
             ("an onset 12 dB up for 10 ms", burst, {"loud": (0.0, 0.0), "soft": (12.0, 0.0)}),
             ("a tail into the gap", tail, {"loud": (6.0, 0.0), "soft": (0.0, 0.0)}))
    out = []
    for name, y, want in cases:
        got = mf.level_figures(x, y, fs, segments)
        ok = all(abs(got[v][k] - want[v][k]) < 0.1 for v in want for k in (0, 1))
        out.append((ok, "levels: %s gives %s" % (name, ", ".join("%s %+.1f/%+.1f dB" % (v, *got[v]) for v in want))))
    return out


# ---- renders ------------------------------------------------------------------------------------

class Render:
    pass


def measure(tool, preset, source, case, folder):
    uid = os.path.splitext(os.path.basename(preset))[0]
    name, extra = case
    out = os.path.join(folder, "%s_%s_%s.wav" % (uid, os.path.basename(source)[:-4], name.replace(" ", "_")))
    y, fs, _ = mf.render_file(tool, preset, out, source=source, extra=extra)
    r = Render()
    r.clicks = clicks(y, fs)
    r.peak = mf.peak_dbfs(y)
    r.dc = float(20.0 * np.log10(abs(np.mean(y)) + 1e-12))
    rms = np.sqrt(np.mean(np.square(y), axis=0)) + 1e-20
    r.balance = float(20.0 * np.log10(rms[0] / rms[-1]))
    return uid, source, name, r


def measure_levels(tool, preset, source, folder):
    """The level voices through a preset: {voice: (peak over input dB, RMS against input dB)}."""
    name, extra, path, segments = source
    uid = os.path.splitext(os.path.basename(preset))[0]
    out = os.path.join(folder, "%s_levels_%s.wav" % (uid, name.replace(" ", "_")))
    y, fs, _ = mf.render_file(tool, preset, out, source=path, extra=extra)
    x, _ = sf.read(path, dtype="float64")
    return uid, name, mf.level_figures(x, y, fs, segments)


def swing_db(figures):
    """The spread of the one vowel's loudness over its notes; 0 where the case does not hold them."""
    if not all(v in figures for v in ONE_VOWEL):
        return 0.0
    gains = [figures[v][1] for v in ONE_VOWEL]
    return max(gains) - min(gains)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("render", help="path of lumora-render")
    ap.add_argument("--check", action="store_true", help="pass/fail lines; exit 1 on a failure")
    ap.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 2))
    ap.add_argument("--presets", default=mf.PRESETS, help="folder of preset files (default the factory's)")
    ap.add_argument("--keep", help="keep the inputs and renders in this folder")
    args = ap.parse_args()
    for tool in ("praat", "espeak-ng", "sox"):
        if shutil.which(tool) is None:
            print("%s is not installed: skipped" % tool)
            return SKIP
    tool = os.path.abspath(args.render)
    folder = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="lumora-clicks-")
    os.makedirs(folder, exist_ok=True)
    try:
        loud = os.path.join(folder, "loud_voice.wav")
        sf.write(loud, make_loud_voice.make().astype(np.float32), make_loud_voice.RATE, subtype="FLOAT")
        sources = (mf.DEMO, loud)
        input_peak = {s: mf.peak_dbfs(sf.read(s)[0]) for s in sources}
        presets = sorted(glob.glob(os.path.join(args.presets, "*.json")))
        jobs = [(p, s, c) for p in presets for s in sources for c in CASES]
        with ThreadPoolExecutor(max_workers=args.jobs) as pool:
            # The level voices are made (Praat, sox) while the first renders run.
            making = pool.submit(mf.level_sources, folder)
            done = list(pool.map(lambda j: measure(tool, j[0], j[1], j[2], folder), jobs))
            level_sources = making.result()
            level_jobs = [(p, s) for p in presets for s in level_sources]
            levels = list(pool.map(lambda j: measure_levels(tool, j[0], j[1], folder), level_jobs))
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)

    results = {}
    for uid, source, name, r in done:
        results[(uid, source, name)] = r
    uids = [os.path.splitext(os.path.basename(p))[0] for p in presets]
    columns = [(s, name) for s in sources for name, _ in CASES]
    label = {mf.DEMO: "demo", loud: "loud"}

    level = {(uid, name): figures for uid, name, figures in levels}
    level_names = [name for name, *_ in level_sources]

    print("Clicks per render; peak against the input's (worst); DC (worst); balance L-R (worst |dB|); over the "
          "level voices, the peak against each voice's input (worst, and where) and the swing of the one vowel "
          "(worst)")
    print("%-18s %s | %9s %8s %8s | %9s %-26s %6s" % (
        "preset", " ".join("%17s" % ("%s %s" % (label[s], n)) for s, n in columns), "peak", "DC", "L-R",
        "lvl peak", "at", "swing"))
    for uid in uids:
        rs = [results[(uid, s, n)] for s, n in columns]
        over = max(r.peak - input_peak[s] for r, (s, _) in zip(rs, columns))
        balance = max((r.balance for r in rs), key=abs)
        lp, at = max((p, "%s %s" % (v, n)) for n in level_names for v, (p, _) in level[(uid, n)].items())
        swing = max(swing_db(level[(uid, n)]) for n in level_names)
        print("%-18s %s | %+8.1f %8.1f %+8.1f | %+9.1f %-26s %6.1f" % (
            uid, " ".join("%17d" % len(r.clicks) for r in rs), over, max(r.dc for r in rs), balance, lp, at, swing))
    for uid in uids:
        for s, n in columns:
            c = results[(uid, s, n)].clicks
            if c:
                print("  %s, %s %s: %s" % (uid, label[s], n, ", ".join("%.3f s (%.0f)" % e for e in c[:12])))
    if not args.check:
        return 0

    checks = detector_checks() + level_checks()
    for s, n in columns:
        clean = len(results[("clean", s, n)].clicks) if ("clean", s, n) in results else 0
        for uid in uids:
            r = results[(uid, s, n)]
            where = "%s over the %s voice at %s" % (uid, label[s], n)
            if len(r.clicks) > clean + MORE_THAN_CLEAN:
                checks.append((False, "%s: %d clicks, Clean %d" % (where, len(r.clicks), clean)))
            over = r.peak - input_peak[s]
            if over > PEAK_OVER_INPUT_DB:
                checks.append((False, "%s: peak %.1f dB above the input's (at most %.0f)"
                               % (where, over, PEAK_OVER_INPUT_DB)))
    for uid in uids:
        for n in level_names:
            figures = level[(uid, n)]
            for v in figures:
                if figures[v][0] > PEAK_OVER_INPUT_DB:
                    checks.append((False, "%s over the level voice %s at %s: peak %.1f dB above the input's (at most "
                                   "%.0f)" % (uid, v, n, figures[v][0], PEAK_OVER_INPUT_DB)))
            swing = swing_db(figures)
            if swing > SWING_DB and not mf.CLAIMS.get(uid, {}).get("quieter"):
                checks.append((False, "%s at %s: RMS against the input's swings %.1f dB over %s (%s; at most %.0f)"
                               % (uid, n, swing, ", ".join(v[len("vowel_a_"):] for v in ONE_VOWEL),
                                  " ".join("%+.1f" % figures[v][1] for v in ONE_VOWEL), SWING_DB)))
    failed = [c for c in checks if not c[0]]
    checks.append((True, "%d presets, %d renders: at most %d clicks more than Clean, peaks at most %.0f dB over the "
                   "input's, loudness within %.0f dB from C3 to C6" % (
                       len(uids), len(done) + len(levels), MORE_THAN_CLEAN, PEAK_OVER_INPUT_DB, SWING_DB))
                  if not failed else (False, "%d findings" % len(failed)))
    for ok, text in checks:
        print("%s %s" % ("ok  " if ok else "FAIL", text))
    return 0 if all(ok for ok, _ in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
