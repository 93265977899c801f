#!/usr/bin/env python3
"""Writes the five starter effect presets into resources/presets/.

The mastering stages add make-up gain and have no limiter, so each preset's "levelAdjustment"
(the output gain after the chain) is set so that the demo vocal comes out within 3 LU of its own
loudness (BS.1770, as the factory listening sheet measures it), its peak well under full scale
(StarterPresets tests print the figures).

The designs below are the source; each is read by the engine and written back by its own writer
(lumora-preset roundtrip), so the committed files are in the engine's printed layout and load back
to the same bytes.

    scripts/make_starter_presets.py build/tools/lumora-preset/lumora-preset
"""
import copy
import json
import math
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "resources" / "presets"

BANDS = 60


def flat(value, n=BANDS):
    return [value] * n


def band_of(hz):
    """Band index of a frequency on the voices' 60-band scale."""
    import math
    return 40.0 * math.log10(1.0 + hz / 700.0)


def eq_curve(points):
    """A 60-band EQ (dB) through (Hz, dB) points, linear between them on the band scale."""
    pts = sorted((band_of(hz), db) for hz, db in points)
    curve = []
    for b in range(BANDS):
        if b <= pts[0][0]:
            curve.append(pts[0][1])
        elif b >= pts[-1][0]:
            curve.append(pts[-1][1])
        else:
            for (b0, d0), (b1, d1) in zip(pts, pts[1:]):
                if b0 <= b <= b1:
                    curve.append(round(d0 + (d1 - d0) * (b - b0) / (b1 - b0), 2))
                    break
    return curve


# The vocoder stage lifts its harmonics with the sung note, by 20.67 + 8·log2(f0/440) dB above
# MIDI 52 (20 dB from C3 to C6). The vocoder voices take the note's share back
# with their two EQs: the harmonic EQ lowers harmonic h by 8·log2(32/h) dB (it reaches harmonics 1
# to 32) and the band EQ raises frequency f = h·f0 by 8·log2(14080/f) dB, together 8·log2(440/f0)
# dB on every harmonic. A fixed offset puts every note at the stage's level at MIDI 60; EQ values
# stop at +48 dB, so 30 dB of the lift moves into the voice's level.
VOCODER_REFERENCE_DB = 12.0 + 8.0 / 3.0  # the stage's gain at MIDI 60
VOCODER_LIFT_IN_LEVEL_DB = 30.0


def vocoder_gain_by_note(eq, steps):
    """The "eq" and "harmonicEq" that hold a vocoder voice at its MIDI-60 level on every note;
    steps (scale steps of its harmony) move its harmonics by about 12/7 semitones each."""
    import math
    steps = [steps] if isinstance(steps, int) else steps
    ratio = 2.0 ** (sum(steps) / len(steps) / 7.0)
    bands = []
    for b, db in enumerate(eq):
        f = max(30.0, 700.0 * (10.0 ** (b / 40.0) - 1.0))  # the band's centre on the 60-band scale
        lift = VOCODER_REFERENCE_DB - (12.0 + 26.0 / 3.0) + 8.0 * math.log2(440.0 * 32.0 * ratio / f) - \
            VOCODER_LIFT_IN_LEVEL_DB
        bands.append(round(db + lift, 2))
    harmonics = [0.0] + [round(8.0 * math.log2(h / 32.0), 2) for h in range(1, 32)]
    return bands, harmonics


def level_by_note(v, steps):
    """The vocoder voice v (a dict, changed in place and returned) at its MIDI-60 level on every
    note: its EQs take the stage's lift back and the voice's level takes the rest."""
    v["eq"], v["harmonicEq"] = vocoder_gain_by_note(v.get("eq", flat(0)), steps)
    v["voiceAdjustmentDb"] = v.get("voiceAdjustmentDb", 0) + VOCODER_LIFT_IN_LEVEL_DB
    return v


