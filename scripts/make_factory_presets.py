#!/usr/bin/python3
"""Writes the factory effect presets beyond the starters into resources/presets/, and the factory
catalogue (resources/factory_catalog.json) from the same table: the starter pack, eleven packs of
finished sounds and four effects that only chain presets reach.

Each design is read by the engine and written back by its own writer (lumora-preset roundtrip), so
the committed files are in the engine's printed layout and load back to the same bytes.

Levels: with the renderer given, every preset's "levelAdjustment" (the output gain after the
chain) is set so that the demo vocal through the preset comes out at the demo's own loudness
(BS.1770), or lower where a peak would pass -1 dBFS at 44.1 kHz (blocks of 512 or jittered
blocks), 48 kHz or 96 kHz, the renders of the sheet's peak. A preset whose render is silent keeps
the level of its design. Gate presets are meant to sound a little lower: they aim a few LU below.

    scripts/make_factory_presets.py build/tools/lumora-preset/lumora-preset \\
        [build/tools/lumora-render/lumora-render [--check]]

Without the renderer the files are written with the levels of the LEVELS table below. --check
writes nothing: it takes one calibration step on every committed preset and fails when one would
move (its level is off by LEVEL_TOLERANCE_DB or more), that is when a calibration run would change
the files; a run without the renderer reproduces them from the table.

Tails: every preset file rings on for at most the time TAIL_CLAIMS gives it (a short room or slap
unless named there), as make_starter_presets.tail_seconds states it from its echo and reverb;
--check-tails prints the table and fails when one rings longer.

    scripts/make_factory_presets.py --check-tails
"""
import concurrent.futures
import copy
import json
import os
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_starter_presets import (BANDS, GROUP, LEAD, eq_curve, flat, group,  # noqa: E402
                                  level_by_note, polish, preset, voice)
import make_starter_presets  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "resources" / "presets"
CATALOG = ROOT / "resources" / "factory_catalog.json"


# ---- voices -------------------------------------------------------------------------------------

def harm(steps):
    """The same harmony offset (scale steps) on every sung degree."""
    return [steps] * 12


def lead(**changes):
    """The analysed partials moved to the corrected pitch, with the voice's own noise."""
    return voice(**changes)


def partial(steps, pan=0.5, db=-6.0, **changes):
    """A harmony voice of partials, without noise so consonants are not doubled."""
    v = dict(harmony=harm(steps) if isinstance(steps, int) else steps, panData=flat(pan), voiceAdjustmentDb=db,
             skipNoise=1, maxSinusoids=64, clampFactor=1.0, attackTime=0.03)
    v.update(changes)
    return voice(**v)


def td(steps=0, pan=0.5, db=-6.0, **changes):
    """A time-domain shifted copy of the input."""
    v = dict(synthesisType=2, harmony=harm(steps) if isinstance(steps, int) else steps, panData=flat(pan),
             voiceAdjustmentDb=db, maxSinusoids=0, skipNoise=1)
    v.update(changes)
    return voice(**v)


def vocoder(steps=0, pan=0.5, db=-6.0, sines=64, **changes):
    """Harmonics of the corrected pitch shaped by the singer's spectral envelope, at one level on
    every note."""
    v = dict(synthesisType=1, harmony=harm(steps) if isinstance(steps, int) else steps, panData=flat(pan),
             voiceAdjustmentDb=db, maxSinusoids=sines, skipNoise=1, clampFactor=1.0, attackTime=0.001)
    v.update(changes)
    return voice(**level_by_note(v, steps))


def noise(db=0.0, hiss=-20.0, pan=0.5, **changes):
    """The singer's own noise component only (breath and consonants)."""
    v = dict(synthesisType=3, maxSinusoids=0, unvoicedGainDb=db, hiPassNoiseGainDb=hiss, panData=flat(pan),
             voiceAdjustmentDb=0)
    v.update(changes)
    return voice(**v)


def glottal(kind, steps=0, pan=0.5, db=-6.0, **changes):
    """A synthetic excitation (LF pulses, whisper, the analysed source, …) through the singer's
    vocal tract."""
    v = dict(synthesisType=4, glottalSynthType=kind, harmony=harm(steps) if isinstance(steps, int) else steps,
             panData=flat(pan), voiceAdjustmentDb=db, maxSinusoids=0, skipNoise=1, clampFactor=1.0,
             attackTime=0.02)
    v.update(changes)
    return voice(**v)


PSOLA_PLAIN = {
    "glottalJitter": 0, "glottalShimmer": 0, "rdWiggle": 0, "numAmpRandoms": 0, "maxRandAmpMul": 0,
    "gciAmpMul": 1, "gciSpeedChange": 0, "glottalMovAvgNum": 0, "filteredDiffMul": 0, "iirShapeCoef": 0,
    "shapedNoiseMaxMul": 0, "shapedNoiseMinMul": 0, "secondaryGciAmp": 0, "subharmonicAmp": 1,
    "subharmonicOrder": 0, "tremorMaxFreqHz": 0, "tremorDepthSemitones": 0, "vocalFryAmount": 0,
}


def psola(steps=0, pan=0.5, db=-6.0, shape=None, **changes):
    """Pulses of the singer's glottal source laid out at the target period."""
    params = dict(PSOLA_PLAIN)
    params.update(shape or {})
    return glottal(9, steps, pan, db, glottalSynthParams=params, **changes)


def op(number, tune, **values):
    """One FM operator: tune is semitones (int or (coarse, fine)), or ("f0", mul), or ("hz", target)."""
    # A feedback index feeds back cycles of phase: past about 0.15 the saw breaks up into noise.
    o = {"operatorNumber": number}
    if isinstance(tune, tuple) and tune[0] == "f0":
        o.update(tuningType=1, f0Mul=tune[1])
    elif isinstance(tune, tuple) and tune[0] == "hz":
        o.update(tuningType=2, hzTarget=tune[1])
    else:
        coarse, fine = tune if isinstance(tune, tuple) else (tune, 0.0)
        o.update(tuningType=0, coarseTuning=coarse, fineTuning=fine)
    o.update(values)
    return o


def fm(arch, operators, steps=0, pan=0.5, db=-6.0, **changes):
    """An FM voice on the corrected pitch, through the singer's vocal tract."""
    params = {"fmVoiceParams": {"fmArchType": arch, "operators": operators}}
    return glottal(12, steps, pan, db, glottalSynthParams=params, **changes)


# ---- group effects ------------------------------------------------------------------------------

def chorus(period, depth, fb=-12.0, wet=-6.0, **changes):
    return dict(chorusEnabled=1, chorusLfoPeriodBeats=period, chorusLfoDepthSec=depth, chorusFbLeftDb=fb,
                chorusFbRightDb=fb, chorusWetMixLeftDb=wet, chorusWetMixRightDb=wet, **changes)


def gate(pattern, attack, hold, release):
    """Gate steps (sixteenths over four beats); times in the gate's fractions of a beat. The opening
    ramp lasts (0.5·attack + 0.01)² beats and the closing one (release + 0.01)²: at 120 BPM an attack
    of 0.12 opens over 2.4 ms and a release of 0.07 closes over 3.2 ms. Shorter ramps click."""
    steps = (pattern * 16)[:16]
    return dict(chopperOn=1, gateSequencer=steps, gateAttackTime=attack, gateHoldTime=hold, gateReleaseTime=release)


def drive(function, amount, post):
    return dict(distortionOn=1, distortionFunction=function, distortionMultiplier=amount, distortionPostGain=post)


