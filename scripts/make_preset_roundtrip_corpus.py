#!/usr/bin/env python3
"""Writes the effect preset round-trip corpus (tests/presets/roundtrip/*.json).

Together the documents give every key of the preset schema, the group schema and the "polish"
stage schemas a value other than the one a preset that omits it would read, so that a round trip
that lost or moved any of them shows. Re-run after changing it:

    /usr/bin/python3 scripts/make_preset_roundtrip_corpus.py
"""
import json
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "presets", "roundtrip")


def ramp(n, start, step):
    return [round(start + i * step, 4) for i in range(n)]


def voice(**over):
    """A voice with every required key; `over` replaces or adds keys."""
    v = {
        "synthesisType": 0,
        "unvoicedGainDb": -12.5,
        "hiPassNoiseGainDb": -18.25,
        "maxSinusoids": 96,
        "voiceAdjustmentDb": 1.5,
        "vibratoStrategy": 1,
        "vibratoAmplitude": 0.75,
        "vibratoFrequency": 5.5,
        "vibratoAttackSec": 0.4,
        "frequencyStrategy": 1,
        "stretchCoefficient": 1.02,
        "formantStrategy": 1,
        "formantPivot": 1800,
        "formantMul": 1.25,
        "formantConstant": 150,
        "spectralEqType": 1,
        "eqSpeed": 0.35,
        "eqAmount": 2.5,
        "evidenceThreshold": 3,
        "clampFactor": 0.65,
        "panningType": 0,
        "eq": ramp(60, -6, 0.2),
        "panData": ramp(60, 0.1, 0.0125),
        "harmonicEq": ramp(33, -3, 0.25),
        "harmony": [2, 4, -3, 0, 1, -1, 7, -7, 14, 0, 3, 5],
        "sequencer": ramp(16, 0.25, 0.1),
    }
    v.update(over)
    return v


def group(**over):
    g = {
        "distortionOn": 1,
        "distortionMultiplier": 2.5,
        "gateAttackTime": 0.125,
        "gateHoldTime": 0.5,
        "gateReleaseTime": 0.25,
        "chopperOn": 1,
        "gateSequencer": [1, 0, 1, 1, 0, 1, 0, 1, 1, 1, 0, 0, 1, 0, 1, 0],
        "busGain": -3.5,
        "vtfAlterationAlgo": 2,
        "vtfMultiplier": 1.5,
        "formantExponential": 1.75,
        "distortionFunction": 3,
        "distortionPostGain": 0.5,
        "vibratoEnabled": 1,
        "vibratoFrequency": 6.5,
        "vibratoDepth": 0.3,
        "ringModEnabled": 1,
        "ringModF0Mul": 2.5,
        "ringModUnvoicedFreqMul": 330,
        "gateSequencerLength": 12,
        "stereoDelaySend": 0.45,
        "chorusEnabled": 1,
        "chorusLfoPeriodBeats": 4,
        "chorusLfoDepthSec": 0.015,
        "chorusFbLeftDb": -9,
        "chorusFbRightDb": -12,
        "chorusWetMixLeftDb": -6,
        "chorusWetMixRightDb": -4.5,
    }
    g.update(over)
    return g


GLOTTAL = {
    "glottalJitter": 0.2,
    "glottalShimmer": 0.5,
    "rdWiggle": 0.3,
    "numAmpRandoms": 12,
    "maxRandAmpMul": 1.5,
    "gciAmpMul": -0.5,
    "gciSpeedChange": 0.25,
    "glottalMovAvgNum": 5,
    "filteredDiffMul": 2.5,
    "iirShapeCoef": -0.25,
    "shapedNoiseMaxMul": 1.25,
    "shapedNoiseMinMul": 0.75,
    "secondaryGciAmp": 0.5,
    "subharmonicAmp": 0.5,
    "subharmonicOrder": 3,
    "tremorMaxFreqHz": 6,
    "tremorDepthSemitones": 0.5,
    "vocalFryAmount": 0.3,
}