# A lead voice: the analysed partials moved to the corrected pitch, formants kept, the voice's own
# breath and consonants (noise) at their analysed level, centred.
LEAD = {
    "synthesisType": 0, "resynthesisGroup": 0, "maxSinusoids": 96,
    "unvoicedGainDb": 0, "hiPassNoiseGainDb": 0, "voiceAdjustmentDb": 0, "skipNoise": 0,
    "vibratoStrategy": 0, "vibratoAmplitude": 0, "vibratoFrequency": 0, "vibratoAttackSec": 0,
    "frequencyStrategy": 0, "stretchCoefficient": 1, "noiseShiftAmount": 0,
    "formantStrategy": 0, "formantPivot": 0, "formantMul": 1, "formantConstant": 0,
    "spectralEqType": 0, "eqSpeed": 0, "eqAmount": 0, "eq": flat(0),
    "clampFactor": 0.9, "attackTime": 0.05, "evidenceThreshold": 2,
    "panningType": 0, "panLfoSpeed": 0, "panLfoAmount": 0, "panData": flat(0.5),
    "harmonicEq": [], "harmony": [0] * 12, "sequencer": [1] * 16,
}

# A voice group with every effect off.
GROUP = {
    "busGain": 0, "distortionOn": 0, "distortionFunction": 1, "distortionMultiplier": 1,
    "distortionPostGain": 0.15915494, "chopperOn": 0, "gateAttackTime": 1, "gateHoldTime": 1,
    "gateReleaseTime": 1, "gateSequencer": [1] * 16, "ringModEnabled": 0, "ringModF0Mul": 1,
    "ringModUnvoicedFreqMul": 200, "vibratoEnabled": 0, "vibratoFrequency": 0, "vibratoDepth": 0,
    "chorusEnabled": 0, "chorusLfoPeriodBeats": 8, "chorusLfoDepthSec": 0.01, "chorusFbLeftDb": -3,
    "chorusFbRightDb": -3, "chorusWetMixLeftDb": -3, "chorusWetMixRightDb": -3,
    "vtfAlterationAlgo": 0, "vtfMultiplier": 1, "formantExponential": 1, "maxNoiseJitter": 0,
}


def voice(**changes):
    v = copy.deepcopy(LEAD)
    v.update(changes)
    return v


def group(**changes):
    g = copy.deepcopy(GROUP)
    g.update(changes)
    return g


def preset(voices, group1, polish, **top):
    doc = {
        "presetSelectionIndex": 0, "numVoices": len(voices), "tonicPitchClass": 0, "suggestedScaleIdx": 0,
        "presetScaleLength": 7, "nrThreshold": 12, "nrRatio": 2, "levelAdjustment": 0, "tempo": 120,
        "engineVersion": 16, "usesArp": 0, "usesPitchCorrection": 1, "sequencerLength": 16,
        "grooveTiming": 0, "voices": voices, "group1": group1, "polish": polish,
    }
    doc.update(top)
    return doc


def polish(compressor, de_esser, eq, delay, reverb):
    """The stage indices; a compressor given as a dict is a stage of its own (index 42000)."""
    out = {"compressor_preset": compressor, "eq_preset": eq, "reverb_preset": reverb,
           "de_esser_preset": de_esser, "delay_preset": delay}
    if isinstance(compressor, dict):
        out["compressor_preset"] = CUSTOM
        out["custom_compressor_preset"] = compressor
    return out


CUSTOM = 42000
# The built-in compressor stages the presets build on. The mastering compressor's attack setting
# is the time to a fifth of its reduction (about ten times as long to nine tenths), and after
# silence it starts from its whole make-up gain: built-in stages with attacks of 5 to 100 ms let a
# loud onset through several dB above the level it settles at, for up to a few hundred ms. The
# starters that need a slower stage's make-up take it with a 1 to 2 ms attack instead.
BUILTIN_COMPRESSORS = {
    1: {"enabled": 1, "mode": 1, "auto_threshold_diff": 0, "input_gain": 14.5, "output_gain": -4, "wet_dry": 1,
        "attack_sec": 0.025, "release": 0.04, "ratio": 4, "threshold_db": -19, "hp_cutoff": 1},
    2: {"enabled": 1, "mode": 1, "auto_threshold_diff": 0, "input_gain": 8, "output_gain": 3.5, "wet_dry": 1,
        "attack_sec": 0.002, "release": 0.05, "ratio": 3, "threshold_db": -27, "hp_cutoff": 1},
    3: {"enabled": 1, "mode": 1, "auto_threshold_diff": 0, "input_gain": 18, "output_gain": -10, "wet_dry": 1,
        "attack_sec": 0.1, "release": 0.3, "ratio": 1.5, "threshold_db": -23, "hp_cutoff": 1},
    4: {"enabled": 1, "mode": 1, "auto_threshold_diff": 0, "input_gain": 20.5, "output_gain": -2, "wet_dry": 0.65,
        "attack_sec": 0.005, "release": 0.05, "ratio": 3, "threshold_db": -17, "hp_cutoff": 1},
}