def custom_polish(compressor=1, de_esser=1, eq=2, delay=0, reverb=3, custom_eq=None, custom_delay=None,
                  custom_reverb=None):
    """Stage indices, with custom EQ, echo or reverb objects where a built-in one does not fit."""
    p = polish(compressor, de_esser, eq, delay, reverb)
    if custom_eq is not None:
        stage = {"enabled": 1, "band1_gain": 0, "band2_gain": 0, "band3_gain": 0, "band4_gain": 0, "band5_gain": 0,
                 "band6_gain": 0, "band7_gain": 0, "high_shelf_boost": 0, "high_shelf_freq": 12000,
                 "low_cut_freq": 80, "corrective_eq": 0}
        stage.update(custom_eq)
        p["eq_preset"], p["custom_eq_preset"] = 42000, stage
    if custom_delay is not None:
        stage = {"enabled": 1, "duck": 0, "pre_release_time_sec": 0.04, "release_time_sec": 0.04,
                 "attack_time_sec": 0.02, "threshold": -32, "tempo_sync": 1, "left_time_param": 1, "left_fb_db": -6,
                 "right_time_param": 1, "right_fb_db": -6, "wet_db": -8, "dry_db": 0, "crossover_db": -12}
        stage.update(custom_delay)
        p["delay_preset"], p["custom_delay_preset"] = 42000, stage
    if custom_reverb is not None:
        stage = {"enabled": 1, "mix": 0.2, "room_size": 0.8, "damp": 0.5, "width": 1, "pre_delay_ms": 20}
        stage.update(custom_reverb)
        p["reverb_preset"], p["custom_reverb_preset"] = 42000, stage
    return p


def with_compressor(p, index, **changes):
    """The mastering p with its compressor the built-in stage index with some of its values changed."""
    p["compressor_preset"], p["custom_compressor_preset"] = 42000, make_starter_presets.compressor(index, **changes)
    return p


def air(db=4.0):
    """Voice EQ: flat to 3 kHz, rising to +db above 8 kHz."""
    return eq_curve([(100, 0), (3000, 0), (8000, db), (16000, db)])


def band_limit(lo, hi, depth=-24.0):
    """Voice EQ: depth dB outside lo to hi Hz."""
    return eq_curve([(lo * 0.5, depth), (lo, 0), (hi, 0), (hi * 2.0, depth)])


ALL_OPEN = [1] * 16

# A short slap: two repeats about 120 and 180 ms after the voice, gone in under two seconds. The
# built-in echo 3 has the same times, but its crossed feedback (-7 dB) on top of -6 dB of its own
# gives its loop a gain of 0.95 a round: it rang on for some 15 s.
SLAP_ECHO = {"tempo_sync": 0, "left_time_param": 0.12, "right_time_param": 0.181, "left_fb_db": -8,
             "right_fb_db": -8, "wet_db": -6, "crossover_db": -20}

# ---- the library --------------------------------------------------------------------------------
# Each entry: uid, display name, one-line description, the design. The packs follow the engine's
# table of factory uids.

PACKS = []


def pack(sku, name, description, entries):
    PACKS.append({"sku": sku, "name": name, "description": description, "presets": entries})


def fx(uid, name, description, doc):
    return {"uid": uid, "name": name, "description": description, "doc": doc}


pack("pop_polish", "Pop Polish", "Modern lead sounds: quick correction, doubles, air and sheen.", [
    fx("pop_lead", "Pop Lead", "Polished lead: quick correction, two detuned doubles left and right, extra air.",
       preset([lead(clampFactor=0.85, attackTime=0.02, eq=air(7)),
               td(0, 0.2, -10, vibratoStrategy=2, vibratoAmplitude=0.07, vibratoFrequency=4.7),
               td(0, 0.8, -10, vibratoStrategy=2, vibratoAmplitude=0.07, vibratoFrequency=5.3)],
              group(), custom_polish(2, 0, custom_eq={"band1_gain": -3, "band2_gain": -2, "band6_gain": 2,
                                                     "band7_gain": 5, "high_shelf_boost": 4}, reverb=3),
              levelAdjustment=-6)),
    fx("pop_double", "Pop Double", "Tight lead doubled by two time-domain copies, detuned and panned wide.",
       preset([td(0, 0.5, 0, clampFactor=0.9, attackTime=0.03),
               td(0, 0.05, -5, clampFactor=1.0, attackTime=0.01, vibratoStrategy=2, vibratoAmplitude=0.12,
                  vibratoFrequency=3.9),
               td(0, 0.95, -5, clampFactor=0.8, attackTime=0.06, vibratoStrategy=2, vibratoAmplitude=0.12,
                  vibratoFrequency=4.4)],
              group(), polish(1, 0, 2, 0, 6), levelAdjustment=-6)),
    fx("bright_air", "Bright Air", "Open, breathy top end with gentle correction and a de-esser to tame it.",
       preset([lead(clampFactor=0.6, attackTime=0.08, hiPassNoiseGainDb=6, eq=air(7))],
              group(), custom_polish(3, 0, custom_eq={"band1_gain": -2, "band6_gain": 3, "band7_gain": 5,
                                                     "high_shelf_boost": 4, "low_cut_freq": 140}, reverb=6),
              levelAdjustment=-6)),
    fx("radio_ready", "Radio Ready", "Forward, dense lead: hard compression, mid presence and a short slap echo.",
       preset([lead(clampFactor=0.95, attackTime=0.01)],
              group(), custom_polish(5, 0, 4, reverb=0, custom_delay=SLAP_ECHO), levelAdjustment=-8)),
    fx("glossy_stack", "Glossy Stack", "Lead with a soft octave above and a chorused double for a glossy sheen.",
       preset([lead(clampFactor=0.9, attackTime=0.02, eq=air(3)),
               partial(7, 0.5, -8, maxSinusoids=32),
               td(0, 0.3, -9, vibratoStrategy=2, vibratoAmplitude=0.05, vibratoFrequency=5.1)],
              group(**chorus(2, 0.004, -14, -8)),
              custom_polish(2, 0, custom_eq={"band1_gain": -4, "band2_gain": -2, "band5_gain": 2, "band6_gain": 4,
                                             "band7_gain": 6, "high_shelf_boost": 4}, reverb=5),
              levelAdjustment=-7)),
    fx("sweet_harmony", "Sweet Harmony", "Lead with a smooth third above sung by a second, gently panned voice.",
       preset([lead(clampFactor=0.85, attackTime=0.03, panData=flat(0.42)),
               psola(2, 0.68, -5)],
              group(), polish(2, 0, 3, 0, 3), levelAdjustment=-6)),
])

