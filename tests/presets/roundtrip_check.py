#!/usr/bin/env python3
"""Round-trip check of the effect preset format, independent of the engine's code.

usage: roundtrip_check.py LUMORA_PRESET_TOOL CORPUS_DIR

For every document of the corpus:
  * `lumora-preset roundtrip` run on its own output gives the same bytes again;
  * the first round trip, parsed, equals what this script expects from reading the format's
    rules: every setting comes back, changed only by the format's documented normalisations
    (listed with `expect_*` below);
and, over the whole corpus, every key of the schemas is set to a value other than its default
somewhere, so that a setting the writer drops cannot hide.
"""
import json
import math
import os
import subprocess
import sys

import numpy as np

EPS = 2.220446049250313e-16

# The engine a round trip runs on: a fresh engine (key C, first scale with 7 degrees, 120 BPM).
ENGINE_KEY, ENGINE_SCALE_INDEX, ENGINE_SCALE_SIZE, ENGINE_TEMPO = 0, 0, 7, 120.0


class CIObject:
    """A JSON object looked up as cJSON does: keys compared without letter case, first match wins."""

    def __init__(self, pairs):
        self.pairs = pairs

    def get(self, key, default=None):
        for k, v in self.pairs:
            if k.lower() == key.lower():
                return v
        return default

    def has(self, key):
        return any(k.lower() == key.lower() for k, _ in self.pairs)


def parse(text):
    return json.loads(text, object_pairs_hook=CIObject)


# ---- the number rules ----

def int_value(x):
    """cJSON's integer value: truncated toward zero, saturated to 32 bits."""
    if x >= 2147483647:
        return 2147483647
    if x <= -2147483648:
        return -2147483648
    return int(x)


def print_number(d):
    if math.isnan(d) or math.isinf(d):
        return "null"
    iv = int_value(d)
    if abs(iv - d) <= EPS and -2147483648 <= d <= 2147483647:
        return "%d" % iv
    if abs(d) < 1e21 and abs(math.floor(d) - d) <= EPS:
        return "%.0f" % d
    if abs(d) < 1e-6 or abs(d) > 1e9:
        return "%e" % d
    return "%f" % d


def f32(x):
    return float(np.float32(x))


def printed(x):
    """What a float field holding x reads back as after one write: single precision, then printed."""
    return float(print_number(f32(x)))


def ival(x):
    return int_value(x)


def fvals(items):
    return [printed(x) for x in items]


def bpf(points, x):
    x = np.float32(x)
    if x <= points[0][0]:
        return f32(points[0][1])
    if x >= points[-1][0]:
        return f32(points[-1][1])
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        if x <= x1:
            x0, y0, x1, y1 = map(np.float32, (x0, y0, x1, y1))
            return float(y0 + (y1 - y0) * (x - x0) / (x1 - x0))
    raise AssertionError


EVIDENCE_ATTACK = [(0, 0.001), (2, 0.05), (4, 0.2), (8, 1)]

# ---- the format's tables ----

GLOTTAL_KEYS = [  # writer order, (key, integer, reader default)
    ("glottalJitter", False, 0), ("glottalShimmer", False, 0), ("rdWiggle", False, 0),
    ("numAmpRandoms", True, 0), ("maxRandAmpMul", False, 0), ("gciAmpMul", False, 0),
    ("gciSpeedChange", False, 0), ("glottalMovAvgNum", True, 0), ("filteredDiffMul", False, 1),
    ("iirShapeCoef", False, 0), ("shapedNoiseMaxMul", False, 0), ("shapedNoiseMinMul", False, 0),
    ("secondaryGciAmp", False, 0), ("subharmonicAmp", False, 1), ("subharmonicOrder", True, 2),
    ("tremorMaxFreqHz", False, 0), ("tremorDepthSemitones", False, 0), ("vocalFryAmount", False, 0),
]

# Operator routing by FM architecture: target of operators 1-5 (0 output, n modulates n, -1 unused).
FM_ROUTING = {0: [0, 1, -1, -1, -1], 1: [0, 1, -1, -1, -1], 2: [-1, -1, -1, 0, -1], 3: [-1, -1, -1, 0, 0],
              4: [0, 0, 2, 3, 1], 5: [0, 1, 0, 3, 0], 6: [0, 0, 0, 0, 0]}

