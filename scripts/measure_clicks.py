#!/usr/bin/python3
"""Renders every preset file (the factory library, its chain-only bases and the starters) over
fixed voices and over voices drawn at random (scripts/random_voices.py), and holds each render to
the rules below.

Fixed voices: the demo vocal and a second, louder voice (scripts/make_loud_voice.py) at 48 kHz in
blocks of 256 and at 44.1 kHz in jittered blocks; the level voices (scripts/make_level_voices.py:
a quiet voice, an abrupt onset after silence, one vowel held from C3 to C6, a bass on C2, a
soprano on C6, a high sung vowel and a vibrato tone at 48 kHz in blocks of 256; the onset, the
bass, the vowel on C6 and the soprano at 96 kHz in blocks of 256 and at 44.1 kHz in jittered
blocks). Drawn voices: those of one seed (--seed, --voices), each through Clean and a share of
the presets (--per-voice, so that every preset meets several voices), with silence after the
voice for its tail; and the committed cases of random_voice_cases.txt, seeds that once failed.

  peak     the output's sample peak against the input's (each level voice against its own)
  clicks   isolated steps. The signal above 10 kHz, where a voice has little, is cut into 1 ms
           blocks; a block counts when its peak stands 8 times above the level of the 25 ms on
           either side (the 2 ms next to it left out) and 6 times above the third highest block
           peak among them, so that the edges of a bright wave, which recur every period, do not.
           Counted per channel; events within 20 ms are one. A click of the output that follows one
           of the input's own (an impulse, an onset, a DC step, a drum) by the processing's own
           spread (60 ms, plus the reverb's pre-delay and longest comb) or by one of the echo's
           delays (any sum of its left and right times within its tail) is the input's, not counted.
           The echo's passes of an output's click on one of the input's edges (below) are the
           input's too: its first two, and each later one that lands one delay (to 2 ms) after a
           pass let off before it.
           The output is looked at from the processor's first sample, before the latency the tool
           takes off; the input with the silence after it (an abrupt stop is its own step); the
           input's own steps are found under the floor too (-66 dBFS), and from
           half the strength (a steady bright wave's edges stand only about 9 over). Three edges
           in a row one period apart (up to C1's) and within 3 times each other's height are a
           tone's, and so is an output's step on one of the input's own edges, recurring ones too
           (or up to 1024 samples of the engine's rate after one, where a group vibrato plays the
           input that late), and a step no stronger than the output's step on an edge that follows
           it by up to a group chorus's shortest delay plus depth (a time-domain double's frame):
           the edge played again
  step     at a preset change (lumora-render --preset-at): a click within 20 ms before to 50 ms
           after the hand-over that neither preset's own render shows there (as a click, or as
           one of its edges at the same time)
  tail     after the input stops (silence from there), the output's level (50 ms RMS) against
           what the preset states: its own or the input's loudest level for a hold, then a fall
           of 60 dB per its stated time, down to 60 dB under the input's loudest 50 ms; and when
           the output stays 60 dB under the input
  swing    over held notes of one vowel from C3 to C6: the output's RMS against the input's, the
           largest difference between two notes (dB) beyond what a compressor's answer to their
           input levels explains (the louder may gain up to its lead less, no more), each note
           without its first 0.25 s
  stereo   a stereo input with two different sides: the processor hears the first channel, so the
           output must be the same as that of the first channel alone

--check fails when a render's peak lies more than 9 dB above the input's, it shows more clicks
than Clean on the same input and rendering, it steps at a preset change, its tail stands more
than 3 dB (a level's own unrest from window to window) over what the preset states, its swing
exceeds 6 dB (but for the gates, whose level in a note follows their pattern), or a stereo
input's output differs from its first channel's. A preset states its tail through its echo and
reverb data (stated_tail below): it may hold for the voice's own release (1 s), the echo's
longest delay and the reverb's pre-delay, then falls 60 dB over the sum of its echo's 60 dB time
(its longest delay times 60 dB over its loop gain in dB, the loop gain from its own and crossed
feedback as the delay's loop guard computes it) and its reverb's (its longest comb at the
engine's rate times 60 dB over its comb gain in dB, the comb gain from its room size). At most
20 s after the voice are rendered. Each render's DC and left/right balance are printed beside.
The measures are checked first on signals whose answers are known.
Findings listed in click_check_open.txt (RULE PRESET INPUT, as a FAIL line names them) are known
and still open: they are printed as "open" and do not fail the check.

    scripts/measure_clicks.py build/tools/lumora-render/lumora-render [--check] [--jobs N]
                              [--presets DIR] [--keep DIR] [--seed S] [--voices N] [--per-voice K]
                              [--no-fixed]

Exits 77 (skipped) when Praat, espeak-ng or sox is missing (the fixed voices need them).
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import numpy as np
import scipy.signal as sig
import soundfile as sf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_loud_voice  # noqa: E402
import measure_factory_presets as mf  # noqa: E402
import random_voices as rv  # noqa: E402

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
CASES_FILE = os.path.join(HERE, "random_voice_cases.txt")
# Findings known and still open: listed, they are printed but do not fail the check; one that no
# longer breaks its rule is said, so that the list only shrinks.
OPEN_FILE = os.path.join(HERE, "click_check_open.txt")
ENGINE_PRESETS = os.path.join(mf.ROOT, "vocoder", "src", "vocoder", "preset_structs.cpp")
FIXED_CASES = (("48k", ["--rate", "48000", "--block", "256"]),
               ("44.1k jitter", ["--rate", "44100", "--block", "512", "--jitter"]))
CI_SEED, CI_VOICES, PER_VOICE = 63, 24, 8
MORE_THAN_CLEAN = 0
PEAK_OVER_INPUT_DB = 9.0
SWING_DB = 6.0
TAIL_DB = 60.0
SWING_NOTES = (48, 84)                # C3 to C6
STEREO_SAME_DB = -100.0               # a difference under this, against the output's peak, is none
RELEASE_S = 1.0                       # the voice's own release, on top of the echo and reverb
TAIL_RENDER_S = 20.0                  # silence rendered after a voice at the most
TAIL_SLACK_DB = 3.0                   # a tail's level from one 50 ms window to the next
LATENCY_ROOM_S = 0.1                  # more than any rate's latency


# ---- the detector -------------------------------------------------------------------------------

HIGH_HZ = 10000.0
BLOCK_S, SIDE_S, GAP_S, MERGE_S = 0.001, 0.025, 0.002, 0.020
# Edges that recur every period are a buzz: trains of them are looked for over two periods of C1
# (the octave under the lowest sung note, C2) on either side.
RECUR_S = 0.064
OVER_LEVEL, OVER_THIRD, FLOOR_DB = 8.0, 6.0, -66.0
# An input's step under the floor is still its own: a preset that lifts the highs (a drive, an
# exciter) may carry it over, and the output's click is then the input's.
INPUT_FLOOR_DB = -120.0
# A steady bright wave's edges stand only about 9 times over a level that takes in its other edges,
# so where one falls between two samples its peak dips under 8: the input's edges are listed from
# half that.
INPUT_OVER = OVER_LEVEL / 2.0
EDGE_S = 0.0015   # an output's click on an input's edge: the same 1 ms block or the next
EDGE_HEIGHTS = 3.0  # a tone's edges, one period apart, stand within this factor of each other
CHORUS_MIN_DELAY, CHORUS_MAX_DEPTH_S = 6, 0.05  # the group chorus's shortest delay (samples), deepest sweep
VIBRATO_LAG = 1024  # samples a group vibrato's read head trails the writes by at most (its drift bound)


def in_train(peak, at, gap, reach):
    """Whether each block `at` is one of three edges of about its height in a row one period apart
    (a period of more than `gap` blocks and up to half of `reach`, give or take a block): a tone's
    edges, which a gate that lets through only a few periods at a time leaves without others
    around them."""
    out = np.zeros(len(at), dtype=bool)
    here = peak[at] / EDGE_HEIGHTS
    for d in range(gap + 1, (reach - 1) // 2 + 1):
        near = lambda k: np.max([peak[at + k + e] for e in (-1, 0, 1)], axis=0) > here
        back, ahead = near(-d), near(d)
        out |= (back & ahead) | (ahead & near(2 * d)) | (back & near(-2 * d))
    return out


def channel_events(x, fs, floor_db=FLOOR_DB, recurring=False, over=OVER_LEVEL):
    """Times (s) and strengths (peak over the surrounding level) of the isolated steps of one
    channel (with `recurring`, also of the steps that recur, a tone's edges)."""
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
    recur = int(round(RECUR_S / BLOCK_S))
    padded = np.concatenate([np.zeros(recur), peak, np.zeros(recur)])
    level = np.sqrt(energy[neighbours].sum(axis=1) / (len(around) * n))
    strength = peak[at] / np.maximum(level, 10.0 ** (floor_db / 20.0))
    alone = (peak[at] > OVER_THIRD * third) & ~in_train(padded, recur + at, gap, recur)
    hits = (strength > over) & (recurring | alone)
    return [(at[k] * n / fs, float(strength[k])) for k in np.nonzero(hits)[0]]


def off_edges(events, edges, lag=0.0):
    """The events that do not fall on one of the `edges` (s), or up to `lag` (s) after one."""
    edges = np.sort(np.asarray(edges, dtype=float))
    times = np.array([t for t, _ in events], dtype=float)
    first = np.searchsorted(edges, times - lag - EDGE_S, side="left")
    last = np.searchsorted(edges, times + EDGE_S, side="right")
    return [e for e, a, b in zip(events, first, last) if a == b]


def off_copies(off, events, reach):
    """The events of `off` (those not on an input's edge) that are no late copy of an edge: a chorus
    or a double plays the input again up to `reach` s later, so a step that follows one of the
    output's steps on an edge by that much at most, and is no stronger, is that edge's again."""
    if reach <= 0.0:
        return off
    kept = set(off)
    on = [e for e in events if e not in kept]
    return [(t, s) for t, s in off if not any(t - reach - EDGE_S <= u < t and v >= s for u, v in on)]


def clicks(y, fs, floor_db=FLOOR_DB, edges=(), lag=0.0, copies=0.0):
    """The isolated steps of a render (frames × channels): (time s, strength), merged over the
    channels and within 20 ms; those on one of the input's `edges` (or up to `lag` s after one),
    and their copies up to `copies` s later (off_copies), left out first."""
    y = np.atleast_2d(np.asarray(y, dtype=float).T).T
    events = [e for c in range(y.shape[1]) for e in channel_events(y[:, c], fs, floor_db)]
    found = sorted(off_copies(off_edges(events, edges, lag), events, copies))
    merged = []
    for t, s in found:
        if merged and t - merged[-1][0] < MERGE_S:
            if s > merged[-1][1]:
                merged[-1] = (merged[-1][0], s)
            continue
        merged.append((t, s))
    return merged


OWN_SPREAD = (-0.025, 0.06)   # the processing's own spread of an input's click (s)
ECHO_S = 0.002                # an echo's pass against its delay: a block either way, the delay kept to the ms


def silence_lead(fs):
    """Samples of silence put before a signal so that its first 25 ms are looked at too."""
    return int(round((SIDE_S + BLOCK_S) * fs))


def clicks_after_silence(y, fs, floor_db=FLOOR_DB, edges=(), lag=0.0, copies=0.0):
    """The clicks of a signal that starts from silence, as a render or an input does: its first
    25 ms are looked at too."""
    lead = silence_lead(fs)
    y = np.atleast_2d(np.asarray(y, dtype=float).T).T
    return [(t - lead / fs, s) for t, s in clicks(np.concatenate([np.zeros((lead, y.shape[1])), y]), fs, floor_db,
                                                  np.asarray(edges, dtype=float) + lead / fs, lag, copies)]


def input_edges(x, fs):
    """Times (s) of every step of an input, its tone's recurring edges too: a gate that lets
    through only one or two periods of a bright voice leaves its edges standing alone."""
    lead = silence_lead(fs)
    return np.array([t - lead / fs for t, _ in channel_events(np.concatenate([np.zeros(lead), x]), fs,
                                                                 INPUT_FLOOR_DB, recurring=True, over=INPUT_OVER)])


def heard(x, fs):
    """The input's own clicks and edges (input_edges), from what the processor hears: its first
    channel `x` and the silence rendered after it. Its last 25 ms are looked at too, so that an
    abrupt stop is the input's step, and the output's click on it (and its echoes) the input's."""
    x = np.concatenate([x, np.zeros(int(0.1 * fs))])
    return clicks_after_silence(x, fs, INPUT_FLOOR_DB), input_edges(x, fs)


def unexplained(found, input_clicks, delays=(), spread=OWN_SPREAD[1], echoed=(), echoed_delays=None):
    """The clicks of `found` that are not the input's own clicks: not within (-25 ms, spread)
    after an input click, nor after one by any of the echo's `delays` (s); nor within 20 ms after
    one of the output's `echoed` clicks (those already put down to the input's edges) by one of
    `echoed_delays` (default `delays`). A click let off as such an echo is echoed in turn where
    one lands on its pass to within 2 ms (a loop repeats it to the sample): a slow loop carries a
    click on over more passes than `echoed_delays` reach, as long as each pass shows it."""
    shifts = np.concatenate([[0.0], np.asarray(delays, dtype=float)])
    starts = np.sort((np.array([t for t, _ in input_clicks])[:, None] + shifts[None, :]).ravel())
    reach = np.asarray(delays if echoed_delays is None else echoed_delays, dtype=float)
    first = np.sort((np.array([t for t, _ in echoed])[:, None] + reach[None, :]).ravel())
    passed = []
    out = []
    for t, s in sorted(found):
        k = np.searchsorted(starts, t - spread, side="left")
        if k < len(starts) and starts[k] <= t - OWN_SPREAD[0]:
            continue
        k = np.searchsorted(first, t - MERGE_S, side="left")
        if (k < len(first) and first[k] <= t + MERGE_S) or \
                any(np.any(np.abs(t - u - reach) <= ECHO_S) for u in passed):
            passed.append(t)
            continue
        out.append((t, s))
    return out


def own_clicks(found, off, input_clicks, delays=(), period=0.0, spread=OWN_SPREAD[1]):
    """The output's own clicks among `off`, a render's clicks (`found`) less those on the input's
    edges. The echo (`delays`, its longest `period` s) repeats what it is sent: a click put down
    to an input's edge comes back as the input's too, over its first two passes (later ones are
    quieter and would cover much of a long tail) and on from each pass that shows it."""
    kept = {t for t, _ in off}
    return unexplained(off, input_clicks, delays, spread, [c for c in found if c[0] not in kept],
                       [d for d in delays if d <= 2.0 * period])


def render_edges(y, fs):
    """Times (s) of every step of a render (frames × channels), its tone's recurring edges too."""
    return np.concatenate([input_edges(y[:, c], fs) for c in range(y.shape[1])])


def step_clicks(changed, own, at, fs, own_edges=()):
    """Clicks of a render with a preset change at sample `at` (in the output) that lie within 20 ms
    before to 50 ms after it and that neither preset's own render shows: none of its clicks (`own`:
    lists of clicks) within 20 ms of them, none of its steps (`own_edges`, s) on them. A preset's
    edge that its render hides among others (a chorus's copy of it, a buzz) may stand alone while
    the others fade in, and is then still the preset's own, not the change's."""
    t0 = at / fs
    near = off_edges([(t, s) for t, s in changed if t0 - 0.02 <= t <= t0 + 0.05], own_edges)
    return [(t, s) for t, s in near if not any(abs(t - u) < MERGE_S for clicks_of in own for u, _ in clicks_of)]


# ---- levels -------------------------------------------------------------------------------------

WINDOW_S = 0.05


def rms_db(x, fs):
    """RMS (dBFS) of consecutive 50 ms windows, the loudest channel of each."""
    x = np.atleast_2d(np.asarray(x, dtype=float).T).T
    n = max(1, int(round(WINDOW_S * fs)))
    count = len(x) // n
    p = np.mean(np.square(x[:count * n].reshape(count, n, x.shape[1])), axis=1).max(axis=1)
    return 10.0 * np.log10(p + 1e-30)


def tail_figures(x, y, fs, stop, hold, fall):
    """The tail after `stop` (samples) against what a preset states: the output (50 ms windows)
    may stay at its own loudest level before the stop, or the input's (a DC offset that ends with
    the input thumps through any DC blocker), for `hold` seconds, must then fall 60 dB per `fall`
    seconds, and need never fall below 60 dB under the input's loudest 50 ms.
    Returns (dB over that line at worst, when (s after the stop), seconds until the output stays
    60 dB under the input)."""
    ref_in = float(np.max(rms_db(x[:stop], fs)))
    ref_out = max(ref_in, float(np.max(rms_db(y[:stop], fs))))
    floor = max(ref_in - TAIL_DB, -140.0)
    after = rms_db(y[stop:], fs)
    t = (np.arange(len(after)) + 1) * WINDOW_S      # each window's end
    slope = TAIL_DB / fall if fall > 0 else np.inf
    with np.errstate(invalid="ignore"):
        line = np.where(t <= hold, max(ref_out, floor), np.maximum(floor, ref_out - slope * (t - hold)))
    over = after - line
    worst = int(np.argmax(over)) if len(over) else 0
    above = np.flatnonzero(after > floor)
    falls = 0.0 if len(above) == 0 else float(t[above[-1]])
    return (float(over[worst]) if len(over) else -np.inf), float(t[worst]) if len(t) else 0.0, falls


def swing_db(x, y, fs, notes):
    """Loudness that follows the note over the held notes from C3 to C6 ((name, start, start, end)
    in samples, long enough to measure): the output's RMS against the input's, compared between
    every two notes. Two notes sung at different levels meet a compressor at different points of
    its curve: the louder one may gain up to its lead less than the softer one (a limiter takes it
    all) and no more, so only what lies outside that counts; at one level, any difference counts.
    0 with fewer than two notes."""
    kept = [n for n in notes if SWING_NOTES[0] - 0.5 <= note_midi(n[0]) <= SWING_NOTES[1] + 0.5
            and n[3] - n[2] > (mf.SETTLE_S + 0.2) * fs]
    if len(kept) < 2:
        return 0.0, {}
    # DC is not loudness: a voice with an offset would otherwise measure as its offset.
    hp = sig.butter(2, 20.0 / (fs / 2.0), "high", output="sos")
    x, y = sig.sosfiltfilt(hp, x, axis=0), sig.sosfiltfilt(hp, y, axis=0)
    settle = int(round(mf.SETTLE_S * fs))
    # One note at a time: a name may come back, and a note's peak is not wanted here.
    gains, levels = {}, {}
    for n in kept:
        name = "%s@%.2f" % (n[0], n[2] / fs)
        gains[name] = mf.level_figures(x, y, fs, [n])[n[0]][1]
        levels[name] = 10.0 * np.log10(np.mean(np.square(x[n[2] + settle:n[3]])) + 1e-30)
    worst = 0.0
    for a in gains:
        for b in gains:
            lead, more = levels[a] - levels[b], gains[a] - gains[b]
            if lead >= 0.0:
                worst = max(worst, more, -lead - more)
    return worst, gains


def note_midi(name):
    """MIDI number of a note name such as C#3-12c or vowel_a_C6 (its last word)."""
    m = re.match(r"([A-G]#?)(-?\d)([+-]\d+c)?$", name.split("_")[-1])
    if not m:
        return -1.0
    cents = float(m.group(3)[:-1]) if m.group(3) else 0.0
    return rv.NOTE_NAMES.index(m.group(1)) + 12 * (int(m.group(2)) + 1) + cents / 100.0


# ---- what a preset states -----------------------------------------------------------------------

LONGEST_COMB = 1640   # samples, at the engine's rate whatever it is


def builtin_stages(path=ENGINE_PRESETS):
    """The engine's built-in echo and reverb stage presets, read from its source so that the two
    never disagree: ({index: echo dict}, {index: reverb dict})."""
    text = open(path).read()
    delays, reverbs = {}, {}
    block = text[text.index("BUILTIN_DELAYS"):]
    block = block[:block.index("};")]
    for args in re.findall(r"make_delay\(([^)]*)\)", block):
        v = [float(a.strip().rstrip("f")) for a in args.split(",")]
        delays[int(v[0])] = dict(zip(("index", "enabled", "duck", "tempo_sync", "left_time_param", "left_fb_db",
                                      "right_time_param", "right_fb_db", "wet_db", "crossover_db"), v))
    block = text[text.index("BUILTIN_REVERBS"):]
    block = block[block.index("{") + 1:block.index("};")]
    for row in re.findall(r"\{([^}]*)\}", block):
        v = [float(a.strip().rstrip("f")) for a in row.split(",")]
        reverbs[int(v[0])] = dict(zip(("index", "enabled", "mix", "room_size", "damp", "width", "pre_delay_ms"), v))
    return delays, reverbs


def engine_rate(rate):
    """The rate the processor runs its engine at (decimated above 48 kHz)."""
    return rate // 2 if rate in (88200, 96000) else rate


def stage(doc, key, custom, table, default):
    polish = doc.get("polish") or {}
    index = polish.get(key, default)
    return (polish.get(custom) or {}) if index == 42000 else table.get(int(index), {})


def echo_of(doc, bpm, tables):
    """(left and right delays s, loop gain) of a preset's echo; None when it is off."""
    p = stage(doc, "delay_preset", "custom_delay_preset", tables[0], 0)
    if not p.get("enabled") or p.get("wet_db", -120.0) <= -120.0:
        return None
    seconds = [60.0 / bpm * p[k] if p.get("tempo_sync") else min(2.0, p[k])
               for k in ("left_time_param", "right_time_param")]
    l, r, x = (10.0 ** (p[k] / 20.0) for k in ("left_fb_db", "right_fb_db", "crossover_db"))
    return seconds, min(0.98, (l + r) / 2.0 + np.sqrt((l - r) ** 2 / 4.0 + x * x))


def reverb_of(doc, tables):
    """(comb gain, pre-delay s) of a preset's reverb; None when it is off."""
    p = stage(doc, "reverb_preset", "custom_reverb_preset", tables[1], 3)
    if not p.get("enabled") or p.get("mix", 0.0) < 0.01:
        return None
    room = p.get("room_size", 0.8)
    return (2.0 * room - room * room if room <= 0.98 else 0.98), p.get("pre_delay_ms", 0.0) / 1000.0


def echo_delays(doc, bpm, tables, within):
    """Every sum of the echo's left and right delays up to `within` seconds (s), for telling the
    echoes of an input's click from the output's own clicks."""
    e = echo_of(doc, bpm, tables)
    if e is None or min(e[0]) <= 0.0:
        return []
    tl, tr = e[0]
    n = np.arange(int(within / tl) + 1)[:, None] * tl + np.arange(int(within / tr) + 1)[None, :] * tr
    return np.unique(np.round(n[(n > 0) & (n <= within)], 3))


def stated_tail(doc, rate, bpm, tables):
    """What a preset states of its tail: (hold s, fall s, how). The output may hold its level for
    the voice's own release plus the echo's longest delay and the reverb's pre-delay; then its
    echo's and its reverb's loops bring it down 60 dB over the sum of their own 60 dB times."""
    hold, fall, how = RELEASE_S, 0.0, ["release %.1f s" % RELEASE_S]
    e = echo_of(doc, bpm, tables)
    if e is not None:
        (tl, tr), c = e
        period = max(tl, tr)
        t = period * TAIL_DB / (-20.0 * np.log10(c)) if c > 1e-6 else 0.0
        hold += period
        fall += t
        how.append("echo %.3f/%.3f s, loop gain %.3f: %.1f s" % (tl, tr, c, t))
    r = reverb_of(doc, tables)
    if r is not None and r[0] > 0.0:
        g, pre = r
        loop = LONGEST_COMB / engine_rate(rate)
        t = loop * TAIL_DB / (-20.0 * np.log10(g))
        hold += pre
        fall += t
        how.append("reverb comb gain %.4f per %.1f ms, pre-delay %.0f ms: %.1f s" % (g, 1000 * loop, 1000 * pre, t))
    return hold, fall, "; ".join(how)


def stated_seconds(hold, fall, gain_db):
    """When a tail that holds and falls as stated is 60 dB under the input, from an output that
    stood gain_db over the input."""
    return hold + fall * (TAIL_DB + max(0.0, gain_db)) / TAIL_DB


def vibrato_lag(doc, rate):
    """How far behind the input a preset's group vibrato may play it (s): its read head trails the
    writes by up to VIBRATO_LAG samples of the engine's rate, so the input's own edges come out
    that much later."""
    on = any((doc.get(g) or {}).get("vibratoEnabled") for g in ("group1", "group2"))
    return VIBRATO_LAG / engine_rate(rate) if on else 0.0


def copy_lag(doc, rate):
    """How late a preset plays the input again (s): its group chorus reads its line up to its depth
    past the shortest delay, a time-domain double's reader trails the writer by up to a frame."""
    r = engine_rate(rate)
    lag = 0.0
    for g in ("group1", "group2"):
        group = doc.get(g) or {}
        if group.get("chorusEnabled"):
            lag = max(lag, min(float(group.get("chorusLfoDepthSec", 0.0)), CHORUS_MAX_DEPTH_S) + CHORUS_MIN_DELAY / r)
    if any(v.get("synthesisType") == 2 for v in doc.get("voices", [])):
        lag = max(lag, (1024 if r >= 32000 else 512 if r >= 16000 else 256) / r)
    return lag


def own_spread(doc, rate, tables):
    """How long after an input's click the processing may still repeat it (s)."""
    r = reverb_of(doc, tables)
    return OWN_SPREAD[1] + (r[1] + LONGEST_COMB / engine_rate(rate) if r is not None else 0.0)


# ---- known answers ------------------------------------------------------------------------------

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
    # The same on C2 and an octave under it, whose periods are longer than the level's sides.
    low = [("a naive sawtooth on %s" % name, 0.3 * (2.0 * ((hz * t) % 1.0) - 1.0), 0)
           for name, hz in (("C2", 65.41), ("C1", 32.70))]
    # A gate that lets three periods through at a time leaves a tone's edges alone in its gaps.
    chopped = 0.3 * (2.0 * ((139.0 * t + 0.5) % 1.0) - 1.0) * np.clip(
        np.minimum((t % 0.125) / 0.0024, (0.025 - t % 0.125) / 0.0024), 0.0, 1.0)
    # Isolated ticks 40 ms apart are each a click, however close.
    ticks = tone.copy()
    ticks[[int(0.5 * fs), int(0.54 * fs), int(1.5 * fs)]] += 0.05
    cases = (("a 2 % step under a tone", stepped, 1), ("a gate opening at once", gated, 1),
             ("a gate opening over 2.4 ms", ramped, 0), ("a steady tone", tone, 0),
             ("a bright sawtooth", saw, 0), ("a naive sawtooth", naive, 0), *low,
             ("a sawtooth on C#3 let through for 25 ms every 125 ms", chopped, 0),
             ("three ticks, two of them 40 ms apart", ticks, 3))
    out = []
    for name, x, want in cases:
        got = len(clicks(x[:, None], fs))
        out.append((got == want, "detector: %s gives %d click(s) (%d wanted)" % (name, got, want)))
    # A quiet voice cut off at both ends, under the floor, and the same 12 dB louder: the louder
    # one's clicks are the input's.
    cut = 0.013 * np.sin(2 * np.pi * 180.0 * t + 0.5) * (t < 1.0)
    got = unexplained(clicks_after_silence(4.0 * cut, fs), clicks_after_silence(cut, fs, INPUT_FLOOR_DB))
    out.append((not got, "detector: a quiet input's cuts, 12 dB louder in the output, leave %d click(s) of the "
                         "output's own (0 wanted)" % len(got)))
    # A naive sawtooth on A2 gated open for 20 ms every 100 ms: its edges stand alone but are the
    # input's; a tick a third of a period after one in an opening is the output's.
    gate = np.clip(np.minimum((t % 0.1) / 0.0024, (0.02 - t % 0.1) / 0.0024), 0.0, 1.0)
    saw = 0.3 * (2.0 * ((110.0 * t + 0.5) % 1.0) - 1.0)
    gated = saw * gate
    gated[int(1.0075 * fs)] += 0.3
    found = clicks_after_silence(gated, fs)
    got = unexplained(clicks_after_silence(gated, fs, edges=input_edges(saw, fs)),
                      clicks_after_silence(saw, fs, INPUT_FLOOR_DB))
    out.append(([round(u, 3) for u, _ in got] == [1.007] and len(found) > 10,
                "detector: a gated sawtooth's %d clicks leave %d of the output's own (1 wanted)"
                % (len(found), len(got))))
    # The same with an echo 0.25 s later, half a period off the input's edges and in the gaps: the
    # echoes of the openings are the input's, that of the tick is the output's.
    echoed = gated + 0.5 * np.concatenate([np.zeros(fs // 4), gated[:-(fs // 4)]])
    off = clicks_after_silence(echoed, fs, edges=input_edges(saw, fs))
    kept = {u for u, _ in off}
    got = unexplained(off, clicks_after_silence(saw, fs, INPUT_FLOOR_DB), [0.25],
                      echoed=[c for c in clicks_after_silence(echoed, fs) if c[0] not in kept])
    out.append(([round(u, 3) for u, _ in got] == [1.007, 1.257],
                "detector: the echoes of a gated sawtooth leave %d click(s) of the output's own, at %s (1.007 and "
                "1.257 wanted)" % (len(got), ", ".join("%.3f" % u for u, _ in got))))
    # A bright voice that stops abruptly, its stop no click among its own edges, and a dull output
    # of it with an echo 1 s later that halves each pass: the stop and all its echoes are the
    # input's (its last 25 ms looked at, the loop's later passes let off from the ones before),
    # a tick of the output's own between them is not.
    t1 = t[:fs]
    voice = 0.3 * (2.0 * ((130.81 * t1 + 0.5) % 1.0) - 1.0)
    dull = 0.3 * np.sin(2 * np.pi * 130.81 * (t1 - 1.0) + np.pi / 2) * np.minimum(t1 / 0.01, 1.0)
    looped = np.concatenate([0.5 ** k * dull for k in range(5)] + [np.zeros(fs)])
    looped[int(2.5 * fs)] += 0.05
    input_clicks, edges = heard(voice, fs)
    got = own_clicks(clicks_after_silence(looped, fs), clicks_after_silence(looped, fs, edges=edges), input_clicks,
                     [1.0, 2.0, 3.0, 4.0], 1.0)
    out.append(([round(u, 3) for u, _ in got] == [2.5],
                "detector: a voice's abrupt stop, echoed every 1 s at half the level, leaves %d click(s) of the "
                "output's own, at %s (2.500 wanted)" % (len(got), ", ".join("%.3f" % u for u, _ in got))))
    # A sawtooth on B4 driven into a hard clip: its edges, 2 ms apart, stand under 8 times a level
    # that takes in the others, yet every falling edge is the input's own.
    phase = (493.88 * t) % 1.0
    clipped = 0.9 * np.clip(4.5 * (2.0 * phase - 1.0), -1.0, 1.0)
    falls = t[1:][(np.diff(phase) < 0) & (t[1:] > 0.05) & (t[1:] < 1.95)]
    edges = input_edges(clipped, fs)
    missed = len(off_edges([(u, 0.0) for u in falls], edges))
    out.append((missed == 0, "detector: a hard-clipped sawtooth on B4 has %d of its %d edges not listed as the "
                             "input's (0 wanted)" % (missed, len(falls))))
    # A group vibrato plays the input up to 1024 samples late: an input's tick that comes out 12 ms
    # later is the input's, one 40 ms later (past 1024 samples at 32 kHz) is not.
    lag = vibrato_lag({"group1": {"vibratoEnabled": 1}}, 32000)
    ticked = tone.copy()
    ticked[fs] += 0.05
    edges = input_edges(ticked, fs)
    got = []
    for late, reach in ((0.012, 0.0), (0.012, lag), (0.04, lag)):
        moved = tone.copy()
        moved[fs + int(late * fs)] += 0.05
        got.append(len(clicks_after_silence(moved, fs, edges=edges, lag=reach)))
    out.append((got == [1, 0, 1], "detector: an input's tick played 12 ms late gives %d click(s) without the "
                                  "vibrato's lag and %d with it, 40 ms late %d (1, 0 and 1 wanted)" % tuple(got)))
    # A chorus (4 ms deep) or a time-domain double plays a tone's abrupt start and stop again a few
    # ms later, weaker: the input's. A copy past the chorus's depth, one stronger than the step it
    # follows, or a tick of the chorus's own just after the stop is the output's.
    t1 = t[:fs]
    cut = 0.3 * np.sin(2 * np.pi * 220.0 * t1 + 1.0)
    _, edges = heard(cut, fs)
    chorus = {"group1": {"chorusEnabled": 1, "chorusLfoDepthSec": 0.004}}
    double = {"voices": [{"synthesisType": 0}, {"synthesisType": 2}]}
    got, want = [], []
    for doc, late, gain, tick, wanted in ((chorus, 0.003, 0.5, 0.0, 0), ({}, 0.003, 0.5, 0.0, 2),
                                          (double, 0.012, 0.5, 0.0, 0), (chorus, 0.008, 0.5, 0.0, 2),
                                          (chorus, 0.003, 2.0, 0.0, 2), (chorus, 0.003, 0.0, 0.6, 1)):
        y = np.concatenate([cut, np.zeros(fs)])
        k = int(late * fs)
        y[k:k + fs] += gain * cut
        y[fs + k] += tick
        got.append(len(clicks_after_silence(y, fs, edges=edges, copies=copy_lag(doc, fs))))
        want.append(wanted)
    out.append((got == want, "detector: a tone's start and stop played again late (3 ms by the chorus, 3 ms "
                             "by neither, 12 ms by the double, 8 ms by the chorus, 3 ms louder, the chorus's tick "
                             "3 ms after the stop) give %s click(s) (%s wanted)" % (got, want)))
    # A sound that fades in over 2.4 ms, with the first 16 ms after it cut off as a latency is: the
    # cut steps, the whole does not.
    whole = tone * np.clip((t - 0.1) / 0.0024, 0.0, 1.0)
    lat = int(0.1 * fs) + int(0.016 * fs)
    got = (len(clicks_after_silence(whole[lat:], fs)), len(clicks_after_silence(whole, fs)))
    out.append((got == (1, 0), "detector: a fade-in cut by the latency gives %d click(s), the whole %d (1 and 0 "
                               "wanted)" % got))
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
    # Two notes 6 dB apart in the output against the same input: a swing of 6 dB. Sung 20 dB
    # apart: brought to one level, as a limiter does, no swing; the louder one 26 dB under the
    # softer, or the softer one's lead halved (an expander's answer), a swing of 6 and 10 dB.
    notes = [("C3", a, a, b), ("C6", b + len(gap), b + len(gap), b + len(gap) + fs)]
    for name, c6, out_c6, want in (("6 dB apart", 0.3, 0.15, 6.02), ("sung 20 dB apart, levelled", 0.03, 0.3, 0.0),
                                   ("sung 20 dB apart, the louder 26 dB under", 3.0, 0.15, 6.02),
                                   ("sung 20 dB apart, the softer 10 dB lower", 0.03, 0.0095, 10.0)):
        x = np.concatenate([lead, 0.3 * np.sin(2 * np.pi * 131 * t), gap, c6 * np.sin(2 * np.pi * 1047 * t), gap])
        y = x.copy()
        y[b:] *= out_c6 / c6
        got, _ = swing_db(x, y, fs, notes)
        out.append((abs(got - want) < 0.1, "levels: C3 and C6 %s give a swing of %.2f dB" % (name, got)))
    return out


def tail_checks():
    """(ok, text) lines: the tail and its exceptions on signals whose answers are known."""
    fs = 48000
    rng = np.random.default_rng(1)
    x = np.concatenate([0.1 * rng.standard_normal(fs), np.zeros(6 * fs)])
    out = []
    # Noise that stops, then (after 0.5 s at its level) falls 30 or 15 dB per second; a preset
    # that states a hold of 0.5 s and a fall of 60 dB in 2 s.
    t = np.arange(len(x) - fs) / fs
    for name, rate_db, want, falls in (("falls as stated", 30.0, False, 2.5), ("falls at half the rate", 15.0, True, 4.5)):
        y = x.copy()
        y[fs:] = 0.1 * rng.standard_normal(len(t)) * 10.0 ** (-rate_db * np.maximum(t - 0.5, 0.0) / 20.0)
        over, at, got = tail_figures(x, y[:, None], fs, fs, 0.5, 2.0)
        out.append(((over > TAIL_SLACK_DB) == want and abs(got - falls) <= WINDOW_S + 0.001,
                    "tail: noise that %s is %+.1f dB over the stated decay at %.2f s, 60 dB under the input after "
                    "%.2f s (%s, %.2f s wanted)" % (name, over, at, got, "over" if want else "under", falls)))
    # A tone that rings on at -10 dB for 1.5 s where a preset without loops states its release (1 s).
    y = x.copy()
    y[fs:fs + fs * 3 // 2] = 0.316 * 0.1 * np.sqrt(2) * np.sin(2 * np.pi * 600 * t[:fs * 3 // 2])
    over, at, _ = tail_figures(x, y[:, None], fs, fs, RELEASE_S, 0.0)
    out.append((over > 40.0 and RELEASE_S < at <= 1.5 + WINDOW_S,
                "tail: a tone ringing on for 1.5 s after a 1 s release is %+.1f dB over at %.2f s" % (over, at)))
    # An echo of 0.12 and 0.181 s with -6 dB of own and -7 dB of crossed feedback: loop gain 0.947.
    doc = {"polish": {"delay_preset": 42000, "reverb_preset": 0, "custom_delay_preset": dict(
        enabled=1, tempo_sync=0, left_time_param=0.12, right_time_param=0.181, left_fb_db=-6, right_fb_db=-6,
        crossover_db=-7, wet_db=-6)}}
    tables = ({}, {0: {"enabled": 0}})
    _, gain = echo_of(doc, 120.0, tables)
    out.append((abs(gain - 0.9479) < 1e-3, "tail: own -6 dB and crossed -7 dB feedback give a loop gain of %.4f "
                                           "(0.9479 wanted)" % gain))
    # Its echoes of an input's click are the input's; a click between the click's own spread and
    # the first echo, and one before the click, are the output's own.
    delays = echo_delays(doc, 120.0, tables, 2.0)
    got = unexplained([(1.0 + 0.12, 9.0), (1.0 + 0.242, 9.0), (1.0 + 0.301, 9.0), (1.0 + 0.08, 9.0), (0.5, 9.0)],
                      [(1.0, 20.0)], delays)
    out.append((sorted(got) == [(0.5, 9.0), (1.08, 9.0)],
                "clicks: echoes at 0.12, 0.242 and 0.301 s after an input's click are the input's, one at "
                "0.08 s and one before are not (%d left, 2 wanted)" % len(got)))
    return out


def step_checks():
    """(ok, text) lines: the step at a preset change on splices whose answers are known."""
    fs = 48000
    t = np.arange(fs) / fs
    a, b = 0.3 * np.sin(2 * np.pi * 220 * t), 0.3 * np.sin(2 * np.pi * 220 * t + 1.5)
    at = fs // 2
    cut = np.concatenate([a[:at], b[at:]])
    fade = np.clip((np.arange(fs) - at) / (0.01 * fs), 0.0, 1.0)
    faded = a * (1.0 - fade) + b * fade
    out = []
    for name, y, own, want in (("a cut between two phases", cut, [], 1), ("a 10 ms crossfade", faded, [], 0),
                               ("a cut where the first preset clicks too", cut, [[(at / fs + 0.004, 9.0)]], 0)):
        got = len(step_clicks(clicks(y[:, None], fs), own, at, fs))
        out.append((got == want, "step: %s gives %d (%d wanted)" % (name, got, want)))
    # The second preset ticks every 10 ms (a clipped voice's edges): its render shows a buzz, not
    # a click. Crossfaded to it with only one of its ticks there yet,
    # that tick stands alone but is still its own; a tick 5 ms off its edges is the change's.
    ticks = lambda times: np.isin(np.arange(fs), (np.asarray(times) * fs).round().astype(int)) * 0.2
    second = b + ticks(np.arange(0.005, 1.0, 0.01))
    edges = render_edges(second[:, None], fs)
    for name, lone, want in (("its own tick alone in the fade-in", 0.535, 0), ("a tick off its edges", 0.54, 1)):
        y = faded + fade * ticks([lone] + list(np.arange(0.605, 1.0, 0.01)))
        got = len(step_clicks(clicks(y[:, None], fs), [[], clicks(second[:, None], fs)], at, fs, edges))
        out.append((got == want, "step: a buzz's second preset, %s, gives %d (%d wanted)" % (name, got, want)))
    return out


def stage_checks():
    """(ok, text) lines: the engine's stage tables as read."""
    delays, reverbs = builtin_stages()
    ok = sorted(delays) == list(range(6)) and sorted(reverbs) == list(range(7)) and reverbs[0]["enabled"] == 0
    return [(ok, "stated tails: %d built-in echoes and %d reverbs read from the engine" % (len(delays), len(reverbs)))]


# ---- renders ------------------------------------------------------------------------------------

@dataclass
class Source:
    """One input and how it is rendered."""
    key: str                      # "demo 48k", "63:4"
    x: np.ndarray                 # frames × channels
    rate: int
    args: list
    bpm: float = 120.0
    parts: list = field(default_factory=list)   # (name, start, start of sound, end): peak per part
    notes: list = field(default_factory=list)   # held notes of one vowel, for the swing
    presets: list = field(default_factory=list)  # uids besides Clean
    changes: list = field(default_factory=list)  # (seconds, uid, uid): preset changes to render
    tail: bool = False            # silence after it, for the tail
    text: str = ""
    voice: tuple = None           # (seed, index) of a drawn voice


@dataclass
class Figures:
    source: str
    uid: str
    peak_over: float = 0.0
    peak_where: str = ""
    clicks: list = field(default_factory=list)        # all, for the step comparison
    edges: np.ndarray = field(default_factory=lambda: np.zeros(0))  # every step, for the same
    own: list = field(default_factory=list)           # not the input's
    swing: float = 0.0
    gains: dict = field(default_factory=dict)
    tail_over: float = -np.inf                     # dB over the stated decay, at worst
    tail_at: float = 0.0
    tail_s: float = 0.0                            # until 60 dB under the input
    stated_s: float = 0.0
    stated_how: str = ""
    steps: list = field(default_factory=list)
    change_at: int = -1
    stereo_db: float = -np.inf
    dc: float = -240.0
    balance: float = 0.0
    gain_db: float = 0.0


class Renderer:
    def __init__(self, tool, presets_dir, folder, keep):
        self.tool, self.dir, self.folder, self.keep = tool, presets_dir, folder, keep
        self.tables = builtin_stages()
        self.docs = {}
        self.lock = threading.Lock()
        self.count = 0

    def doc(self, uid):
        if uid not in self.docs:
            with open(self.path(uid)) as f:
                self.docs[uid] = json.load(f)
        return self.docs[uid]

    def path(self, uid):
        return os.path.join(self.dir, uid + ".json")

    def tail_for(self, source, uids):
        """Seconds of silence after the source: every preset's stated tail with the most gain a
        render may have (beyond that its peak breaks its rule)."""
        if not source.tail:
            return 0.0
        stated = (stated_tail(self.doc(u), source.rate, source.bpm, self.tables) for u in uids)
        return min(TAIL_RENDER_S, max(stated_seconds(h, f, PEAK_OVER_INPUT_DB + 3.0) for h, f, _ in stated)) + 0.5

    def run(self, source, uid, change=None, mono=False):
        """Renders the source through a preset (changed to another at `change`, (seconds, uid)):
        (output, input's first channel, tool's text, the output before it). The output is the
        tool's with its latency taken off; what came out before is kept apart, for the processor
        may sound before the input's first sample (its analysis looks ahead) and a cut there is the
        tool's, not the processor's."""
        change_to = change[1] if change else None
        with self.lock:
            self.count += 1
            n = self.count
        stem = os.path.join(self.folder, "%s_%s%s%s_%d" % (re.sub(r"[^0-9a-z.]+", "_", source.key.lower()), uid,
                                                              "_to_" + change_to if change_to else "",
                                                              "_mono" if mono else "", n))
        tail = self.tail_for(source, [uid] + ([change_to] if change_to else []))
        x = source.x[:, :1] if mono else source.x
        x = np.concatenate([x, np.zeros((int(round(tail * source.rate)), x.shape[1]))])
        # Silence past the input for the latency the tool keeps in the output.
        room = np.zeros((int(round(LATENCY_ROOM_S * source.rate)), x.shape[1]))
        sf.write(stem + "_in.wav", np.concatenate([x, room]).astype(np.float32), source.rate, subtype="FLOAT")
        cmd = [self.tool, stem + "_in.wav", stem + "_out.wav", "--preset", self.path(uid),
               "--keep-latency"] + source.args
        if change_to:
            cmd += ["--preset-at", "%g:%s" % (change[0], self.path(change_to))]
        try:
            text = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
            y, _ = sf.read(stem + "_out.wav", dtype="float64", always_2d=True)
            latency = int(re.search(r"latency: (\d+) samples", text).group(1))
            assert latency <= LATENCY_ROOM_S * source.rate, text
        finally:
            if not self.keep:
                for end in ("_in.wav", "_out.wav"):
                    if os.path.exists(stem + end):
                        os.remove(stem + end)
        return y[latency:latency + len(x)], x[:, 0], text, y[:latency]

    def measure(self, source, uid, heard, change=None):
        """The figures of one render."""
        y, x, text, before = self.run(source, uid, change)
        change_to = change[1] if change else None
        fs = source.rate
        f = Figures(source.key, uid if not change_to else "%s>%s" % (uid, change_to))
        peaks = {name: p for name, (p, _) in mf.level_figures(x, y, fs, source.parts).items()}
        f.peak_where = max(peaks, key=peaks.get)
        f.peak_over = peaks[f.peak_where]
        whole = np.concatenate([before, y])
        f.clicks = [(t - len(before) / fs, s) for t, s in clicks_after_silence(whole, fs)]
        if source.changes and not change_to:
            f.edges = render_edges(whole, fs) - len(before) / fs
        f.dc = float(20.0 * np.log10(abs(np.mean(y)) + 1e-12))
        rms = np.sqrt(np.mean(np.square(y), axis=0)) + 1e-20
        f.balance = float(20.0 * np.log10(rms[0] / rms[-1]))
        doc = self.doc(uid)
        stop = len(source.x)
        f.gain_db = max(0.0, float(np.max(rms_db(y[:stop], fs)) - np.max(rms_db(x[:stop], fs))))
        hold, fall, f.stated_how = stated_tail(doc, fs, source.bpm, self.tables)
        f.stated_s = stated_seconds(hold, fall, f.gain_db)
        input_clicks, edges = heard
        off = [(t - len(before) / fs, s) for t, s in clicks_after_silence(whole, fs, edges=edges + len(before) / fs,
                                                                           lag=vibrato_lag(doc, fs),
                                                                           copies=copy_lag(doc, fs))]
        delays = echo_delays(doc, source.bpm, self.tables, f.stated_s)
        period = max(echo_of(doc, source.bpm, self.tables)[0]) if len(delays) else 0.0
        f.own = own_clicks(f.clicks, off, input_clicks, delays, period, own_spread(doc, fs, self.tables))
        if source.notes:
            f.swing, f.gains = swing_db(x, y, fs, source.notes)
        if source.tail and not change_to:
            f.tail_over, f.tail_at, f.tail_s = tail_figures(x, y, fs, stop, hold, fall)
        if change_to:
            m = re.search(r"taken over at the block from sample (\d+)", text)
            latency = re.search(r"latency: (\d+) samples", text)
            f.change_at = int(m.group(1)) - int(latency.group(1)) if m and latency else -1
        if source.x.shape[1] == 2 and not change_to and uid == source.presets[0]:
            alone, _, _, _ = self.run(source, uid, mono=True)
            diff = np.max(np.abs(alone - y)) if alone.shape == y.shape else np.inf
            f.stereo_db = 20.0 * np.log10(diff / (np.max(np.abs(y)) + 1e-30) + 1e-30)
        return f


# ---- sources ------------------------------------------------------------------------------------

def fixed_sources(folder, presets):
    """The demo, the louder voice and the level voices, each case through every preset."""
    out = []
    loud = make_loud_voice.make()
    for name, x, rate in (("demo", sf.read(mf.DEMO, dtype="float64")[0], sf.info(mf.DEMO).samplerate),
                          ("loud", loud, make_loud_voice.RATE)):
        for case, extra in FIXED_CASES:
            r = int(extra[extra.index("--rate") + 1])
            xr = x if r == rate else sig.resample_poly(x, r // np.gcd(r, rate), rate // np.gcd(r, rate))
            out.append(Source("%s %s" % (name, case), xr[:, None], r, extra, parts=[(name, 0, 0, len(xr))],
                              presets=presets, text="the %s voice" % name))
    for name, extra, path, segments in mf.level_sources(folder):
        x, rate = sf.read(path, dtype="float64")
        os.remove(path)
        notes = [s for s in segments if s[0] in ONE_VOWEL]
        out.append(Source("levels %s" % name, x[:, None], rate, extra, parts=segments, notes=notes,
                          presets=presets, text="the level voices"))
    return out


ONE_VOWEL = tuple(v for v in mf.LEVEL_VOICES if v.startswith("vowel_a_"))


def share(seed, index, presets, k):
    """The presets voice `index` of a seed meets: the run's shuffled cycles through all of them, k
    at a time, so that every preset meets about as many voices."""
    rng = np.random.default_rng([seed, 1 << 30])
    order = []
    while len(order) < (index + 1) * k:
        order += list(rng.permutation(presets))
    return order[index * k:(index + 1) * k]


def drawn_source(voice, presets):
    """A drawn voice as a source through the given presets (Clean added by the run); its change
    goes between two of them (or Clean)."""
    changes = []
    if voice.change is not None:
        pool = list(presets) + ["clean"]
        a = pool[voice.change[1] % len(pool)]
        # A small folder of presets repeats them in the pool: a may stand there twice.
        others = [p for p in pool if p != a]
        b = others[voice.change[2] % len(others)] if others else "clean"
        changes.append((voice.change[0], a, b))
    return Source(voice.name, voice.x, voice.rate, voice.args, bpm=voice.bpm, parts=voice.parts, notes=voice.notes,
                  presets=list(presets), changes=changes, tail=True, text=voice.text, voice=(voice.seed, voice.index))



def committed_cases(path=CASES_FILE):
    """(seed, index, preset, preset changed to or None, rules) of the committed cases: lines of
    SEED INDEX PRESET[>PRESET] RULE[,RULE] and a note after #."""
    out = []
    for line in open(path) if os.path.exists(path) else ():
        words = line.partition("#")[0].split()
        if words:
            first, _, to = words[2].partition(">")
            out.append((int(words[0]), int(words[1]), first, to or None, words[3].split(",") if len(words) > 3 else []))
    return out


def open_findings(path=OPEN_FILE):
    """(rule, render, input) of the known open findings: lines of RULE PRESET[>PRESET] INPUT and a
    note after #, INPUT as the check names it ("demo 48k", "63:14", "5:6 (committed)")."""
    out = set()
    for line in open(path) if os.path.exists(path) else ():
        words = line.partition("#")[0].split(None, 2)
        if len(words) == 3:
            out.add((words[0], words[1], words[2].strip()))
    return out


def case_sources(cases):
    """One source per committed voice, through the presets and changes its cases name, rendered
    as the seeds' run rendered it."""
    by_voice = {}
    for seed, index, first, to, rules in cases:
        by_voice.setdefault((seed, index), []).append((first, to, rules))
    out = []
    for (seed, index), wanted in by_voice.items():
        voice = rv.draw(seed, index)
        uids = [u for u in dict.fromkeys(u for a, b, _ in wanted for u in (a, b) if u) if u != "clean"]
        s = drawn_source(voice, uids or ["clean"])
        s.changes = [(rv.change_time(voice), a, b) for a, b, _ in wanted if b]
        s.key = "%s (committed)" % s.key
        out.append(s)
    return out


# ---- a run --------------------------------------------------------------------------------------

@dataclass
class Finding:
    rule: str
    uid: str                      # "A", or "A>B" for a change
    source: str
    figure: float                 # the larger the worse
    text: str
    ok: bool
    src: Source
    first: str
    second: str = None
    command: str = ""


def run_sources(renderer, sources, jobs):
    """Every render of the sources: {source key: {uid: Figures}}, with the change renders under
    "A>B"."""
    results = {s.key: {} for s in sources}
    inputs = {s.key: heard(s.x[:, 0], s.rate) for s in sources}
    plain = [(s, u) for s in sources for u in dict.fromkeys(["clean"] + list(s.presets))]
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for (s, uid), f in zip(plain, pool.map(lambda j: renderer.measure(j[0], j[1], inputs[j[0].key]), plain)):
            results[s.key][uid] = f
        changes = [(s, c) for s in sources for c in s.changes]
        for (s, (t, a, b)), f in zip(changes, pool.map(lambda j: renderer.measure(j[0], j[1][1], inputs[j[0].key],
                                                                                   (j[1][0], j[1][2])), changes)):
            own = [results[s.key][u] for u in (a, b) if u in results[s.key]]
            f.steps = step_clicks(f.clicks, [o.clicks for o in own], f.change_at, s.rate,
                                  np.concatenate([o.edges for o in own] + [[]])) if f.change_at >= 0 else []
            results[s.key][f.uid] = f
    return results


def reproduce(renderer, s, uid, to=None):
    """The command that makes and renders this input as the check did."""
    if not s.voice:
        return "scripts/measure_clicks.py TOOL (the fixed voice %s)" % s.key
    tail = renderer.tail_for(s, [uid] + ([to] if to else []))
    return "scripts/random_voices.py %d %d --tail %.1f --render build/tools/lumora-render/lumora-render " \
           "--preset %s%s --out /tmp/v" % (s.voice[0], s.voice[1], tail, os.path.relpath(renderer.path(uid), mf.ROOT),
                                          " --change-to %s" % os.path.relpath(renderer.path(to), mf.ROOT) if to else "")


def judge(renderer, sources, results):
    """Every render's figure under each rule that applies to it, as Findings (ok or not)."""
    out = []
    for s in sources:
        r = results[s.key]
        clean = len(r["clean"].own) if "clean" in r else 0
        for key, f in r.items():
            a, _, b = key.partition(">")

            def add(rule, ok, figure, text):
                out.append(Finding(rule, key, s.key, figure, text, ok, s, a, b or None))

            add("DC", True, f.dc, "mean %.0f dBFS" % f.dc)
            add("L-R", True, abs(f.balance), "left %+.1f dB against right" % f.balance)
            add("peak", f.peak_over <= PEAK_OVER_INPUT_DB, f.peak_over, "peak %.1f dB above the input's (%s; at most %.0f)"
                % (f.peak_over, f.peak_where, PEAK_OVER_INPUT_DB))
            if b:
                if f.change_at < 0:
                    add("step", False, 1e3, "the preset change did not happen")
                else:
                    add("step", not f.steps, max([x for _, x in f.steps], default=0.0),
                        "%d click(s) at the change to %s%s" % (len(f.steps), b, "".join(
                            ", %.3f s (%.0f)" % c for c in f.steps)))
                continue
            add("clicks", len(f.own) <= clean + MORE_THAN_CLEAN, len(f.own) - clean, "%d clicks, Clean %d%s" % (
                len(f.own), clean, " (at %s)" % ", ".join("%.3f s" % t for t, _ in f.own[:8]) if f.own else ""))
            if s.tail:
                add("tail", f.tail_over <= TAIL_SLACK_DB, f.tail_over, "tail %+.1f dB over its stated decay %.2f s after the stop; "
                    "60 dB under the input after %.1f s, %.1f s stated (%s%s)" % (
                        f.tail_over, f.tail_at, f.tail_s, f.stated_s, f.stated_how,
                        "; output %+.1f dB over the input" % f.gain_db if f.gain_db else ""))
            if f.gains and not mf.CLAIMS.get(key, {}).get("quieter"):
                add("swing", f.swing <= SWING_DB, f.swing, "RMS against the input's swings %.1f dB over %s (at most %.0f)"
                    % (f.swing, " ".join("%s %+.1f" % kv for kv in f.gains.items()), SWING_DB))
            if f.stereo_db > -np.inf:
                add("stereo", f.stereo_db <= STEREO_SAME_DB, f.stereo_db,
                    "the output differs from the first channel's own by %.0f dB of its peak" % f.stereo_db)
    for f in out:
        f.command = reproduce(renderer, f.src, f.first, f.second)
    return out


RULES = ("peak", "clicks", "step", "tail", "swing", "stereo")
INFO = ("DC", "L-R")  # shown, not held to a limit


FORMATS = {"DC": "%.0f dB", "L-R": "%.1f dB", "peak": "%+.1f dB", "clicks": "%+d", "step": "%.0f", "tail": "%+.1f dB", "swing": "%.1f dB",
           "stereo": "%.0f dB"}


def summary(judged):
    """One line per preset: its renders, and per rule the worst figure and the renders that fail."""
    rows = {}
    for f in judged:
        row = rows.setdefault(f.first, {})
        worst, n, failed = row.get(f.rule, (-np.inf, 0, 0))
        row[f.rule] = (max(worst, f.figure), n + 1, failed + (not f.ok))
    lines = ["%-18s %7s " % ("preset", "renders") + " ".join("%-16s" % r for r in RULES + INFO)]
    for uid in sorted(rows):
        cells = []
        for rule in RULES + INFO:
            worst, n, failed = rows[uid].get(rule, (None, 0, 0))
            cells.append("%-16s" % ("" if worst is None else (FORMATS[rule] % worst) + (" (%d bad)" % failed if failed else "")))
        lines.append("%-18s %7d " % (uid, rows[uid]["peak"][1]) + " ".join(cells))
    return lines


def known_answers():
    return detector_checks() + level_checks() + tail_checks() + step_checks() + stage_checks()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("render", help="path of lumora-render")
    ap.add_argument("--check", action="store_true", help="pass/fail lines; exit 1 on a failure")
    ap.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 2))
    ap.add_argument("--presets", default=mf.PRESETS, help="folder of preset files (default the factory's)")
    ap.add_argument("--keep", help="keep the inputs and renders in this folder")
    ap.add_argument("--seed", type=int, default=CI_SEED, help="seed of the drawn voices (default %d)" % CI_SEED)
    ap.add_argument("--voices", type=int, default=CI_VOICES, help="drawn voices (default %d)" % CI_VOICES)
    ap.add_argument("--per-voice", type=int, default=PER_VOICE, help="presets per drawn voice besides Clean")
    ap.add_argument("--no-fixed", action="store_true", help="leave out the fixed voices and committed cases")
    args = ap.parse_args()
    if not args.no_fixed:
        for tool in ("praat", "espeak-ng", "sox"):
            if shutil.which(tool) is None:
                print("%s is not installed: skipped" % tool)
                return SKIP
    checks = known_answers()
    tool = os.path.abspath(args.render)
    folder = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="lumora-clicks-")
    os.makedirs(folder, exist_ok=True)
    uids = sorted(os.path.splitext(os.path.basename(p))[0] for p in glob.glob(os.path.join(args.presets, "*.json")))
    others = [u for u in uids if u != "clean"]
    try:
        with ThreadPoolExecutor(max_workers=args.jobs) as pool:
            voices = list(pool.map(lambda i: rv.draw(args.seed, i), range(args.voices)))
            # Over a folder of a few presets, the committed cases whose presets are all in it.
            cases = [c for c in committed_cases() if {c[2], c[3] or "clean"} <= set(uids)]
            sources = [] if args.no_fixed else fixed_sources(folder, others) + case_sources(cases)
        sources += [drawn_source(v, share(args.seed, v.index, others, args.per_voice)) for v in voices]
        renderer = Renderer(tool, args.presets, folder, bool(args.keep))
        results = run_sources(renderer, sources, args.jobs)
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)

    judged = judge(renderer, sources, results)
    print("Per preset, the worst over its renders (and how many break the rule): peak against the input's, clicks "
          "beyond Clean's, step at a preset change (click strength), tail over its stated decay, swing, stereo "
          "difference against the first channel's own render; DC and left/right balance beside")
    print("\n".join(summary(judged)))
    found = [f for f in judged if not f.ok]
    for f in found:
        print("  %s %s over %s: %s\n      %s\n      %s" % (f.rule, f.uid, f.source, f.text, f.src.text, f.command))
    if not args.check:
        return 0
    listed = open_findings()
    still = {(f.rule, f.uid, f.source) for f in found}
    checks += [(False, "%s: %s over %s: %s" % (f.rule, f.uid, f.source, f.text)) for f in found
               if (f.rule, f.uid, f.source) not in listed]
    rendered = {(f.rule, f.uid, f.source) for f in judged}
    for key in sorted(listed & rendered):
        print("%s %s: %s over %s" % ("open" if key in still else "ok   (listed as open: take it off the list)", *key))
    found = [f for f in found if (f.rule, f.uid, f.source) not in listed]
    committed = sum(1 for s in sources if s.key.endswith("(committed)"))
    fixed = sum(1 for s in sources if not s.voice)
    checks.append((not found, "%d presets, %d renders over %d fixed voices, %d committed and %d drawn (seed %d): "
                   "%d findings, %d more listed as open" % (len(uids), renderer.count, fixed, committed,
                                                          len(sources) - fixed - committed, args.seed, len(found),
                                                          len(listed & still))))
    for ok, text in checks:
        print("%s %s" % ("ok  " if ok else "FAIL", text))
    return 0 if all(ok for ok, _ in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