def compressor(index, **changes):
    """A built-in compressor stage with some of its values changed."""
    c = dict(BUILTIN_COMPRESSORS[index])
    c.update(changes)
    return c


PRESETS = {
    # One voice snapped onto the note at once: full correction, the shortest attack (the fastest
    # slew), no vibrato of its own. Punchy compressor, bright EQ, a short room.
    "hard_tune": preset(
        [voice(clampFactor=1.0, attackTime=0.001)],
        group(),
        polish(compressor=2, de_esser=0, eq=2, delay=0, reverb=6),
        levelAdjustment=-5),

    # Two fifths of the deviation from the note removed, over a slow attack: note changes glide at
    # the slew limit (about 20 semitones a second) instead of jumping. The correction takes the
    # same share of the singer's vibrato as of the offset, so it stays below a half to keep most of
    # the vibrato. Gentle compressor (the built-in gentle stage with a fast attack, holding only
    # what rises 6 dB over the singer's mean level), warm EQ.
    "natural_tune": preset(
        [voice(clampFactor=0.4, attackTime=0.25)],
        group(),
        polish(compressor=compressor(3, attack_sec=0.002, input_gain=14, auto_threshold_diff=6), de_esser=0, eq=3,
               delay=0, reverb=3),
        levelAdjustment=1.4),

    # Lead, a third and a fifth above (scale steps) panned left and right, an octave below in the
    # middle; the harmonies without their own noise so consonants are not tripled. A slow chorus
    # on the group widens the stack; echo and hall behind it. The hard compressor holds the stacked
    # peaks down so the stack can sit as loud as the other starters.
    "big_chorus": preset(
        [voice(clampFactor=0.9, attackTime=0.03),
         voice(harmony=[2] * 12, panData=flat(0.15), voiceAdjustmentDb=-6, skipNoise=1, maxSinusoids=64,
               clampFactor=1.0, attackTime=0.03),
         voice(harmony=[4] * 12, panData=flat(0.85), voiceAdjustmentDb=-7, skipNoise=1, maxSinusoids=64,
               clampFactor=1.0, attackTime=0.03),
         voice(harmony=[-7] * 12, panData=flat(0.5), voiceAdjustmentDb=-9, skipNoise=1, maxSinusoids=48,
               clampFactor=1.0, attackTime=0.03)],
        group(busGain=-3, chorusEnabled=1, chorusLfoPeriodBeats=4, chorusLfoDepthSec=0.004,
              chorusFbLeftDb=-18, chorusFbRightDb=-18, chorusWetMixLeftDb=-6, chorusWetMixRightDb=-6),
        polish(compressor=5, de_esser=0, eq=2, delay=4, reverb=5),
        levelAdjustment=-2.5),

    # Harmonics of the corrected pitch shaped by the singer's spectral envelope (vocoder voices):
    # unison with a presence lift, an octave below and a fifth above spread apart, all hard
    # corrected. A noise-only voice carries the consonants and a little air. Soft saturation and a
    # quick chorus on the group give the synth edge. The engine lifts vocoder voices by 12 dB at
    # MIDI 60, so the group sits 14 dB down to match the other starters' level; the lift that grows
    # with the note (12 dB from C3 to B5 without it) the voices' EQs take back.
    "super_vocoder": preset(
        [level_by_note(voice(synthesisType=1, maxSinusoids=64, skipNoise=1, clampFactor=1.0, attackTime=0.001,
                             voiceAdjustmentDb=-4,
                             eq=eq_curve([(150, -3), (400, 0), (1800, 2.5), (3500, 2.5), (8000, 0)])), 0),
         level_by_note(voice(synthesisType=1, maxSinusoids=48, skipNoise=1, clampFactor=1.0, attackTime=0.001,
                             harmony=[-7] * 12, voiceAdjustmentDb=-9), -7),
         level_by_note(voice(synthesisType=1, maxSinusoids=48, skipNoise=1, clampFactor=1.0, attackTime=0.001,
                             harmony=[4] * 12, voiceAdjustmentDb=-12, panData=flat(0.8)), 4),
         voice(synthesisType=3, maxSinusoids=0, unvoicedGainDb=0, hiPassNoiseGainDb=-20, clampFactor=1.0,
               attackTime=0.001, panData=flat(0.5))],
        group(busGain=-14, distortionOn=1, distortionFunction=4, distortionMultiplier=1.2, distortionPostGain=0.8,
              chorusEnabled=1, chorusLfoPeriodBeats=2, chorusLfoDepthSec=0.006, chorusFbLeftDb=-9,
              chorusFbRightDb=-9, chorusWetMixLeftDb=-4, chorusWetMixRightDb=-4),
        polish(compressor=compressor(4, attack_sec=0.002), de_esser=0, eq=4, delay=2, reverb=2),
        levelAdjustment=-7),

    # No correction: a partials voice with no sinusoid budget is resynthesised at the sung pitch
    # (the tuning is not applied), with its noise; only the mastering chain shapes it. Its
    # compressor only holds peaks: its threshold 12 dB over the singer's mean voiced level, a
    # small make-up gain (+5.4 dB with the stage's own 2.35 dB) and a 1 ms attack, so that neither
    # a quiet voice nor an onset after silence is lifted much above its input.
    "clean": preset(
        [voice(maxSinusoids=0, clampFactor=0.0, attackTime=1.0)],
        group(),
        polish(compressor={"enabled": 1, "mode": 1, "auto_threshold_diff": 12, "input_gain": 6, "output_gain": -3,
                           "wet_dry": 1, "attack_sec": 0.001, "release": 0.3, "ratio": 3, "threshold_db": -19,
                           "hp_cutoff": 1},
               de_esser=0, eq=1, delay=0, reverb=0),
        usesPitchCorrection=0, levelAdjustment=-0.5),
}