pack("robot_works", "Robot Works", "Hard-tuned machines: FM voices, ring modulation, shapers and gates.", [
    fx("robot_voice", "Robot Voice", "Hard-tuned voice on a buzzing feedback-saw FM tone with a light edge.",
       preset([fm(2, [op(4, 0, feedbackIndex=0.14, lfoMulFb=0, ampOutDb=0)], db=-3,
                  clampFactor=1.0, attackTime=0.001),
               lead(clampFactor=1.0, attackTime=0.001, voiceAdjustmentDb=-10)],
              group(**drive(1, 2.0, 0.6)), polish(2, 0, 2, 0, 6), levelAdjustment=-6)),
    fx("square_bot", "Square Bot", "Hollow square-wave robot: an odd-harmonic FM voice snapped to the note.",
       preset([fm(5, [op(1, 0, ampOutDb=0), op(2, ("f0", 2.0), modIndex=1.2, lfoMulModIndex=0),
                      op(3, 12, ampOutDb=-12), op(4, ("f0", 6.0), modIndex=0.5, lfoMulModIndex=0, feedbackIndex=0,
                                                    lfoMulFb=0),
                      op(5, -12, feedbackIndex=0, lfoMulFb=0, ampOutDb=-14)],
                  db=-2, clampFactor=1.0, attackTime=0.001)],
              group(), polish(2, 1, 4, 0, 6), levelAdjustment=-6)),
    # The exponential shaper expands: at a drive of 2.5 full scale came out 9.5 dB hotter against the
    # demo's level than at its level, and a loud voice 13 dB over its input; at 1 it is 3.4 dB.
    fx("metal_throat", "Metal Throat", "Clanging ring-modulated voice pushed through a hard exponential shaper.",
       preset([lead(clampFactor=1.0, attackTime=0.001)],
              group(ringModEnabled=1, ringModF0Mul=1.5, ringModUnvoicedFreqMul=180, **drive(6, 1.0, 0.8)),
              polish(2, 1, 2, 0, 1), levelAdjustment=-6)),
    fx("digital_choir", "Digital Choir", "Choir of four hard-tuned vocoder voices: root, third, fifth and octave below.",
       preset([vocoder(0, 0.5, -4, 64),
               vocoder(2, 0.2, -9, 48),
               vocoder(4, 0.8, -10, 48),
               vocoder(-7, 0.5, -10, 32),
               noise(0, -18)],
              group(busGain=-12, **chorus(4, 0.005, -15, -7)), polish(5, 0, 2, 2, 5), levelAdjustment=-6)),
    fx("crushed_circuit", "Crushed Circuit", "Gritty stacked-operator FM voice crushed through a squaring shaper.",
       preset([fm(4, [op(1, 0, ampOutDb=0), op(2, 12, ampOutDb=-6), op(3, ("f0", 3.0), modIndex=1.5,
                                                                       lfoMulModIndex=0),
                      op(4, ("f0", 1.0), modIndex=0.8, lfoMulModIndex=0, feedbackIndex=0.3, lfoMulFb=0),
                      op(5, ("f0", 2.0), modIndex=1.0, lfoMulModIndex=0, feedbackIndex=0.2, lfoMulFb=0)],
                  db=-4, clampFactor=1.0, attackTime=0.001),
               # The lead shares the FM carrier's fundamental at a phase that changes with the
               # note, adding or cancelling, and the shaper doubles that: kept far enough under.
               lead(clampFactor=1.0, attackTime=0.001, voiceAdjustmentDb=-24)],
              group(**drive(7, 3.0, 0.5)), polish(5, 1, 4, 0, 6), levelAdjustment=-6)),
    fx("glitch_gate", "Glitch Gate", "Stuttering robot voice chopped by an irregular sixteenth-note gate.",
       preset([fm(0, [op(1, 0, ampOutDb=0), op(2, ("f0", 1.0), modIndex=2.5, lfoMulModIndex=0)],
                  db=-4, clampFactor=1.0, attackTime=0.001),
               lead(clampFactor=1.0, attackTime=0.001, voiceAdjustmentDb=-6)],
              group(ringModEnabled=1, ringModF0Mul=2.0, ringModUnvoicedFreqMul=0,
                    **gate([1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 1, 0, 1], 0.12, 0.3, 0.07)),
              polish(3, 1, 2, 0, 6), levelAdjustment=-4)),
])

pack("harmony_stacks", "Harmony Stacks", "Harmony voices by scale degree, spread across the stereo field.", [
    fx("thirds_up", "Thirds Up", "Lead with a third above on the left and a tenth above on the right.",
       preset([lead(clampFactor=0.9, attackTime=0.03),
               partial(2, 0.22, -6),
               psola(9, 0.78, -9)],
              group(), polish(1, 0, 2, 0, 3), levelAdjustment=-7)),
    fx("fifths_wide", "Fifths Wide", "Open fifths: a fifth above on the right and a fourth below on the left.",
       preset([lead(clampFactor=0.9, attackTime=0.03),
               partial(4, 0.9, -7),
               partial(-3, 0.1, -7)],
              group(), polish(1, 0, 3, 0, 5), levelAdjustment=-7)),
    fx("octave_stack", "Octave Stack", "Lead framed by an octave above and an octave below.",
       preset([lead(clampFactor=0.9, attackTime=0.03),
               psola(7, 0.4, -11),
               partial(-7, 0.6, -6, maxSinusoids=48)],
              group(), polish(1, 0, 2, 0, 3), levelAdjustment=-7)),
    fx("choir_fourths", "Choir Fourths", "Quartal choir: fourths above that follow the scale, slowly chorused.",
       preset([lead(clampFactor=0.9, attackTime=0.04),
               partial([3, 3, 3, 4, 3, 3, 3, 3, 3, 3, 3, 3], 0.25, -8),
               psola([6, 6, 6, 7, 6, 6, 6, 6, 6, 6, 6, 6], 0.75, -10)],
              group(**chorus(8, 0.006, -20, -9)), polish(1, 0, 1, 0, 5), levelAdjustment=-7)),
    fx("gospel_triad", "Gospel Triad", "Warm triad under the lead: third and fifth below, with singing vibrato.",
       preset([lead(clampFactor=0.8, attackTime=0.05),
               psola(-3, 0.3, -7, vibratoStrategy=1, vibratoAmplitude=0.3, vibratoFrequency=5.6,
                     vibratoAttackSec=0.25),
               partial(-5, 0.7, -7, vibratoStrategy=1, vibratoAmplitude=0.3, vibratoFrequency=5.1,
                       vibratoAttackSec=0.3)],
              group(), polish(3, 0, 3, 0, 5), levelAdjustment=-7)),
])

pack("vocoder_lab", "Vocoder Lab", "Vocoders with different carriers, budgets and ranges.", [
    fx("classic_vocoder", "Classic Vocoder", "Straight vocoder on a bright harmonic carrier, consonants kept.",
       preset([vocoder(0, 0.5, -2, 40, eq=eq_curve([(150, -6), (600, 0), (2500, 3), (6000, 0)])),
               noise(0, -12)],
              group(busGain=-12), polish(1, 0, 4, 0, 6), levelAdjustment=-6)),
    fx("string_vocoder", "String Vocoder", "Lush string-like vocoder: many harmonics, two sections, slow chorus.",
       preset([vocoder(0, 0.3, -4, 128, vibratoStrategy=2, vibratoAmplitude=0.06, vibratoFrequency=4.1,
                       eq=eq_curve([(200, -3), (1000, 2), (4000, 0), (9000, -8)])),
               vocoder(7, 0.7, -10, 96, vibratoStrategy=2, vibratoAmplitude=0.06, vibratoFrequency=4.6,
                       eq=eq_curve([(200, -3), (1000, 2), (4000, 0), (9000, -8)]))],
              group(busGain=-12, **chorus(8, 0.008, -9, -3)), polish(3, 1, 3, 0, 5), levelAdjustment=-6)),
    fx("bass_vocoder", "Bass Vocoder", "Deep vocoder an octave below with a heavy low end.",
       preset([vocoder(-7, 0.5, -2, 24, eq=eq_curve([(80, 4), (300, 2), (1500, -4), (5000, -12)])),
               noise(-8, -30)],
              group(busGain=-10, **drive(4, 1.5, 0.7)), polish(1, 1, 3, 0, 6), levelAdjustment=-6)),
    fx("whisper_vocoder", "Whisper Vocoder", "Breathy vocoder whose carrier is whispered noise shaped by the voice.",
       preset([glottal(8, 0, 0.5, 0),
               noise(0, -6)],
              group(), polish(1, 0, 2, 0, 2), levelAdjustment=-4)),
    fx("poly_vocoder", "Poly Vocoder", "Chordal vocoder: each sung degree carries its own three-note chord.",
       preset([vocoder(0, 0.5, -4, 48),
               vocoder([2, 2, 2, 3, 2, 2, 2, 2, 2, 2, 2, 2], 0.2, -8, 40),
               vocoder([4, 5, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4], 0.8, -9, 40),
               vocoder([-3, -4, -3, -3, -4, -3, -3, -3, -3, -3, -3, -3], 0.5, -10, 32),
               noise(0, -20)],
              group(busGain=-12, **chorus(4, 0.004, -18, -9)), polish(1, 0, 2, 4, 5), levelAdjustment=-6)),
])