# Group keys: (key, integer, reader default; None = required).
GROUP_KEYS = [
    ("busGain", False, 0), ("vtfAlterationAlgo", True, 0), ("vtfMultiplier", False, 1),
    ("formantExponential", False, 1), ("distortionOn", True, None), ("distortionFunction", True, 1),
    ("distortionMultiplier", False, None), ("distortionPostGain", False, 0.15915494),
    ("vibratoEnabled", True, 0), ("vibratoFrequency", False, 0), ("vibratoDepth", False, 0),
    ("ringModEnabled", True, 0), ("ringModF0Mul", False, 1), ("ringModUnvoicedFreqMul", False, 200),
    ("gateSequencerLength", True, 16), ("gateAttackTime", False, None), ("gateHoldTime", False, None),
    ("gateReleaseTime", False, None), ("chopperOn", True, None), ("stereoDelaySend", False, 0),
    ("chorusEnabled", True, 0), ("chorusLfoPeriodBeats", False, 8), ("chorusLfoDepthSec", False, 0.02),
    ("chorusFbLeftDb", False, -3), ("chorusFbRightDb", False, -3), ("chorusWetMixLeftDb", False, -3),
    ("chorusWetMixRightDb", False, -3),
]

# Stage objects: keys (integer keys marked), the EQ's optional keys with their defaults, the
# built-in stage presets that the index keys select.
STAGE_KEYS = {
    "compressor": ["enabled*", "mode*", "attack_sec", "hp_cutoff", "input_gain", "output_gain", "ratio",
                   "wet_dry", "threshold_db", "auto_threshold_diff", "release"],
    "de_esser": ["enabled*", "mode*", "crossover_freq", "threshold_db", "ratio", "attack_time_sec",
                 "release_time_sec", "voiced_sibilance_diff"],
    "eq": ["enabled*", "band1_gain", "band2_gain", "band3_gain", "band4_gain", "band5_gain", "band6_gain",
           "band7_gain", "high_shelf_freq", "high_shelf_boost", "low_cut_freq", "corrective_eq"],
    "delay": ["enabled*", "tempo_sync*", "duck*", "pre_release_time_sec", "release_time_sec",
              "attack_time_sec", "threshold", "right_time_param", "right_fb_db", "left_time_param",
              "left_fb_db", "crossover_db", "wet_db", "dry_db"],
    "reverb": ["enabled*", "damp", "mix", "room_size", "width", "pre_delay_ms"],
}
EQ_OPTIONAL = {"band7_gain": 0, "high_shelf_freq": 12000, "high_shelf_boost": 0, "low_cut_freq": 40,
               "corrective_eq": 0.6}
STAGE_DEFAULT = {"compressor": 1, "de_esser": 0, "eq": 2, "delay": 0, "reverb": 3}
STAGE_LARGEST = {"compressor": 5, "de_esser": 5, "eq": 5, "delay": 5, "reverb": 6}
WRITE_ORDER = ["compressor", "eq", "reverb", "de_esser", "delay"]


def stage_index(polish, stage):
    """The stage index a valid "polish" object selects (the corpus holds only valid documents)."""
    if polish is None or not polish.has(stage + "_preset"):
        return STAGE_DEFAULT[stage]
    index = polish.get(stage + "_preset")
    assert index == math.floor(index)
    index = int(index)
    if index == 42000:
        assert polish.has("custom_%s_preset" % stage), "the corpus must hold valid polish objects"
        return index
    assert 0 <= index <= STAGE_LARGEST[stage]
    return index


def expect_polish(polish):
    out = {}
    for stage in WRITE_ORDER:
        index = stage_index(polish, stage)
        if stage == "de_esser" and 2 <= index <= 5:
            index = 2  # indices 2 to 5 select one preset, whose own index is 2
        out[stage + "_preset"] = index
        if index == 42000:
            custom = polish.get("custom_%s_preset" % stage)
            obj = {}
            for key in STAGE_KEYS[stage]:
                integer = key.endswith("*")
                key = key.rstrip("*")
                value = custom.get(key, EQ_OPTIONAL.get(key) if stage == "eq" else None)
                assert value is not None
                obj[key] = ival(value) if integer else printed(value)
            out["custom_%s_preset" % stage] = obj
    return out