# ---- tails --------------------------------------------------------------------------------------
# How long a preset rings on after its input stops. tail_seconds states it from the echo's and the
# reverb's own time to fall 60 dB, worked out from the stage values, plus ENGINE_TAIL_S for the
# voices' last frames and the rest of the chain; a tempo-synced echo's part scales with the tempo,
# the reverb's with 48000 / rate (its comb lines are fixed in samples). The claims say what each
# preset is meant to ring for at 48 kHz and 120 BPM: a short room or slap unless TAIL_CLAIMS names
# it; check_tails holds the committed files to them.
ENGINE_TAIL_S = 1.0
SHORT_TAIL_S, HALL_TAIL_S, LONG_TAIL_S = 3.0, 8.0, 12.0
TAIL_CLAIMS = {"big_chorus": HALL_TAIL_S, "super_vocoder": HALL_TAIL_S}
# The engine's built-in echo and reverb stages (index → values); index 0 of each is off.
BUILTIN_DELAYS = {
    1: {"tempo_sync": 1, "left_time_param": 1.5, "left_fb_db": -9, "right_time_param": 0.5, "right_fb_db": -6,
        "wet_db": -6, "crossover_db": -120},
    2: {"tempo_sync": 1, "left_time_param": 1, "left_fb_db": -6, "right_time_param": 0.5, "right_fb_db": -8,
        "wet_db": -14, "crossover_db": -19},
    3: {"tempo_sync": 0, "left_time_param": 0.12, "left_fb_db": -6, "right_time_param": 0.181, "right_fb_db": -6,
        "wet_db": -6, "crossover_db": -7},
    4: {"tempo_sync": 1, "left_time_param": 1.5, "left_fb_db": -7, "right_time_param": 0.75, "right_fb_db": -5,
        "wet_db": -19, "crossover_db": -19},
    5: {"tempo_sync": 1, "left_time_param": 0.75, "left_fb_db": -10, "right_time_param": 0.5, "right_fb_db": -8,
        "wet_db": -4, "crossover_db": -20},
}
BUILTIN_REVERBS = {
    1: {"room_size": 0.05, "mix": 0.5, "pre_delay_ms": 0}, 2: {"room_size": 0.72, "mix": 0.1, "pre_delay_ms": 45},
    3: {"room_size": 0.65, "mix": 0.12, "pre_delay_ms": 35}, 4: {"room_size": 0.65, "mix": 0.2, "pre_delay_ms": 15},
    5: {"room_size": 0.8, "mix": 0.15, "pre_delay_ms": 60}, 6: {"room_size": 0.62, "mix": 0.05, "pre_delay_ms": 20},
}
LONGEST_COMB = 1640  # samples: the reverb's slowest comb line