pack("lo_fi_tape", "Lo-Fi Tape", "Worn and band-limited: tape, telephone, radio, records and cassettes.", [
    fx("tape_warmth", "Tape Warmth", "Soft tape saturation and rolled-off highs for a warm, worn tone.",
       preset([lead(clampFactor=0.5, attackTime=0.1, eq=eq_curve([(100, 2), (400, 1), (4000, -2), (9000, -12)]))],
              group(**drive(2, 1.2, 1.0)), polish(3, 1, 3, 0, 4), levelAdjustment=-6)),
    fx("telephone_line", "Telephone Line", "Narrow telephone band with a touch of line grit.",
       preset([lead(clampFactor=0.6, attackTime=0.1, eq=band_limit(350, 3200))],
              group(**drive(4, 2.0, 0.6)),
              # A flat band: a lift at 1-2 kHz takes a high note's fundamental and second harmonic
              # whole, and a C6 came out 7 dB louder than a low note at the same level.
              custom_polish(4, 1, custom_eq={"band1_gain": -12, "band2_gain": -2, "band3_gain": 0, "band4_gain": 0,
                                             "band5_gain": 0, "band6_gain": -14, "band7_gain": -18,
                                             "low_cut_freq": 400}, reverb=0),
              levelAdjustment=-6)),
    fx("am_radio", "AM Radio", "Boxy mid-range radio tone with a bed of hiss and light saturation.",
       preset([lead(clampFactor=0.6, attackTime=0.1, eq=band_limit(200, 5000, -18)),
               # The hiss bed under a voiced note stays 20 dB down: a noise voice passes the whole
               # spectrum there, and at full level it added to or cancelled the lead by the note.
               noise(-6, -20, eq=eq_curve([(1000, -10), (4000, 0), (8000, 0)]))],
              group(**drive(3, 1.5, 0.9)), polish(4, 1, 5, 0, 1), levelAdjustment=-6)),
    fx("vinyl_dust", "Vinyl Dust", "Dusty record tone: dull highs over a grainy noise layer.",
       preset([lead(clampFactor=0.4, attackTime=0.2, skipNoise=1,
                    eq=eq_curve([(100, -6), (300, 0), (3000, 0), (7000, -10)])),
               noise(6, 6, eq=eq_curve([(500, -12), (3000, -3), (8000, 0)]))],
              group(), polish(3, 1, 1, 0, 4), levelAdjustment=-6)),
    fx("cassette_wobble", "Cassette Wobble", "Cassette-style pitch wobble with soft saturation and dull highs.",
       preset([lead(clampFactor=0.5, attackTime=0.1, eq=eq_curve([(100, 0), (3000, -1), (8000, -9)]))],
              group(vibratoEnabled=1, vibratoFrequency=3.0, vibratoDepth=0.08, **drive(2, 1.0, 1.0)),
              polish(3, 1, 3, 0, 6), levelAdjustment=-6)),
])

pack("dream_space", "Dream Space", "Reverbs, echoes, shimmer and motion for distant, floating voices.", [
    # A large hall rings for seconds, not for half a minute: room size 0.93 gave the combs a
    # feedback of 0.995 and a tail of some 40 s; 0.8 gives about 6 s at 48 kHz.
    fx("cloud_hall", "Cloud Hall", "Lead floating in a large, soft hall.",
       preset([lead(clampFactor=0.7, attackTime=0.06)],
              group(), custom_polish(3, 0, 3, 0, custom_reverb={"mix": 0.38, "room_size": 0.8, "damp": 0.45,
                                                               "width": 1, "pre_delay_ms": 40}),
              levelAdjustment=-6)),
    # Room size 0.9 (comb feedback 0.99) rang for over 20 s, as Cloud Hall's 0.93 did; 0.85 rings
    # for about 10 s, as Ambient Wash does.
    fx("shimmer_trail", "Shimmer Trail", "Octave-up shimmer voice trailing into a long reverb and echo.",
       preset([lead(clampFactor=0.8, attackTime=0.04),
               partial(7, 0.5, -10, maxSinusoids=32, eq=air(3))],
              group(), custom_polish(1, 0, 2, 1, custom_reverb={"mix": 0.3, "room_size": 0.85, "damp": 0.2,
                                                               "width": 1, "pre_delay_ms": 25}),
              levelAdjustment=-6)),
    fx("ambient_wash", "Ambient Wash", "Washed-out voice: glottal-source layer, slow chorus and a wide reverb.",
       preset([lead(clampFactor=0.6, attackTime=0.1, eq=eq_curve([(200, 0), (3000, -2), (8000, -6)])),
               glottal(11, 0, 0.5, -6),
               td(4, 0.15, -14)],
              group(**chorus(16, 0.01, -9, -4)),
              custom_polish(3, 1, 1, 4, custom_reverb={"mix": 0.32, "room_size": 0.85, "damp": 0.7, "width": 1,
                                                      "pre_delay_ms": 10}),
              levelAdjustment=-6)),
    # Long echoes, not an endless one: -5 dB of own and -9 dB of crossed feedback gave the loop a
    # gain of 0.92 a round and a fall of 1 dB/s; with -8 and -18 dB the repeats fade over about 8 s
    # at 120 BPM.
    fx("slow_echo", "Slow Echo", "Long tempo-synced ping-pong echoes, one beat apart, behind a dry lead.",
       preset([lead(clampFactor=0.8, attackTime=0.04)],
              group(), custom_polish(1, 0, 2, reverb=0, custom_delay={
                  "left_time_param": 1, "right_time_param": 2, "left_fb_db": -8, "right_fb_db": -8, "wet_db": -5,
                  "crossover_db": -18}),
              levelAdjustment=-6)),
    fx("space_drift", "Space Drift", "Voice drifting slowly between the speakers in a wide space.",
       preset([lead(clampFactor=0.7, attackTime=0.06, panningType=4, panLfoSpeed=0.5, panLfoAmount=30,
                    panData=[0.1] * 30 + [0.9] * 30, eq=eq_curve([(200, 2), (1500, 0), (4000, -6), (9000, -12)]))],
              group(), polish(1, 0, 3, 4, 2), levelAdjustment=-6)),
])

pack("rhythm_gates", "Rhythm Gates", "Tempo-locked gates, pulses and stutters.", [
    fx("quarter_gate", "Quarter Gate", "Gate opening on every beat: short quarter-note stabs.",
       preset([lead(clampFactor=0.9, attackTime=0.02)],
              group(**gate([1, 0, 0, 0], 0.12, 1.0, 0.3)), polish(2, 0, 2, 0, 6), levelAdjustment=-4)),
    fx("eighth_chop", "Eighth Chop", "Even eighth-note chop over a tuned lead with a stacked double.",
       preset([lead(clampFactor=0.9, attackTime=0.02), td(0, 0.7, -8)],
              group(**gate([1, 0], 0.12, 0.6, 0.15)), polish(2, 0, 2, 0, 6), levelAdjustment=-4)),
    fx("triplet_stutter", "Triplet Stutter", "Stutter on every third sixteenth against the beat.",
       preset([lead(clampFactor=1.0, attackTime=0.005)],
              group(**gate([1, 0, 0], 0.12, 0.55, 0.1)), polish(3, 0, 4, 0, 6), levelAdjustment=-4)),
    # The compressor holds its reduction across the gate's gaps: at the built-in 0.05 s release (a
    # sixteenth of it, 3 ms, in effect) it recovered in every gap, so each opening met the whole
    # make-up gain and the 2 ms attack snapped it down, a click on high notes and an overshoot.
    # Its threshold is fixed at -10 dB: following a clipped voice's mean level, its knee stood over
    # the gated steps' rebuilt peaks, which passed at the whole make-up gain, 13 dB over the input.
    fx("pulse_gate", "Pulse Gate", "Swung sixteenth-note gate with the harmony accented on every eighth.",
       preset([lead(clampFactor=0.9, attackTime=0.02),
               partial(4, 0.7, -6, sequencer=[1, 0.2, 0.5, 0.2] * 4)],
              group(**gate([1], 0.12, 0.35, 0.08)),
              with_compressor(polish(2, 0, 2, 0, 6), 2, release=2.0, mode=0, threshold_db=-10.0),
              grooveTiming=0.5, levelAdjustment=-4)),
    fx("half_time_pulse", "Half-Time Pulse", "Lead and third gated every two beats over a soft low pad, with synced echo.",
       preset([lead(clampFactor=0.9, attackTime=0.02),
               partial(2, 0.7, -5),
               partial(-7, 0.3, -14, resynthesisGroup=1)],
              group(**gate([1, 0, 0, 0, 0, 0, 0, 0], 0.1, 1.0, 0.6)), custom_polish(2, 0, 2, 5, 6),
              group2=group(**chorus(8, 0.005, -12, -6)), levelAdjustment=-5)),
])