def expect_fm(fm_voice):
    """Operators keep their creation values until an operator object names them."""
    ops = [dict(tuningType=0, coarseTuning=0, fineTuning=0.0, f0Mul=0.0, hzTarget=0.0,
                modIndex=7.0 if n < 3 else 1.0, feedbackIndex=0.0 if n < 3 else f32(0.1),
                ampOutDb=0.0, lfoMulModIndex=0.0, lfoMulFb=0.0) for n in range(5)]
    arch = ival(fm_voice.get("fmArchType"))
    for o in fm_voice.get("operators"):
        op = ops[ival(o.get("operatorNumber")) - 1]
        op["tuningType"] = ival(o.get("tuningType"))
        if op["tuningType"] == 0:
            op["coarseTuning"] = ival(o.get("coarseTuning"))
            op["fineTuning"] = printed(o.get("fineTuning"))
        elif op["tuningType"] == 1:
            op["f0Mul"] = printed(o.get("f0Mul"))
        else:
            op["hzTarget"] = printed(o.get("hzTarget"))
        for key in ("modIndex", "feedbackIndex", "ampOutDb", "lfoMulModIndex", "lfoMulFb"):
            op[key] = printed(o.get(key, 0))
    # Documented: only the operators the architecture uses are written, each with the keys of its
    # role (tuning of its type; feedback keys for 4 and 5; modulation keys for modulators, the
    # output level for outputs).
    written = []
    for n, target in enumerate(FM_ROUTING[arch]):
        if target < 0:
            continue
        op = ops[n]
        w = {"tuningType": op["tuningType"]}
        if op["tuningType"] == 2:
            w["hzTarget"] = op["hzTarget"]
        elif op["tuningType"] == 1:
            w["f0Mul"] = op["f0Mul"]
        else:
            w["coarseTuning"] = op["coarseTuning"]
            w["fineTuning"] = op["fineTuning"]
        w["operatorNumber"] = n + 1
        if n >= 3:
            w["feedbackIndex"] = op["feedbackIndex"]
            w["lfoMulFb"] = op["lfoMulFb"]
        if target != 0:
            w["modIndex"] = op["modIndex"]
            w["lfoMulModIndex"] = op["lfoMulModIndex"]
        else:
            w["ampOutDb"] = op["ampOutDb"]
        written.append(w)
    return {"fmArchType": arch, "operators": written}


def expect_voice(v, scale_length):
    out = {}
    synthesis = ival(v.get("synthesisType"))
    group = ival(v.get("resynthesisGroup")) if v.has("resynthesisGroup") and synthesis != 4 else 0
    out["maxSinusoids"] = ival(v.get("maxSinusoids"))
    out["synthesisType"] = synthesis
    out["resynthesisGroup"] = group
    out["unvoicedGainDb"] = printed(v.get("unvoicedGainDb"))
    out["hiPassNoiseGainDb"] = printed(v.get("hiPassNoiseGainDb"))
    out["max_sinusoids"] = out["maxSinusoids"]  # written, never read
    out["voiceAdjustmentDb"] = printed(v.get("voiceAdjustmentDb"))
    out["reverseGrain"] = 0  # written, never read: a fresh engine holds 0
    out["skipNoise"] = ival(v.get("skipNoise", 0))
    for key in ("vibratoStrategy", "frequencyStrategy", "formantStrategy", "spectralEqType", "panningType"):
        out[key] = ival(v.get(key))
    for key in ("vibratoAmplitude", "vibratoFrequency", "vibratoAttackSec", "stretchCoefficient",
                "formantPivot", "formantMul", "formantConstant", "eqSpeed", "eqAmount", "clampFactor"):
        out[key] = printed(v.get(key))
    out["harmRatios"] = fvals(v.get("harmRatios", []))
    out["noiseShiftAmount"] = printed(v.get("noiseShiftAmount", 0))
    out["eq"] = fvals(v.get("eq")[:60])
    evidence = v.get("evidenceThreshold")
    attack = v.get("attackTime") if v.has("attackTime") else bpf(EVIDENCE_ATTACK, min(max(f32(evidence), 0), 8))
    out["attackTime"] = printed(attack)
    out["evidenceThreshold"] = printed(evidence)
    if out["panningType"] > 0:
        out["panLfoSpeed"] = printed(v.get("panLfoSpeed"))
        out["panLfoAmount"] = printed(v.get("panLfoAmount"))
    else:  # not read: a fresh engine holds 0
        out["panLfoSpeed"] = out["panLfoAmount"] = 0.0
    pan = fvals(v.get("panData")[:60])
    out["panData"] = pan + [0.5] * (60 - len(pan))
    heq = fvals(v.get("harmonicEq"))
    out["harmonicEq"] = heq + [0.0] * (33 - len(heq))
    out["harmony"] = [int(math.copysign(math.floor(abs(ival(h) * ENGINE_SCALE_SIZE / scale_length) + 0.5),
                                        ival(h))) for h in v.get("harmony")[:12]]
    out["sequencer"] = fvals(v.get("sequencer")[:16])

    glottal_type = ival(v.get("glottalSynthType", -1))
    assert not 2 <= glottal_type <= 7, "legacy FM types are covered by the unit tests"
    if synthesis == 4 or glottal_type != -1:
        out["glottalSynthType"] = glottal_type
    source = v.get("glottalSynthParams") if v.has("glottalSynthParams") else v
    settings = {k: (ival(source.get(k, d)) if integer else printed(source.get(k, d))) for k, integer, d in GLOTTAL_KEYS}
    non_default = any(settings[k] != (d if integer else printed(d)) for k, integer, d in GLOTTAL_KEYS)
    if glottal_type in (9, 12) or non_default:
        if glottal_type == 12:
            settings["fmVoiceParams"] = expect_fm(v.get("glottalSynthParams").get("fmVoiceParams"))
        out["glottalSynthParams"] = settings
    for key, integer in (("lfoType", True), ("lfoFreq", False), ("lfoOnsetTime", False), ("useTonicScaleDegree", True)):
        value = ival(v.get(key, 0)) if integer else printed(v.get(key, 0))
        if value != 0:
            out[key] = value
    return out, group