def stage(polish, key, builtin):
    """The "polish" object's echo or reverb stage as values, or None when it is off."""
    index = polish.get(key + "_preset", 0)
    values = polish.get("custom_" + key + "_preset") if index == CUSTOM else builtin.get(index)
    return values if values and values.get("enabled", 1) else None


def echo_tail_seconds(d, rate, bpm):
    """Longest delay plus the time for the echo loop, from the level of its first repeat, to fall
    to -60 dB: the loop's slowest mode, the smallest s > 0 (per sample) with
    (1 - l·e^(s·a))(1 - r·e^(s·b)) = x²·e^(s·(a + b)) for the two lines of a and b samples with own
    feedback l, r and crossed feedback x."""
    def samples(t):
        return max(1.0, rate * (60.0 / bpm * t if d["tempo_sync"] else min(2.0, t)))

    def f(s):
        return (1 - l * math.exp(s * a)) * (1 - r * math.exp(s * b)) - x * x * math.exp(s * (a + b))

    a, b = samples(d["left_time_param"]), samples(d["right_time_param"])
    l, r, x = (10.0 ** (d[k] / 20.0) for k in ("left_fb_db", "right_fb_db", "crossover_db"))
    if (l + r) / 2 + math.sqrt((l - r) ** 2 / 4 + x * x) >= 1.0:  # the loop gains
        return math.inf
    lo, hi = 0.0, min(-math.log(l) / a, -math.log(r) / b)
    for _ in range(100):
        mid = (lo + hi) / 2
        lo, hi = (mid, hi) if f(mid) > 0 else (lo, mid)
    db_per_s = 20.0 * math.log10(math.e) * lo * rate
    return max(a, b) / rate + (60.0 + min(0.0, d["wet_db"])) / db_per_s


def reverb_tail_seconds(v, rate):
    """Pre-delay plus the time for the slowest comb (its feedback g = 2r - r², at most 0.98, on a
    line of LONGEST_COMB samples) to fall from the wet gain of the mix law to -60 dB."""
    mix = v["mix"]
    if mix < 0.01:
        return 0.0
    wet = 1.0 if mix > 0.99 else math.cos((1.0 - mix) * math.pi / 2.0)
    room = v["room_size"]
    g = 2 * room - room * room if room <= 0.98 else 0.98
    db_per_s = -20.0 * math.log10(g) * rate / LONGEST_COMB
    return v["pre_delay_ms"] / 1000.0 + (60.0 + 20.0 * math.log10(wet)) / db_per_s


def tail_seconds(doc, rate=48000, bpm=120.0):
    """The time (s) within which the preset's output falls 60 dB below its input's level after the
    input stops."""
    polish = doc.get("polish", {})
    echo, reverb = stage(polish, "delay", BUILTIN_DELAYS), stage(polish, "reverb", BUILTIN_REVERBS)
    return ENGINE_TAIL_S + max(echo_tail_seconds(echo, rate, bpm) if echo else 0.0,
                               reverb_tail_seconds(reverb, rate) if reverb else 0.0)


def check_tails(claims):
    """Prints each committed preset's stated tail against its claim ({uid: seconds}, SHORT_TAIL_S
    when missing); false when one rings longer than claimed."""
    ok = True
    for uid in sorted(p.stem for p in OUT.glob("*.json")):
        tail = tail_seconds(json.loads((OUT / f"{uid}.json").read_text()))
        claim = claims.get(uid, SHORT_TAIL_S)
        ok = ok and tail <= claim
        print("%-20s tail %5.1f s, claimed %4.1f s%s" % (uid, tail, claim, "" if tail <= claim else "  LONGER"))
    return ok


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    tool = sys.argv[1]
    OUT.mkdir(parents=True, exist_ok=True)
    for uid, doc in PRESETS.items():
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as source:
            json.dump(doc, source)
        written = subprocess.run([tool, "roundtrip", source.name], check=True, capture_output=True, text=True).stdout
        pathlib.Path(source.name).unlink()
        (OUT / f"{uid}.json").write_text(written)
        print(OUT / f"{uid}.json", len(written), "bytes")


if __name__ == "__main__":
    main()