pack("dark_textures", "Dark Textures", "Low doubles, growls and formants pulled down.", [
    fx("deep_octave", "Deep Octave", "Lead doubled an octave below for a deep, full low end.",
       preset([lead(clampFactor=0.9, attackTime=0.03), partial(-7, 0.5, -2, maxSinusoids=64)],
              group(), polish(1, 0, 3, 0, 3), levelAdjustment=-7)),
    # Drive 1.5 at the small-signal gain of 3 × 0.6: at 3 the vocal fry's full pulses (twice the
    # halved ones) were squared into ticks at a note's onset, their high band 8 to 26 times that
    # around them (the same pulse undriven stands under it).
    fx("growl_voice", "Growl Voice", "Rough growl: a subharmonic, vocal-fry voice snarling under the lead.",
       preset([lead(clampFactor=0.9, attackTime=0.02, voiceAdjustmentDb=-4),
               psola(0, 0.5, -2, shape={"subharmonicOrder": 2, "subharmonicAmp": 0.1, "vocalFryAmount": 0.5,
                                        "secondaryGciAmp": 0.3, "glottalJitter": 0.05, "glottalShimmer": 0.3,
                                        "tremorMaxFreqHz": 6, "tremorDepthSemitones": 0.3})],
              group(**drive(5, 1.5, 0.98)), polish(4, 1, 1, 0, 6), levelAdjustment=-6)),
    # The double 3.5 dB under the lead: level with it, it added little loudness but took a held note's
    # peaks a dB higher (3 dB under, a held E5 still peaked 9.4 dB over its input); 4 dB under, the
    # octave below is no longer heard on every note.
    fx("shadow_double", "Shadow Double", "Dark time-domain double an octave below, tucked under the lead.",
       preset([lead(clampFactor=0.85, attackTime=0.03, eq=eq_curve([(200, 0), (4000, -3), (9000, -8)])),
               td(-7, 0.5, -3.5)],
              group(), polish(3, 1, 3, 0, 4), levelAdjustment=-6)),
    # Compressor 1 (25 ms attack): a faster one pumps within each cycle of the octave-down voice,
    # which leaves an offset and a step where a note resumes after a breath.
    fx("monster_low", "Monster Low", "Monstrous low voice: an octave down, formants pulled down, driven hard.",
       preset([lead(clampFactor=1.0, attackTime=0.01, harmony=harm(-7), formantStrategy=1, formantPivot=0,
                    formantMul=1.35, formantConstant=0)],
              group(**drive(1, 3.0, 0.45)), polish(1, 1, 3, 0, 6), levelAdjustment=-6)),
    # The pulse voice about 13 LU under the lead.
    fx("sub_harmonic", "Sub Harmonic", "Pulse voice two octaves down purring under the lead.",
       preset([lead(clampFactor=0.9, attackTime=0.03), glottal(0, -14, 0.5, 12)],
              group(), polish(1, 1, 3, 0, 6), levelAdjustment=-6)),
])

pack("synth_voices", "Synth Voices", "Synthesizer voices that sing the corrected melody.", [
    fx("fm_bell_voice", "FM Bell Voice", "Bell-like FM tone with inharmonic partials following the melody.",
       preset([fm(5, [op(1, 0, ampOutDb=0), op(2, ("f0", 3.5), modIndex=2.0, lfoMulModIndex=0),
                      op(3, 12, ampOutDb=-8), op(4, ("f0", 7.0), modIndex=1.0, lfoMulModIndex=0, feedbackIndex=0,
                                                   lfoMulFb=0),
                      op(5, 24, feedbackIndex=0, lfoMulFb=0, ampOutDb=-18)],
                  db=-2, clampFactor=1.0, attackTime=0.005)],
              group(), polish(1, 1, 2, 2, 5), levelAdjustment=-6)),
    # Its few low harmonics meet the singer's formants on some notes and miss them on others: the
    # mid-lifting EQ made that 8 dB from C3 to C6; the bright one and a firmer compressor hold it near 4.
    fx("fm_brass_voice", "FM Brass Voice", "Brassy FM lead whose bite swells with a beat-synced LFO.",
       preset([fm(1, [op(1, 0, ampOutDb=0), op(2, ("f0", 1.0), modIndex=3.0, lfoMulModIndex=1.0)],
                  db=-3, clampFactor=1.0, attackTime=0.01, lfoType=0, lfoFreq=0.5, lfoOnsetTime=0.5)],
              group(), with_compressor(polish(2, 1, 2, 0, 6), 2, ratio=6), levelAdjustment=-6)),
    fx("glottal_pad", "Glottal Pad", "Soft pad of pulse-model voices on root, third and fifth, slowly chorused.",
       preset([glottal(0, 0, 0.5, 10), glottal(0, 2, 0.25, 4), glottal(0, 4, 0.75, 3)],
              group(**chorus(8, 0.01, -8, -3)), polish(3, 1, 1, 0, 5), levelAdjustment=-6)),
    fx("saw_lead_voice", "Saw Lead Voice", "Bright, fat synth lead: two detuned feedback saws an octave apart.",
       preset([fm(3, [op(4, (0, 0.04), feedbackIndex=0.14, lfoMulFb=0, ampOutDb=0),
                      op(5, (-12, -0.04), feedbackIndex=0.14, lfoMulFb=0, ampOutDb=-4)],
                  db=-4, clampFactor=1.0, attackTime=0.002)],
              group(), polish(2, 1, 2, 4, 6), levelAdjustment=-6)),
    fx("sine_choir", "Sine Choir", "Pure sine choir: soft tones on the note, a third and a fifth.",
       preset([fm(6, [op(1, 0, ampOutDb=0), op(2, 12, ampOutDb=-14), op(3, 19, ampOutDb=-22),
                      op(4, 0, feedbackIndex=0, lfoMulFb=0, ampOutDb=-60),
                      op(5, 0, feedbackIndex=0, lfoMulFb=0, ampOutDb=-60)],
                  db=3, clampFactor=1.0, attackTime=0.02),
               glottal(1, 2, 0.2, -3),
               fm(6, [op(1, 0, ampOutDb=0), op(2, 12, ampOutDb=-14), op(3, 19, ampOutDb=-22),
                      op(4, 0, feedbackIndex=0, lfoMulFb=0, ampOutDb=-60),
                      op(5, 0, feedbackIndex=0, lfoMulFb=0, ampOutDb=-60)],
                  steps=4, pan=0.8, db=-4, clampFactor=1.0, attackTime=0.02)],
              group(**chorus(8, 0.003, -20, -10)), polish(1, 1, 1, 0, 5), levelAdjustment=-6)),
])