def expect_group(g, doc):
    out = {}
    for key, integer, default in GROUP_KEYS:
        value = g.get(key, default)
        assert value is not None, key
        out[key] = ival(value) if integer else printed(value)
    sequence = [1] * 16
    for i, step in enumerate(g.get("gateSequencer")[:16]):
        sequence[i] = ival(step)
    out["gateSequencer"] = sequence
    # The jitter is the group's own when it has one, else the document's.
    out["maxNoiseJitter"] = printed(g.get("maxNoiseJitter", doc.get("maxNoiseJitter", 0)))
    return out


def expect_document(doc):
    num_voices = ival(doc.get("numVoices"))
    scale_length = ival(doc.get("presetScaleLength"))
    out = {
        "presetSelectionIndex": ival(doc.get("presetSelectionIndex", -1)),
        "numVoices": num_voices,
        # Documented: the key, scale and tempo in force are written, not the preset's own.
        "tonicPitchClass": ENGINE_KEY,
        "suggestedScaleIdx": ENGINE_SCALE_INDEX,
        "presetScaleLength": ENGINE_SCALE_SIZE,
        "nrThreshold": printed(doc.get("nrThreshold", 12)),
        "nrRatio": printed(doc.get("nrRatio", 2)),
        "levelAdjustment": printed(doc.get("levelAdjustment", 0)),
        "tempo": ENGINE_TEMPO,
        "engineVersion": 16,
        "usesArp": ival(doc.get("usesArp", 0)),
        "usesPitchCorrection": ival(doc.get("usesPitchCorrection", 1)),
        "sequencerLength": ival(doc.get("sequencerLength", 16)),
        "grooveTiming": printed(doc.get("grooveTiming", 0.08)),
    }
    voices, used = [], set()
    for v in doc.get("voices")[:num_voices]:
        voice, group = expect_voice(v, scale_length)
        voices.append(voice)
        used.add(group)
    groups = {}
    for index, key in enumerate(("group1", "group2")):
        # Documented: a group is written when a voice renders in it and the document has it.
        if index in used and doc.has(key):
            groups[key] = expect_group(doc.get(key), doc)
    # The document-wide group keys come from the first group in use, else from group 1, which
    # holds what a fresh engine holds (0) unless the document has it.
    first = groups.get("group1") or groups.get("group2")
    if first is None and doc.has("group1"):
        first = expect_group(doc.get("group1"), doc)
    if first:
        out["highFreqSmoothing"] = printed(doc.get("highFreqSmoothing", 1000))
        out["maxNoiseJitter"] = first["maxNoiseJitter"]
    else:
        out["highFreqSmoothing"] = out["maxNoiseJitter"] = 0.0
    out["voices"] = voices
    out.update(groups)
    out["polish"] = expect_polish(doc.get("polish"))
    return out