def respell(d, key, spelling):
    """Moves d[key] to another spelling of the same key, keeping its place."""
    return {spelling if k == key else k: v for k, v in d.items()}


def top(num_voices, voices, **over):
    d = {
        "numVoices": num_voices,
        "tempo": 96.5,
        "presetScaleLength": 7,
        "engineVersion": 14,
        "presetSelectionIndex": 42,
        "suggestedScaleIdx": 3,
        "tonicPitchClass": 9,
        "nrThreshold": -20.5,
        "nrRatio": 3.25,
        "levelAdjustment": -4.5,
        "usesArp": 1,
        "usesPitchCorrection": 0,
        "sequencerLength": 12,
        "grooveTiming": 0.3,
        "highFreqSmoothing": 1500,
        "maxNoiseJitter": 2.5,
        "voices": voices,
    }
    d.update(over)
    return d


def corpus():
    docs = {}

    # Partials, vocoder, time-domain and noise voices in both groups, panned, with custom
    # compressor and EQ stages; group 2 carries its own jitter, group 1 takes the document's.
    docs["voices_and_groups"] = top(
        4,
        [
            voice(harmRatios=[1, 2.01, 3.02, 4.5, 5.25], resynthesisGroup=0, skipNoise=1,
                  noiseShiftAmount=120, attackTime=0.08, panningType=2, panLfoSpeed=0.5,
                  panLfoAmount=0.75),
            voice(synthesisType=1, resynthesisGroup=1, frequencyStrategy=2, useTonicScaleDegree=1,
                  panningType=4, panLfoSpeed=-1.5, panLfoAmount=0.25, spectralEqType=3),
            voice(synthesisType=2, resynthesisGroup=1, vibratoStrategy=2, formantStrategy=0,
                  spectralEqType=2, harmonicEq=[1, 2, 3]),
            voice(synthesisType=3, frequencyStrategy=0, harmRatios=[]),
            voice(synthesisType=0, clampFactor=0.1),  # beyond numVoices: ignored
        ],
        group1=group(),
        group2=group(distortionFunction=5, distortionMultiplier=0.05, maxNoiseJitter=4.5,
                     gateSequencer=[0, 1, 0], busGain=2, chopperOn=0),
        polish={
            "compressor_preset": 42000,
            "custom_compressor_preset": {
                "enabled": 0, "mode": 2, "attack_sec": 0.015, "hp_cutoff": 120,
                "input_gain": 6.5, "output_gain": -2.5, "ratio": 3.5, "wet_dry": 0.8,
                "threshold_db": -22, "auto_threshold_diff": -4, "release": 0.12,
            },
            "eq_preset": 42000,
            "custom_eq_preset": {
                "enabled": 1, "band1_gain": 1.5, "band2_gain": -2, "band3_gain": 0.5,
                "band4_gain": 3, "band5_gain": -1, "band6_gain": 2, "band7_gain": -3,
                "high_shelf_freq": 10000, "high_shelf_boost": 4, "low_cut_freq": 95,
                "corrective_eq": 0.4,
            },
            "reverb_preset": 5,
            "de_esser_preset": 1,
            "delay_preset": 2,
        },
    )

    # Glottal voices: LF pulses with the glottal settings on the voice itself, PSOLA with them in
    # "glottalSynthParams", an FM-less legacy-free whisper voice, LFO keys; custom de-esser, delay
    # and reverb stages.
    docs["glottal_voices"] = top(
        3,
        [
            voice(synthesisType=4, glottalSynthType=0, resynthesisGroup=1, lfoType=1, lfoFreq=2.5,
                  lfoOnsetTime=1.5, **GLOTTAL),
            voice(synthesisType=4, glottalSynthType=9,
                  glottalSynthParams={k: v for k, v in GLOTTAL.items() if k != "vocalFryAmount"}),
            voice(synthesisType=0, glottalSynthType=8, glottalJitter=0.1),
        ],
        highFreqSmoothing=800,
        group1=group(distortionFunction=6, distortionMultiplier=40, chorusEnabled=0),
        polish={
            "compressor_preset": 0,
            "eq_preset": 3,
            "reverb_preset": 42000,
            "custom_reverb_preset": {
                "enabled": 1, "damp": 0.4, "mix": 0.25, "room_size": 0.8, "width": 0.9,
                "pre_delay_ms": 30,
            },
            "de_esser_preset": 42000,
            "custom_de_esser_preset": {
                "enabled": 0, "mode": 0, "ratio": 4, "attack_time_sec": 0.005,
                "crossover_freq": 5000, "release_time_sec": 0.05, "threshold_db": -30,
                "voiced_sibilance_diff": -3,
            },
            "delay_preset": 42000,
            "custom_delay_preset": {
                "enabled": 1, "tempo_sync": 1, "duck": 1, "pre_release_time_sec": 0.05,
                "release_time_sec": 0.1, "attack_time_sec": 0.01, "threshold": -28,
                "right_time_param": 0.5, "right_fb_db": -9, "left_time_param": 0.75,
                "left_fb_db": -6, "crossover_db": -12, "wet_db": -8, "dry_db": -1,
            },
        },
    )

    # FM voices of four architectures; each operator in use is given, with every tuning type.
    def op(number, tuning, **keys):
        o = {"operatorNumber": number, "tuningType": tuning}
        o.update(keys)
        return o

    fm_thicc = {
        "fmArchType": 4,
        "operators": [
            op(1, 0, coarseTuning=-12, fineTuning=0.05, ampOutDb=-1.5),
            op(2, 1, f0Mul=3, ampOutDb=-6),
            op(3, 1, f0Mul=8.013, modIndex=2.875, lfoMulModIndex=0.5),
            op(4, 0, coarseTuning=0, fineTuning=0.02, modIndex=3.5, feedbackIndex=0.035,
               lfoMulModIndex=-0.25, lfoMulFb=0.1),
            op(5, 2, hzTarget=1500, modIndex=0.625, feedbackIndex=0.035, lfoMulModIndex=1,
               lfoMulFb=-0.2),
        ],
    }
    fm_patch5 = {
        "fmArchType": 5,
        "operators": [
            op(5, 1, f0Mul=0.996, feedbackIndex=0.06, lfoMulFb=0.05, ampOutDb=-10.5),
            op(1, 2, hzTarget=2000, ampOutDb=-3.75),
            op(2, 1, f0Mul=2, modIndex=230, lfoMulModIndex=-7),
            op(3, 1, f0Mul=5.5, ampOutDb=-10.25),
            op(4, 1, f0Mul=3.25, modIndex=1.165, feedbackIndex=0.01, lfoMulFb=0.3, lfoMulModIndex=8),
        ],
    }
    fm_patch6 = {
        "fmArchType": 6,
        "operators": [op(n, 1, f0Mul=2.0 ** (5 - n), ampOutDb=-3.0 * n, feedbackIndex=0.02 * n,
                         lfoMulFb=0.5) if n >= 4 else op(n, 1, f0Mul=2.0 ** (5 - n), ampOutDb=-3.0 * n)
                      for n in range(1, 6)],
    }
    fm_simple = {
        "fmArchType": 1,
        "operators": [
            op(1, 0, coarseTuning=7, fineTuning=-0.5, ampOutDb=-2),
            op(2, 1, f0Mul=1.5, modIndex=4.5, lfoMulModIndex=0.75),
            op(3, 2, hzTarget=700, ampOutDb=-1),  # not in use in this architecture
        ],
    }
    docs["fm_voices"] = top(
        4,
        [
            voice(synthesisType=4, glottalSynthType=12, glottalSynthParams={"fmVoiceParams": fm_thicc}),
            voice(synthesisType=4, glottalSynthType=12,
                  glottalSynthParams=dict(GLOTTAL, fmVoiceParams=fm_patch5)),
            voice(synthesisType=4, glottalSynthType=12, glottalSynthParams={"fmVoiceParams": fm_patch6}),
            voice(synthesisType=4, glottalSynthType=12, glottalSynthParams={"fmVoiceParams": fm_simple}),
        ],
        group1=group(vtfAlterationAlgo=3),
        polish={"compressor_preset": 4, "eq_preset": 0, "reverb_preset": 42000,
                "custom_reverb_preset": {"enabled": 0, "damp": 0.1, "mix": 0.9, "room_size": 0.2,
                                         "width": 0.3, "pre_delay_ms": 500},
                "de_esser_preset": 2, "delay_preset": 5},
    )

    # Built-in stage indices (de-esser 4 selects the preset of index 2), a five-degree scale, keys
    # spelt in other letter cases, members the engine does not know, and only group 2 in use.
    docs["scale_and_spelling"] = top(
        2,
        [
            voice(resynthesisGroup=1, harmony=[2, 4, -3, 10, -10, 1, 0, 5, -5, 40, -40, 3]),
            respell(respell(voice(resynthesisGroup=1, clampFactor=0.35, vcoStrategy=2, evidenceThreshold=20),
                            "clampFactor", "CLAMPFACTOR"), "resynthesisGroup", "ResynthesisGroup"),
        ],
        presetScaleLength=5,
        group2=respell(group(ringModUnvoicedFreqMul=1250, maxNoiseJitter=0.5),
                       "ringModUnvoicedFreqMul", "RINGMODUNVOICEDFREQMUL"),
        lumora={"fx_bypassed": True},
        name="a name the engine ignores",
        polish={"compressor_preset": 3, "eq_preset": 5, "reverb_preset": 0,
                "de_esser_preset": 4, "delay_preset": 3},
    )

    # Numbers the printer rounds (more than six decimals, tiny and whole values), whole-number
    # fields given with fractions, the attack derived from the evidence threshold, an EQ stage
    # without its optional keys, and no group objects at all.
    docs["number_forms"] = top(
        2,
        [
            voice(unvoicedGainDb=-12.3456789, formantPivot=12345.678901, formantMul=0.0000004,
                  eqSpeed=0.123456789, maxSinusoids=100.7, noiseShiftAmount=1e-7,
                  harmony=[2.9, -2.9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], evidenceThreshold=5,
                  harmRatios=[0.5, 99999, 1e-3]),
            voice(evidenceThreshold=0.5, clampFactor=1, sequencer=[10] * 16 + [3, 3]),
        ],
        presetSelectionIndex=999999.99,
        sequencerLength=12.9,
        tempo=100000,
        polish={"compressor_preset": 5, "eq_preset": 42000,
                "custom_eq_preset": {"enabled": 0, "band1_gain": -96, "band2_gain": 48,
                                     "band3_gain": 0, "band4_gain": 0, "band5_gain": 0,
                                     "band6_gain": 0},
                "reverb_preset": 1, "de_esser_preset": 3, "delay_preset": 42000,
                "custom_delay_preset": {"enabled": 0, "tempo_sync": 0, "duck": 0,
                                        "pre_release_time_sec": 0, "release_time_sec": 0,
                                        "attack_time_sec": 0, "threshold": -200,
                                        "right_time_param": 16, "right_fb_db": 1,
                                        "left_time_param": 0, "left_fb_db": -200,
                                        "crossover_db": 1, "wet_db": 24, "dry_db": -200}},
    )
    return docs


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, doc in corpus().items():
        with open(os.path.join(OUT, name + ".json"), "w") as f:
            json.dump(doc, f, indent=1)
            f.write("\n")


if __name__ == "__main__":
    main()