pack("natural_studio", "Natural Studio", "Transparent studio sounds: gentle correction and careful mastering.", [
    # Its gentle stage holds only what rises 6 dB over the singer's mean level, at 2:1: levelling
    # at the mean at 1.5:1 took 5 dB of output gain to make up, which a clipped voice's
    # resynthesised peaks (10 to 13 dB over its flat top) met in full, 9.4 dB over the input.
    fx("subtle_tune", "Subtle Tune", "Barely-there correction that leaves glides and vibrato alone.",
       preset([lead(clampFactor=0.25, attackTime=0.5)],
              group(), custom_polish(make_starter_presets.compressor(3, auto_threshold_diff=6, ratio=2), 0,
                                     custom_eq={"band1_gain": -4, "band2_gain": -1, "band6_gain": 2,
                                                "band7_gain": 4, "low_cut_freq": 120}, reverb=6),
              levelAdjustment=-6)),
    fx("studio_warmth", "Studio Warmth", "Warm, rounded studio tone with gentle correction.",
       preset([lead(clampFactor=0.45, attackTime=0.2)],
              group(), custom_polish(3, 0, custom_eq={"band1_gain": 4, "band2_gain": 1.5, "band5_gain": -2,
                                                     "band6_gain": -4, "band7_gain": -6}, reverb=4),
              levelAdjustment=-6)),
    # The slap echo, ducked under a loud voice: undimmed, its repeats beat with a held note and its
    # loudness followed the note by 6 dB. Ducking only above -14 dB keeps the slap on softer
    # phrases, so the preset stays apart from Hard Tune.
    fx("live_vocal", "Live Vocal", "Stage-ready lead: parallel compression, slap echo and a short room.",
       preset([lead(clampFactor=0.6, attackTime=0.1)],
              group(), custom_polish(4, 0, 2, reverb=3, custom_delay=dict(SLAP_ECHO, duck=1, threshold=-14)),
              levelAdjustment=-6)),
    fx("soft_double", "Soft Double", "Natural lead with one soft double for quiet thickness.",
       preset([lead(clampFactor=0.5, attackTime=0.12, panData=flat(0.4)),
               td(0, 0.68, -7, clampFactor=0.4, attackTime=0.2, vibratoStrategy=2, vibratoAmplitude=0.05,
                  vibratoFrequency=4.2)],
              group(), custom_polish(3, 0, custom_eq={"band2_gain": 4, "band3_gain": 3, "band6_gain": -2,
                                                     "band7_gain": -4}, reverb=3),
              levelAdjustment=-6)),
    fx("close_mic", "Close Mic", "Intimate close-mic sound: full low mids, dry, room noise held down.",
       preset([lead(clampFactor=0.4, attackTime=0.15)],
              group(), custom_polish(2, 0, custom_eq={"band1_gain": 5, "band2_gain": 3, "band4_gain": -1,
                                                     "band7_gain": -3, "low_cut_freq": 60}, reverb=0),
              nrThreshold=16, nrRatio=4, levelAdjustment=-6)),
])

pack("creative_fx", "Creative FX", "Sound design: ring modulation, swirl, motion and formant shifts.", [
    fx("ring_mod_voice", "Ring Mod Voice", "Ring-modulated voice with a hollow, bell-like edge.",
       preset([lead(clampFactor=0.9, attackTime=0.02)],
              group(ringModEnabled=1, ringModF0Mul=0.75, ringModUnvoicedFreqMul=300),
              polish(1, 0, 2, 0, 3), levelAdjustment=-6)),
    fx("chorus_swirl", "Chorus Swirl", "Deep, fast chorus swirl with a slowly sweeping tone.",
       preset([lead(clampFactor=0.8, attackTime=0.04, spectralEqType=1, eqSpeed=0.8, eqAmount=6,
                    eq=eq_curve([(200, -4), (1000, 3), (3000, -4), (6000, 3), (12000, -4)]))],
              group(**chorus(1, 0.009, -5, -1)), polish(1, 0, 2, 0, 4), levelAdjustment=-6)),
    # Bands alternate sides, so every note has partials left and right while the scroll spins each
    # one across; blocks of 15 bands carried the whole voice to one side for seconds at a time.
    fx("pan_spinner", "Pan Spinner", "Partials spinning across the stereo field.",
       preset([lead(clampFactor=0.8, attackTime=0.04, panningType=3, panLfoSpeed=9, panLfoAmount=1,
                    panData=[0.0, 1.0] * 30,
                    eq=eq_curve([(300, -4), (1500, 0), (2500, 6), (4500, 6), (8000, 0)]))],
              # No mastering EQ: its 100 Hz low cut ahead of the compressor takes the fundamental out
              # of a bright saw on C2 to A2 and leaves its edges as spikes, 4 to 6 dB more crest at the
              # same loudness (10 dB over the input's peak).
              group(), polish(1, 0, 0, 0, 6), levelAdjustment=-6)),
    fx("formant_shift_up", "Formant Shift Up", "Smaller, brighter voice with its formants shifted up.",
       preset([lead(clampFactor=0.8, attackTime=0.04, formantStrategy=1, formantPivot=0, formantMul=0.78,
                    formantConstant=0)],
              group(), polish(1, 0, 2, 0, 6), levelAdjustment=-6)),
    fx("formant_shift_down", "Formant Shift Down", "Bigger, darker voice with its formants shifted down.",
       preset([lead(clampFactor=0.8, attackTime=0.04, formantStrategy=1, formantPivot=0, formantMul=1.28,
                    formantConstant=0)],
              group(), polish(1, 0, 3, 0, 6), levelAdjustment=-6)),
])

# Bases that chain presets override (their mastering, name and strength); each differs from the
# starter of the same idea.
# Their EQs leave the sung fundamentals (130 Hz to 1 kHz) alone: a scoop at 1 kHz took the high notes
# 10 dB down, and a low cut at 220 Hz with 6 dB less at 200 Hz the low ones.
CHAIN_ONLY = [
    fx("chain_clean_tune", "Clean Tune Base", "Moderate correction of a full partials voice, nothing else.",
       preset([lead(clampFactor=0.7, attackTime=0.08, maxSinusoids=128)],
              group(), custom_polish(1, 1, custom_eq={"band4_gain": -10, "band5_gain": -8, "band7_gain": 2}, reverb=0),
              levelAdjustment=-4)),
    fx("chain_hard_tune", "Hard Tune Base", "Hard correction of a time-domain voice that keeps the input's grain.",
       preset([td(0, 0.5, 0, clampFactor=1.0, attackTime=0.001)],
              group(), custom_polish(2, 1, custom_eq={"band1_gain": -2, "band2_gain": -2, "band4_gain": 3,
                                                     "band5_gain": 5, "band6_gain": 3, "low_cut_freq": 100}, reverb=0),
              levelAdjustment=-5)),
    fx("chain_wide_double", "Wide Double Base", "Lead with two chorused time-domain doubles panned hard.",
       preset([lead(clampFactor=0.8, attackTime=0.04),
               td(0, 0.0, -6, vibratoStrategy=2, vibratoAmplitude=0.1, vibratoFrequency=4.3),
               td(0, 1.0, -6, vibratoStrategy=2, vibratoAmplitude=0.1, vibratoFrequency=5.7)],
              group(**chorus(4, 0.003, -20, -12)), polish(1, 1, 2, 0, 0), levelAdjustment=-6)),
    fx("chain_vocoder", "Vocoder Base", "Unison vocoder on a full harmonic budget with the singer's consonants.",
       preset([vocoder(0, 0.5, -2, 96), noise(0, -10)],
              group(busGain=-12), polish(1, 1, 2, 0, 0), levelAdjustment=-6)),
]