def plain(value):
    """The parsed output as plain Python values with lower-case keys, checking for repeated keys."""
    if isinstance(value, CIObject):
        keys = [k.lower() for k, _ in value.pairs]
        assert len(keys) == len(set(keys)), "repeated key in %s" % keys
        return {k.lower(): plain(v) for k, v in value.pairs}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, bool):
        return value
    if isinstance(value, (int, float)):
        return float(value)
    return value


def differences(expected, actual, path="$"):
    if isinstance(expected, dict) and isinstance(actual, dict):
        for key in sorted(set(expected) | set(actual)):
            if key not in actual:
                yield "%s.%s missing" % (path, key)
            elif key not in expected:
                yield "%s.%s unexpected (%r)" % (path, key, actual[key])
            else:
                yield from differences(expected[key], actual[key], "%s.%s" % (path, key))
    elif isinstance(expected, list) and isinstance(actual, list):
        if len(expected) != len(actual):
            yield "%s: %d items, expected %d" % (path, len(actual), len(expected))
        for i, (e, a) in enumerate(zip(expected, actual)):
            yield from differences(e, a, "%s[%d]" % (path, i))
    elif expected != actual:
        yield "%s: %r, expected %r" % (path, actual, expected)


# ---- coverage of the schema ----

# Every key with the value a document that omits it reads (required keys: the reset value).
SCHEMA_DEFAULTS = {
    "preset": dict(numVoices=1, tempo=120, presetScaleLength=7, engineVersion=10, presetSelectionIndex=-1,
                   suggestedScaleIdx=-1, tonicPitchClass=-1, nrThreshold=12, nrRatio=2, levelAdjustment=0,
                   usesArp=0, usesPitchCorrection=1, sequencerLength=16, grooveTiming=0.08,
                   highFreqSmoothing=1000, maxNoiseJitter=0),
    "voice": dict(synthesisType=0, unvoicedGainDb=0, hiPassNoiseGainDb=0, maxSinusoids=128, voiceAdjustmentDb=0,
                  vibratoStrategy=0, vibratoAmplitude=0, vibratoFrequency=0, vibratoAttackSec=0,
                  frequencyStrategy=0, stretchCoefficient=0, formantStrategy=0, formantPivot=0, formantMul=1,
                  formantConstant=0, spectralEqType=0, eqSpeed=0, eqAmount=0, evidenceThreshold=1,
                  clampFactor=0.9, panningType=0, glottalSynthType=-1, lfoType=0, lfoFreq=0, lfoOnsetTime=0,
                  useTonicScaleDegree=0, resynthesisGroup=0, skipNoise=0, noiseShiftAmount=0, attackTime=None,
                  panLfoSpeed=0, panLfoAmount=0, eq=[0] * 60, panData=[0.5] * 60, harmonicEq=[0] * 33,
                  harmony=[0] * 12, sequencer=[1] * 16, harmRatios=list(range(1, 33))),
    "glottal": {k: d for k, _, d in GLOTTAL_KEYS},
    "fm_voice": dict(fmArchType=0),
    "fm_operator": dict(operatorNumber=None, tuningType=0, coarseTuning=0, fineTuning=0, f0Mul=0, hzTarget=0,
                        modIndex=0, feedbackIndex=0, ampOutDb=0, lfoMulModIndex=0, lfoMulFb=0),
    "group": dict({k: (d if d is not None else {"distortionOn": 0, "distortionMultiplier": 1, "gateAttackTime": 1,
                                                 "gateHoldTime": 1, "gateReleaseTime": 1, "chopperOn": 0}[k])
                   for k, _, d in GROUP_KEYS}, gateSequencer=[1] * 16, maxNoiseJitter=0),
    "polish": {s + "_preset": STAGE_DEFAULT[s] for s in WRITE_ORDER},
}
# Custom stage objects count as set when they differ from the stage's default built-in preset.
SCHEMA_DEFAULTS["custom_compressor"] = dict(enabled=1, mode=1, attack_sec=0.025, hp_cutoff=1, input_gain=14.5,
                                            output_gain=-4, ratio=4, wet_dry=1, threshold_db=-19,
                                            auto_threshold_diff=0, release=0.04)