# ---- compressors that catch an onset ------------------------------------------------------------
# The built-in compressor stages 1 and 3 take 25 and 100 ms to a fifth of their reduction (about
# ten times as long to nine tenths), stage 2 takes 2 ms, and each meets every note after a pause at
# its whole make-up gain (+12.9, +13.9 and +10.4 dB with the stage's own 2.35 dB): a loud onset
# passed up to 11 dB over its input in these presets. They take the same stage with a 1 ms attack and 6 dB less input gain, so that
# less make-up passes before the reduction acts; their level is set again as every preset's is.
# A clipped voice, whose onsets jump to full scale, and a high held note (its one strong partial) met
# the slower stages of the rest below at 9 to 16 dB over their input.
CATCH_ONSETS = ("pop_double", "fifths_wide", "octave_stack", "gospel_triad", "space_drift", "deep_octave",
                "shadow_double", "chain_clean_tune", "chain_wide_double", "glossy_stack", "string_vocoder",
                "chain_vocoder", "sine_choir",
                "ambient_wash", "soft_double", "vinyl_dust", "formant_shift_down", "poly_vocoder",
                "classic_vocoder", "subtle_tune", "glottal_pad", "sub_harmonic", "bright_air", "chorus_swirl",
                "pan_spinner", "thirds_up", "formant_shift_up", "choir_fourths", "chain_hard_tune", "close_mic")


# Three still passed a clipped voice or a held note 9 to 10.4 dB over it with a 1 ms attack.
# Subtle Tune's 2:1 stage at 1 ms took 20 to 30 ms to pull a loud onset after silence down and
# let it through at 1.7 times its steady level (10.8 dB over a clipped voice): the fastest attack.
CATCH_HARDER = {"bright_air": (0.0003, 6.0), "pop_double": (0.0003, 10.0), "close_mic": (0.0003, 10.0),
                "subtle_tune": (0.0001, 6.0)}

# Their fast stage lets go within every closed step of the gate, so each step of a loud held note
# reopened at its whole make-up gain, 10 dB over the note: they take it with 8 dB less input gain.
GENTLER_UNDER_GATE = ("eighth_chop", "pulse_gate")

# A voice driven into a hard clip reaches the chain at full scale with no crest left, and a quiet
# voice below every threshold meets the whole make-up gain. These presets' stages follow the
# voice's mean level (or lift a quiet one), so the resynthesised voice, its peaks 10 to 14 dB over
# its RMS again, or its harmonies summing, came out 9 to 14 dB over the input's peak. They take
# Clean's stage, which only holds peaks (see make_starter_presets), in place of their own or of an
# onset-catching one; their level is set again as every preset's is.
HOLD_PEAKS = ("shadow_double", "gospel_triad", "string_vocoder", "quarter_gate", "monster_low",
              "formant_shift_down", "thirds_up", "sine_choir", "glottal_pad", "crushed_circuit",
              "chain_wide_double", "chain_vocoder", "ring_mod_voice", "pop_lead", "pop_double", "eighth_chop",
              "deep_octave", "choir_fourths", "whisper_vocoder", "vinyl_dust", "sweet_harmony",
              "sub_harmonic", "studio_warmth", "space_drift", "poly_vocoder", "growl_voice", "digital_choir",
              "chain_hard_tune", "am_radio", "formant_shift_up", "slow_echo", "shimmer_trail",
              "chorus_swirl", "ambient_wash", "live_vocal", "cloud_hall", "tape_warmth", "bass_vocoder",
              "pan_spinner")


# The squaring shaper of these doubles every change of the voice's level (in dB) and lifts full
# scale by 13 dB. Clean's stage, its threshold following the singer's mean level and held at 0 dB
# at most, let a loud voice's squared peaks through at 3:1 over full scale, 9.6 dB over the
# input: they take it with its threshold fixed, so that it holds the shaper's own level. A voice
# driven into a hard clip, its flat tops kept as they came, comes back from resynthesis with peaks
# far over them; a stage following the mean level of such a voice let them through 12 dB over the
# input, and holds them with its threshold fixed.
FIXED_THRESHOLD = ("crushed_circuit", "bright_air")


def hold_peaks(doc):
    """The design with Clean's compressor stage."""
    clean = make_starter_presets.PRESETS["clean"]["polish"]["custom_compressor_preset"]
    doc["polish"]["compressor_preset"] = make_starter_presets.CUSTOM
    doc["polish"]["custom_compressor_preset"] = dict(clean)
    return doc


def catch_onsets(doc, attack=0.001, less=6.0):
    """The design with its compressor stage (a built-in one made its own) given this attack (None:
    the stage's own) and less input gain (dB)."""
    p = doc["polish"]
    if p["compressor_preset"] != make_starter_presets.CUSTOM:
        with_compressor(p, p["compressor_preset"])
    stage = p["custom_compressor_preset"]
    if attack is not None:
        stage["attack_sec"] = attack
    stage["input_gain"] -= less
    return doc


# Output gains found by the calibration run (see the module's description); they override the
# designs' "levelAdjustment". The run rewrites the lines between the two markers.
# levels begin
LEVELS = {
    'pop_lead': -2.6,
    'pop_double': -1.8,
    'bright_air': 6.8,
    'radio_ready': -7.6,
    'glossy_stack': -1.2,
    'sweet_harmony': -1.8,
    'robot_voice': -3.2,
    'square_bot': -8.3,
    'metal_throat': -0.8,
    'digital_choir': -3.1,
    'crushed_circuit': 7.5,
    'glitch_gate': -3.1,
    'thirds_up': -2.6,
    'fifths_wide': 5.7,
    'octave_stack': 4.2,
    'choir_fourths': -0.5,
    'gospel_triad': -1.8,
    'classic_vocoder': 0.9,
    'string_vocoder': -1.9,
    'bass_vocoder': -2.9,
    'whisper_vocoder': -0.8,
    'poly_vocoder': -2.3,
    'tape_warmth': -3.9,
    'telephone_line': -1.8,
    'am_radio': -3.1,
    'vinyl_dust': -3.0,
    'cassette_wobble': -3.8,
    'cloud_hall': -3.3,
    'shimmer_trail': -4.6,
    'ambient_wash': -2.8,
    'slow_echo': -3.4,
    'space_drift': -0.4,
    'quarter_gate': -1.7,
    'eighth_chop': -0.5,
    'triplet_stutter': -8.4,
    'pulse_gate': -0.3,
    'half_time_pulse': -6.7,
    'deep_octave': -2.1,
    'growl_voice': -1.2,
    'shadow_double': -1.1,
    'monster_low': -0.8,
    'sub_harmonic': -1.4,
    'fm_bell_voice': -5.3,
    'fm_brass_voice': -4.6,
    'glottal_pad': -0.7,
    'saw_lead_voice': -1.9,
    'sine_choir': 1.3,
    'subtle_tune': 6.2,
    'studio_warmth': -3.3,
    'live_vocal': -2.8,
    'soft_double': 1.4,
    'close_mic': -0.3,
    'ring_mod_voice': 0.0,
    'chorus_swirl': -3.1,
    'pan_spinner': -1.3,
    'formant_shift_up': -3.4,
    'formant_shift_down': 0.5,
    'chain_clean_tune': 4.7,
    'chain_hard_tune': -1.6,
    'chain_wide_double': -2.6,
    'chain_vocoder': -2.3,
}
# levels end