SCHEMA_DEFAULTS["custom_de_esser"] = dict(enabled=1, mode=1, crossover_freq=4000, threshold_db=-40, ratio=3,
                                          attack_time_sec=0.012, release_time_sec=0.012, voiced_sibilance_diff=-6)
SCHEMA_DEFAULTS["custom_eq"] = dict(enabled=1, band1_gain=1, band2_gain=-2, band3_gain=0, band4_gain=0, band5_gain=1,
                                    band6_gain=-2, band7_gain=1, high_shelf_freq=12000, high_shelf_boost=3,
                                    low_cut_freq=100, corrective_eq=0.6)
SCHEMA_DEFAULTS["custom_delay"] = dict(enabled=0, tempo_sync=1, duck=1, pre_release_time_sec=0.04,
                                       release_time_sec=0.04, attack_time_sec=0.02, threshold=-32,
                                       right_time_param=0.75, right_fb_db=-6, left_time_param=0.75, left_fb_db=-6,
                                       crossover_db=-120, wet_db=-120, dry_db=0)
SCHEMA_DEFAULTS["custom_reverb"] = dict(enabled=1, damp=0.86, mix=0.12, room_size=0.65, width=0.68, pre_delay_ms=35)


def coverage(docs):
    """Keys of every table that no corpus document sets to a non-default value."""
    seen = {table: set() for table in SCHEMA_DEFAULTS}

    def note(table, obj):
        for key, default in SCHEMA_DEFAULTS[table].items():
            if obj.has(key) and (default is None or plain(obj.get(key)) != plain(default)):
                seen[table].add(key)

    for doc in docs:
        note("preset", doc)
        for v in doc.get("voices")[:ival(doc.get("numVoices"))]:
            note("voice", v)
            note("glottal", v.get("glottalSynthParams") if v.has("glottalSynthParams") else v)
            if ival(v.get("glottalSynthType", -1)) == 12:
                fm = v.get("glottalSynthParams").get("fmVoiceParams")
                note("fm_voice", fm)
                for op in fm.get("operators"):
                    note("fm_operator", op)
        for key in ("group1", "group2"):
            if doc.has(key):
                note("group", doc.get(key))
        polish = doc.get("polish")
        if polish is not None:
            note("polish", polish)
            for stage in STAGE_KEYS:
                if polish.has("custom_%s_preset" % stage):
                    note("custom_" + stage, polish.get("custom_%s_preset" % stage))
    missing = []
    for table, defaults in SCHEMA_DEFAULTS.items():
        for key in defaults:
            if key not in seen[table]:
                missing.append("%s.%s" % (table, key))
    return missing


def roundtrip(tool, path):
    result = subprocess.run([tool, "roundtrip", path], capture_output=True)
    if result.returncode != 0:
        raise AssertionError("%s: roundtrip failed: %s" % (path, result.stderr.decode(errors="replace")))
    return result.stdout


def main():
    tool, corpus_dir = sys.argv[1], sys.argv[2]
    names = sorted(n for n in os.listdir(corpus_dir) if n.endswith(".json"))
    assert names, "empty corpus"
    failures, docs = [], []
    scratch = os.path.join(os.environ.get("TMPDIR", "/tmp"), "lumora_roundtrip_%d.json" % os.getpid())
    try:
        for name in names:
            path = os.path.join(corpus_dir, name)
            with open(path) as f:
                doc = parse(f.read())
            docs.append(doc)
            first = roundtrip(tool, path)
            with open(scratch, "wb") as f:
                f.write(first)
            second = roundtrip(tool, scratch)
            if first != second:
                failures.append("%s: the second round trip changed the text" % name)
            expected = plain(parse(json.dumps(expect_document(doc))))
            actual = plain(parse(first.decode()))
            failures += ["%s: %s" % (name, d) for d in differences(expected, actual)]
    finally:
        if os.path.exists(scratch):
            os.remove(scratch)
    failures += ["corpus never sets %s to a non-default value" % key for key in coverage(docs)]
    for line in failures:
        print(line)
    print("%d documents, %d problems" % (len(names), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