# The presets meant to ring on past a short room or slap (make_starter_presets.check_tails).
TAIL_CLAIMS = dict(make_starter_presets.TAIL_CLAIMS, **{
    uid: make_starter_presets.HALL_TAIL_S
    for uid in ("big_chorus", "choir_fourths", "cloud_hall", "digital_choir", "fifths_wide", "fm_bell_voice",
                "glossy_stack", "glottal_pad", "gospel_triad", "half_time_pulse", "poly_vocoder", "saw_lead_voice",
                "sine_choir", "space_drift", "string_vocoder", "whisper_vocoder")},
    **{uid: make_starter_presets.LONG_TAIL_S for uid in ("ambient_wash", "shimmer_trail", "slow_echo")})

STARTER_PACK = {
    "sku": "starter", "name": "Starter",
    "description": "Five presets to begin with: hard and natural correction, a stacked chorus, a vocoder and a clean chain.",
    "presets": [{"uid": u, "name": n} for u, n in (("hard_tune", "Hard Tune"), ("natural_tune", "Natural Tune"),
                                                   ("big_chorus", "Big Chorus"), ("super_vocoder", "Super Vocoder"),
                                                   ("clean", "Clean"))],
}

GATE_PACK = "rhythm_gates"


def library():
    """(pack sku or None, entry) for every design, packs first, in catalogue order."""
    for p in PACKS:
        for e in p["presets"]:
            yield p, e
    for e in CHAIN_ONLY:
        yield None, e


def catalogue():
    packs = [STARTER_PACK] + [{"sku": p["sku"], "name": p["name"], "description": p["description"],
                               "presets": [{"uid": e["uid"], "name": e["name"]} for e in p["presets"]]}
                              for p in PACKS]
    return {"source": "Tesmar factory library (scripts/make_factory_presets.py)", "packs": packs,
            "chain_only": [e["uid"] for e in CHAIN_ONLY]}


def roundtrip(tool, doc):
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as source:
        json.dump(doc, source)
    try:
        return subprocess.run([tool, "roundtrip", source.name], check=True, capture_output=True, text=True).stdout
    finally:
        pathlib.Path(source.name).unlink()


def write(tool, uid, doc):
    text = roundtrip(tool, doc)
    (OUT / f"{uid}.json").write_text(text)
    return text


LEVEL_TOLERANCE_DB = 0.25  # a level this close to its aim is kept


def target_offset(pack, uid):
    """LU against the demo's loudness the preset aims at: gates and presets the sheet names as
    quieter sit a little lower."""
    import measure_factory_presets as m
    quieter = pack is not None and pack["sku"] == GATE_PACK or m.CLAIMS.get(uid, {}).get("quieter")
    # 4 LU under: at 2 LU a gate's open steps carried a loud held note 9 to 10 dB over it.
    return -4.0 if quieter else 0.0


def level_step(render, path, offset):
    """The change of output gain (dB) that brings the demo through the preset file to the demo's
    loudness plus offset (LU), with its peak at most -1 dBFS at every rate of the sheet's peak;
    None when the render is silent."""
    import measure_factory_presets as m
    x, fs = m.read_demo()
    want = m.reference_loudness(x, fs) + offset
    y, fs_y, _ = m.render_file(render, str(path))
    got = m.loudness(y, fs_y)
    if not (got > -70.0):
        return None
    peak = max([m.peak_dbfs(y)] + [m.peak_dbfs(m.render_file(render, str(path), extra=e)[0]) for e in m.PEAK_CASES])
    return min(want - got, -1.0 - peak)


def calibrate(tool, render, uid, doc, offset, silent_kinds):
    """Sets the preset's output gain by level_step; returns the gain, or None when a voice it needs
    is silent in this renderer."""
    import measure_factory_presets as m
    if m.glottal_kinds(doc) & silent_kinds:
        return None
    path = OUT / f"{uid}.json"
    for _ in range(3):
        change = level_step(render, path, offset)
        if change is None:
            return None
        if abs(change) < LEVEL_TOLERANCE_DB:
            return doc["levelAdjustment"]
        doc["levelAdjustment"] = round(float(doc["levelAdjustment"]) + change, 1)
        write(tool, uid, doc)
    return doc["levelAdjustment"]


def check_levels(render, silent_kinds):
    """Every committed preset's level within the tolerance of its aim; the renders run in parallel."""
    import measure_factory_presets as m
    entries = [(p, e) for p, e in library() if not m.glottal_kinds(e["doc"]) & silent_kinds]

    def step(entry):
        pack, e = entry
        return level_step(render, OUT / f"{e['uid']}.json", target_offset(pack, e["uid"]))

    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        steps = list(pool.map(step, entries))
    off = [(e["uid"], s) for (_, e), s in zip(entries, steps) if s is not None and abs(s) >= LEVEL_TOLERANCE_DB]
    for uid, s in off:
        print("%s: levelAdjustment %s, a calibration run would move it by %+.2f dB" % (uid, LEVELS.get(uid), s))
    print("%d of %d preset levels within %.2f dB of their aim (%d with a voice this build cannot play)"
          % (len(entries) - len(off), len(entries), LEVEL_TOLERANCE_DB, len(list(library())) - len(entries)))
    return 1 if off else 0


def write_levels(levels):
    """Rewrites the LEVELS table of this script."""
    path = pathlib.Path(__file__)
    text = path.read_text()
    begin, end = text.index("# levels begin\n"), text.index("# levels end\n")
    body = "LEVELS = {\n" + "".join("    %r: %s,\n" % (u, float(v)) for u, v in levels.items()) + "}\n"
    path.write_text(text[:begin] + "# levels begin\n" + body + text[end:])


def main():
    if sys.argv[1:] == ["--check-tails"]:
        sys.exit(0 if make_starter_presets.check_tails(TAIL_CLAIMS) else 1)
    args = [a for a in sys.argv[1:] if a != "--check"]
    check = "--check" in sys.argv[1:]
    if len(args) not in (1, 2) or check and len(args) != 2:
        sys.exit(__doc__)
    tool = args[0]
    render = args[1] if len(args) == 2 else None
    silent, levels = set(), {}
    if render:
        import measure_factory_presets as m
        kinds = set().union(*(m.glottal_kinds(e["doc"]) for _, e in library()))
        with tempfile.TemporaryDirectory() as folder:
            silent = kinds - m.probe_kinds(render, folder, kinds)
    if check:
        return check_levels(render, silent)
    OUT.mkdir(parents=True, exist_ok=True)
    seen = set()
    for p, e in library():
        assert e["uid"] not in seen, e["uid"]
        seen.add(e["uid"])
        doc = copy.deepcopy(e["doc"])
        if e["uid"] in CATCH_ONSETS:
            catch_onsets(doc, *CATCH_HARDER.get(e["uid"], ()))
        if e["uid"] in GENTLER_UNDER_GATE:
            catch_onsets(doc, attack=None, less=8.0)
        if e["uid"] in HOLD_PEAKS:
            hold_peaks(doc)
        if e["uid"] in FIXED_THRESHOLD:
            if doc["polish"]["compressor_preset"] != make_starter_presets.CUSTOM:
                with_compressor(doc["polish"], doc["polish"]["compressor_preset"])
            doc["polish"]["custom_compressor_preset"]["mode"] = 0
        if e["uid"] in LEVELS:
            doc["levelAdjustment"] = LEVELS[e["uid"]]
        text = write(tool, e["uid"], doc)
        note = ""
        if render:
            level = calibrate(tool, render, e["uid"], doc, target_offset(p, e["uid"]), silent)
            note = "  (a voice is silent in this build: level kept)" if level is None else "  levelAdjustment %.1f" % level
            levels[e["uid"]] = doc["levelAdjustment"]
            text = (OUT / f"{e['uid']}.json").read_text()
        print(OUT / f"{e['uid']}.json", len(text), "bytes" + note)
    CATALOG.write_text(json.dumps(catalogue(), indent="\t", ensure_ascii=False) + "\n")
    print(CATALOG)
    if render:
        write_levels(levels)
    return 0


if __name__ == "__main__":
    sys.exit(main())
