#!/usr/bin/env python3
"""The built VST3 and LV2 bundles as a DAW sees them, through lumora-test-host (a host on the
framework's own hosting code, see tests/processor/host/lumora_test_host.cpp).

  host_check.py HOST VST3_BUNDLE LV2_BUNDLE LV2_URI render vst3|lv2 mono|stereo|default
      The demo vocal at 48 kHz through the plug-in in a track of that layout, blocks of 256 and
      random lengths up to 256: the reported latency is 767 samples, the output (latency taken
      off) is neither silent nor far below the input, and it is corrected (Praat's pitch tracker,
      independent of the engine: on average within 8 cents of the nearest note and 80% of the
      voiced frames within 10 cents; the input is 28 cents off with 18% within 10). A mono track
      asks for its one input channel in each of the ways hosts name it.
  host_check.py ... bypass vst3|lv2
      The same on a mono track (each way of naming its channel; blocks of 256 and jittered) with
      the plug-in's own Bypass on: both outputs are the input, delayed by the same 767 samples as
      processing (a host that keeps two inputs feeds the second silence; the voice must not end
      up on the left only).
  host_check.py ... bounces vst3|lv2
      Four takes of the demo vocal in one instance, each after a stop, a return to the start and a
      different stretch standing there, with the play head telling its position as the format's
      hosts do (an LV2 host only where the transport starts, stops or jumps): every take is the
      first one once 250 ms have passed (within 1e-3, -60 dB), for the first starter preset and a
      preset whose gate follows the beat, at blocks of 256 and 128.
  host_check.py ... bypass-switch vst3|lv2
      The host's Bypass pressed and released twice while the demo vocal plays: around each switch
      the output changes no faster than the processed or the dry render does there (no step, no
      burst above 10 kHz beyond theirs), it is the dry render while bypassed and the processed
      render again afterwards (never audio held from before the bypass).
  host_check.py ... loop vst3|lv2
      A stretch of the demo vocal looped three times (its ends declicked as hosts do): around each
      loop point the output has no step and no burst above 10 kHz beyond what the voice has
      elsewhere, and the second and third passes agree once the frames have settled.
  host_check.py ... state-lock
      A saved state restored by a VST3 host that holds a lock of its own across setState and
      setComponentState, a lock its restartComponent takes too: the plug-in asks for no restart
      while the lock is held, and the host still hears that the values changed (Key shows the
      restored one).
  host_check.py ... params
      What hosts show: the VST3's Key and Scale have 12 and 15 steps with the key and scale names,
      and the plug-in describes them to a VST3 host as lists (kIsList; hosts that show names only
      for lists show Key and Scale as plain 0..1 controls without it) whose plain values are the
      step numbers (Key 0..11: a host writing 7 sets G), its continuous parameters as continuous
      and its switches as toggles;
      the LV2's description makes Key and Scale whole numbers (rdfs:range atom:Int) and puts each
      name at the value the plug-in reads (the same names as the VST3's steps) and lv2info finds
      the plug-in; a host that learns the LV2's values only from the plug-in's own messages (its
      first block's messages dropped, as a host's latency probe drops them) is told every
      parameter, with the values the VST3 shows.
  host_check.py ... editor vst3|lv2
      The plug-in's window opens in the host and draws (a picture of the host's window shows the
      plug-in's first-run screen: its white button on the dark background). Needs a display.
  host_check.py ... headless vst3|lv2
      Loading, preparing and running the plug-in with no display (DISPLAY unset, then pointing
      at a display that does not exist) makes no connection to an X server (strace).

The host runs with HOME and the XDG folders in a fresh temporary folder, so that plug-ins and
settings of the user's own are left out.
"""
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import soundfile as sf
from scipy.signal import butter, resample_poly, sosfiltfilt

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(ROOT, "resources", "demo", "demo_vocal.wav")
PITCH_SCRIPT = os.path.join(ROOT, "scripts", "pitch_off_notes.praat")
RATE = 48000
LATENCY = 767
BLOCK = 256
MONO_NAMES = ["centre", "left", "generic"]
SKIP = 77
KEY_NAMES = ["C", "C\u266f/D\u266d", "D", "D\u266f/E\u266d", "E", "F", "F\u266f/G\u266d", "G", "G\u266f/A\u266d", "A",
             "A\u266f/B\u266d", "B"]
SCALE_NAMES = ["Major", "Minor", "Major Pentatonic", "Minor Pentatonic", "Blues", "Harmonic Minor", "Whole Tone",
               "Chromatic", "Just Intonation", "Mixolydian", "Dorian", "Phrygian Dominant", "Phrygian", "Lydian",
               "Just Intonation Minor"]
SETTLE = 0.25                     # seconds after which repeated takes must agree
LOOP = (24000, 24000 + 62411, 3)  # timeline samples: a loop of 1.3 s, no whole number of hops
BYPASS_AT = (1.0, 1.9, 2.6, 3.1)  # seconds: Bypass on, off, on, off


class Host:
    def __init__(self, binary, vst3, lv2, uri, work):
        self.binary, self.vst3, self.lv2, self.uri = binary, os.path.realpath(vst3), os.path.realpath(lv2), uri
        self.env = dict(os.environ)
        for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
            self.env[name] = os.path.join(work, name.lower())
            os.makedirs(self.env[name], exist_ok=True)
        self.env["LUMORA_ANALYTICS"] = "0"

    def bundle(self, fmt):
        return self.vst3 if fmt == "vst3" else self.lv2

    def command(self, mode, fmt, *extra):
        return [self.binary, mode, fmt, self.bundle(fmt), *extra, "--uri", self.uri]

    def run(self, cmd, env=None, timeout=300):
        done = subprocess.run(cmd, capture_output=True, text=True, env=env or self.env, timeout=timeout)
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd[:3])}... ended with {done.returncode}"
                               f"{' (killed by signal %d)' % -done.returncode if done.returncode < 0 else ''}:"
                               f" {done.stderr.strip()[-500:]}")
        return done.stdout

    def json(self, cmd, env=None):
        out = self.run(cmd, env)
        start = min(i for i in (out.find("{"), out.find("[")) if i >= 0)
        return json.loads(out[start:])


def db(x):
    return 20.0 * math.log10(max(x, 1e-30))


def praat_pitch(path):
    """(mean cents off the nearest note, % of voiced frames within 10 cents) by Praat, or None."""
    if shutil.which("praat") is None:
        return None
    out = subprocess.run(["praat", "--run", PITCH_SCRIPT, os.path.abspath(path)],
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"([\d.]+) cents off the nearest note on average, (\d+)% within 10 cents", out)
    return (float(m.group(1)), float(m.group(2))) if m else None


def demo_at_host_rate(work):
    """The demo vocal at the hosts' rate (float64) and the file the hosts read it from."""
    x, rate = sf.read(DEMO, dtype="float64")
    x = resample_poly(x, RATE, rate) if rate != RATE else x
    src = os.path.join(work, "demo48k.wav")
    sf.write(src, x.astype(np.float32), RATE, subtype="FLOAT")
    return x, src


def host_render(host, fmt, extra, label):
    """The test host's answer to a render, or None after saying why it failed."""
    try:
        return host.json(host.command("render", fmt, *extra))
    except (RuntimeError, subprocess.TimeoutExpired, ValueError) as e:
        print(f"FAIL {label}: {e}")
        return None


def check_render(host, fmt, layout, work):
    x, src = demo_at_host_rate(work)
    x_rms = float(np.sqrt(np.mean(x ** 2)))

    cases = [(name, jitter) for name in (MONO_NAMES if layout == "mono" else [None]) for jitter in (False, True)]
    failures = 0
    for mono_as, jitter in cases:
        label = f"{fmt} {layout}{' (' + mono_as + ')' if mono_as else ''}, blocks {'1..' if jitter else ''}{BLOCK}"
        out = os.path.join(work, f"{fmt}-{layout}-{mono_as}-{jitter}.wav")
        extra = [src, out, "--layout", layout, "--block", str(BLOCK)]
        extra += ["--mono-as", mono_as] if mono_as else []
        extra += ["--jitter"] if jitter else []
        problems = []
        info = host_render(host, fmt, extra, label)
        if info is None:
            failures += 1
            continue
        y, _ = sf.read(out, dtype="float64")
        y = y[LATENCY:LATENCY + len(x)]
        if info["latency"] != LATENCY:
            problems.append(f"latency {info['latency']}, not {LATENCY}")
        if not np.all(np.isfinite(y)):
            problems.append("output not finite")
        peak = float(np.max(np.abs(y)))
        level = db(float(np.sqrt(np.mean(y ** 2))) / x_rms)
        if db(peak) < -30.0 or level < -20.0:
            problems.append(f"silent: peak {db(peak):.1f} dBFS, level {level:.1f} dB against the input")
        pitch = None
        if not problems:
            aligned = os.path.join(work, "aligned.wav")
            sf.write(aligned, y.astype(np.float32), RATE, subtype="FLOAT")
            pitch = praat_pitch(aligned)
            if pitch is not None and (pitch[0] > 8.0 or pitch[1] < 80.0):
                problems.append(f"not corrected: {pitch[0]:.1f} cents off on average, {pitch[1]:.0f}% within 10")
        took = f"input {info['input']} ({info['inputs']} ch){'' if info['layout_taken'] else ', asked layout refused'}"
        summary = (f"{took}, latency {info['latency']}, peak {db(peak):.1f} dBFS, level {level:+.1f} dB"
                   + (f", Praat {pitch[0]:.1f} cents off, {pitch[1]:.0f}% within 10" if pitch else
                      ", pitch not measured (no Praat)" if not problems else ""))
        print(f"{'FAIL' if problems else 'ok  '} {label}: {summary}" + ("".join(f"\n     {p}" for p in problems)))
        failures += bool(problems)
    return 1 if failures else 0


def check_bypass(host, fmt, work):
    x, src = demo_at_host_rate(work)
    x = x.astype(np.float32)
    failures = 0
    for mono_as in MONO_NAMES:
        for jitter in (False, True):
            label = f"{fmt} mono ({mono_as}) bypassed, blocks {'1..' if jitter else ''}{BLOCK}"
            out = os.path.join(work, f"bypass-{fmt}-{mono_as}-{jitter}.wav")
            extra = [src, out, "--layout", "mono", "--mono-as", mono_as, "--block", str(BLOCK), "--bypass"]
            extra += ["--jitter"] if jitter else []
            info = host_render(host, fmt, extra, label)
            if info is None:
                failures += 1
                continue
            y, _ = sf.read(out, dtype="float32")
            problems = []
            if info["latency"] != LATENCY:
                problems.append(f"latency {info['latency']}, not {LATENCY}")
            want = np.zeros(len(y), np.float32)
            want[LATENCY:LATENCY + len(x)] = x[:len(y) - LATENCY]
            for side, name in ((0, "left"), (1, "right")):
                worst = float(np.max(np.abs(y[:, side] - want)))
                if worst > 1e-6:
                    level = db(float(np.sqrt(np.mean(y[:, side] ** 2))) / float(np.sqrt(np.mean(x ** 2))))
                    problems.append(f"{name} is not the input {LATENCY} samples later: off by up to {worst:.3g},"
                                    f" level {level:+.1f} dB against the input")
            took = f"input {info['input']} ({info['inputs']} ch)"
            print(f"{'FAIL' if problems else 'ok  '} {label}: {took}, latency {info['latency']}"
                  + "".join(f"\n     {p}" for p in problems))
            failures += bool(problems)
    return 1 if failures else 0


def factory_state(work, key, params=None):
    """A file holding the processor's saved state with a factory preset (and parameter values)."""
    with open(os.path.join(ROOT, "resources", "presets", key + ".json")) as f:
        data = json.load(f)
    state = {"lumora_state": 1, "preset": {"id": "factory/" + key, "name": key, "source": "factory", "data": data}}
    if params:
        state["params"] = params
    path = os.path.join(work, f"state-{key}.json")
    with open(path, "w") as f:
        json.dump(state, f)
    return path


def high_band(y):
    """What y holds above 10 kHz (both directions of a steep filter: no delay)."""
    return sosfiltfilt(butter(8, 10000.0, "highpass", fs=RATE, output="sos"), y)


def steps(y):
    return np.abs(np.diff(y, prepend=y[:1]))


def check_bounces(host, fmt, work):
    _, src = demo_at_host_rate(work)
    failures = 0
    for preset in (None, "quarter_gate"):
        extra = ["--state", factory_state(work, preset)] if preset else []
        for block in (256, 128):
            label = f"{fmt} {preset or 'first starter'}, blocks of {block}, 4 takes in one instance"
            out = os.path.join(work, f"takes-{fmt}-{preset}-{block}.wav")
            info = host_render(host, fmt, [src, out, "--layout", "mono", "--block", str(block), "--takes", "4"] + extra,
                               label)
            if info is None:
                failures += 1
                continue
            y, _ = sf.read(out, dtype="float64")
            take = info["take"]
            takes = [y[k * take:(k + 1) * take, 0] for k in range(4)]
            settle = int(SETTLE * RATE) + LATENCY
            worst = [float(np.max(np.abs(t[settle:] - takes[0][settle:]))) for t in takes[1:]]
            ok = max(worst) <= 1e-3
            print(f"{'ok  ' if ok else 'FAIL'} {label} (positions {info['positions']}): largest difference to the"
                  f" first take after {SETTLE * 1000:.0f} ms " + ", ".join(f"{w:.3g}" for w in worst))
            failures += not ok
    return 1 if failures else 0


def check_bypass_switch(host, fmt, work):
    _, src = demo_at_host_rate(work)
    renders = {}
    for name, extra in (("processed", []), ("dry", ["--bypass"]),
                        ("switched", ["--bypass-at", ",".join(str(t) for t in BYPASS_AT)])):
        out = os.path.join(work, f"switch-{fmt}-{name}.wav")
        info = host_render(host, fmt, [src, out, "--layout", "mono", "--block", "256", "--play"] + extra,
                           f"{fmt} {name}")
        if info is None:
            return 1
        renders[name] = sf.read(out, dtype="float64")[0][:, 0]
    wet, dry, y = renders["processed"], renders["dry"], renders["switched"]
    problems = []
    # The host presses the button before the block at or after each time.
    switches = [int(np.ceil(t * RATE / 256)) * 256 for t in BYPASS_AT]
    fade = int(0.02 * RATE)  # a switch is over well within this
    for k, at in enumerate(switches):
        window = slice(at - 64, at + fade)
        own = max(float(np.max(steps(wet)[window])), float(np.max(steps(dry)[window])))
        step = float(np.max(steps(y)[window]))
        own_hf = max(float(np.max(np.abs(high_band(wet)[window]))), float(np.max(np.abs(high_band(dry)[window]))))
        hf = float(np.max(np.abs(high_band(y)[window])))
        # After the switch the output is the render it switched to, with nothing from before.
        target = dry if k % 2 == 0 else wet
        end = switches[k + 1] if k + 1 < len(switches) else len(y)
        after = float(np.max(np.abs(y[at + fade:end] - target[at + fade:end])))
        held = float(np.max(np.abs(y[at:at + 256] - target[at:at + 256])))
        print(f"{fmt} Bypass {'on ' if k % 2 == 0 else 'off'} at {at / RATE:.3f} s: largest step {step:.3f}"
              f" (the renders' own {own:.3f}), above 10 kHz {db(hf):.1f} dBFS (theirs {db(own_hf):.1f}),"
              f" first 256 samples off the {'dry' if k % 2 == 0 else 'processed'} render by up to {held:.3f},"
              f" later by {after:.2g}")
        if step > own + 0.01:
            problems.append(f"a step of {step:.3f} at {at / RATE:.3f} s where the renders move by {own:.3f}")
        if hf > 2.0 * own_hf + 1e-4:
            problems.append(f"a burst above 10 kHz at {at / RATE:.3f} s: {db(hf):.1f} dBFS,"
                            f" the renders' {db(own_hf):.1f}")
        if after > 1e-4:
            problems.append(f"after the switch at {at / RATE:.3f} s the output is not the"
                            f" {'dry' if k % 2 == 0 else 'processed'} render: off by {after:.3g}")
    for p in problems:
        print("FAIL " + p)
    if not problems:
        print(f"ok   {fmt}: four switches without a step, then the dry or the processed render")
    return 1 if problems else 0


def check_loop(host, fmt, work):
    _, src = demo_at_host_rate(work)
    begin, end, passes = LOOP
    out = os.path.join(work, f"loop-{fmt}.wav")
    info = host_render(host, fmt, [src, out, "--layout", "mono", "--block", "256", "--loop", f"{begin}:{end}:{passes}"],
                       f"{fmt} loop")
    if info is None:
        return 1
    y = sf.read(out, dtype="float64")[0][:, 0]
    length = end - begin
    # As the host records it: the reported latency taken off.
    y = y[info["latency"]:]
    d, hf = steps(y), np.abs(high_band(y))
    near = np.zeros(len(y), bool)
    for k in range(1, passes + 1):
        near[max(0, k * length - 2048):k * length + 2048] = True
    problems = []
    own_step, own_hf = float(np.max(d[~near])), float(np.max(hf[~near]))
    for k in range(1, passes + 1):
        window = slice(k * length - 2048, k * length + 2048)
        step, burst = float(np.max(d[window])), float(np.max(hf[window]))
        where = int(np.argmax(d[window])) - 2048
        print(f"{fmt} loop point {k}: largest step {step:.3f} ({where:+d} samples from it), above 10 kHz"
              f" {db(burst):.1f} dBFS; elsewhere {own_step:.3f} and {db(own_hf):.1f} dBFS")
        if step > own_step:
            problems.append(f"loop point {k}: a step of {step:.3f} {where:+d} samples from it, more than the voice's"
                            f" own {own_step:.3f}")
        if burst > 2.0 * own_hf:
            problems.append(f"loop point {k}: {db(burst):.1f} dBFS above 10 kHz, the voice {db(own_hf):.1f} elsewhere")
    # Up to where the next loop point's crossfade begins (the third pass plays on instead).
    settle, until = int(0.5 * RATE), length - info["latency"] - 1024
    second, third = y[length + settle:length + until], y[2 * length + settle:2 * length + until]
    agree = float(np.max(np.abs(second - third)))
    level = float(np.sqrt(np.mean(second ** 2)))
    print(f"{fmt} passes 2 and 3 after 0.5 s: largest difference {agree:.3g}"
          f" ({db(agree) - db(level):+.1f} dB against the pass's level)")
    if agree > 1e-3:
        problems.append(f"passes 2 and 3 differ by up to {agree:.3g} once settled")
    for p in problems:
        print("FAIL " + p)
    if not problems:
        print(f"ok   {fmt}: {passes} passes without a click, the later ones alike")
    return 1 if problems else 0


def check_state_lock(host, work):
    state = factory_state(work, "clean", {"key": 7, "scale": 1, "strength": 0.5})
    told = host.json([host.binary, "state-lock", "vst3", host.vst3, state])
    print(f"VST3 state restored under the host's lock: {told['restarts_inside']} restart requests while it was held"
          f" (flags {told['flags_inside']}), {told['restarts_after']} afterwards (flags {told['flags_after']}),"
          f" Key then {told['key_after'] * 11:.2f}")
    problems = []
    if told["restarts_inside"]:
        problems.append("the plug-in asked the host to restart while the host held its lock: such a host hangs")
    if not told["flags_after"] & 1 << 2:
        problems.append("the host never heard that the parameter values changed (kParamValuesChanged)")
    if abs(told["key_after"] * 11 - 7) > 1e-3:
        problems.append(f"the edit controller shows Key {told['key_after'] * 11:.2f}, not the restored 7")
    for p in problems:
        print("FAIL " + p)
    return 1 if problems else 0


def plain_from_vst3(p):
    """A VST3 parameter's plain value from what the host shows: the step for stepped ones, the
    normalised value for the 0..1 floats, the text for the output level (dB, "−∞" below −60)."""
    if p["discrete"]:
        return float(round(p["value"] * (p["steps"] - 1)))
    if p["name"] == "Output":
        text = p["text"].replace("\u2212", "-")
        return -60.5 if "\u221e" in text else float(text)
    return float(p["value"])


def ttl_parameters(bundle):
    """({parameter symbol: [(label, value)]}, {parameter symbol: range}) from the bundle's Turtle,
    read with sordi."""
    points, labels, values, owner, ranges = {}, {}, {}, {}, {}
    for ttl in sorted(f for f in os.listdir(bundle) if f.endswith(".ttl")):
        path = os.path.join(bundle, ttl)
        out = subprocess.run(["sordi", "-i", "turtle", "-o", "ntriples", path, "file://" + path],
                             check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            m = re.match(r'(\S+) <([^>]+)> (.+) \.$', line)
            if not m:
                continue
            s, p, o = m.groups()
            if p.endswith("lv2core#scalePoint"):
                owner[o] = s.strip("<>").rsplit(":", 1)[-1]
            elif p.endswith("rdf-schema#label"):
                labels[s] = json.loads(re.match(r'(".*")', o).group(1))
            elif p.endswith("rdf-syntax-ns#value"):
                values[s] = float(re.match(r'"([^"]+)"', o).group(1))
            elif p.endswith("rdf-schema#range"):
                ranges[s.strip("<>").rsplit(":", 1)[-1]] = o.strip("<>").rsplit("#", 1)[-1]
    for node, symbol in owner.items():
        points.setdefault(symbol, []).append((labels.get(node), values.get(node)))
    return {k: sorted(v, key=lambda lv: lv[1]) for k, v in points.items()}, ranges


def check_params(host, work):
    for tool in ("lv2info", "sordi"):
        if shutil.which(tool) is None:
            print(f"{tool} is not installed: skipped")
            return SKIP
    failures = []
    vst3 = host.json(host.command("params", "vst3"))
    by_name = {p["name"]: p for p in vst3}
    ours = ["Key", "Scale", "Strength", "Speed", "Output", "FX Bypass", "Comp Bypass", "EQ Bypass",
            "Echo Bypass", "Reverb Bypass"]
    symbols = ["key", "scale", "strength", "speed", "output", "bypass_fx", "bypass_comp", "bypass_eq",
               "bypass_echo", "bypass_reverb"]
    missing = [n for n in ours if n not in by_name]
    if missing:
        print(f"FAIL the VST3 host does not list {missing}")
        return 1
    expected = {sym: plain_from_vst3(by_name[name]) for name, sym in zip(ours, symbols)}
    print("VST3 (the values the LV2 must match): "
          + ", ".join(f"{s} {by_name[n]['text']}" for n, s in zip(ours, symbols)))

    for name, count in (("Key", 12), ("Scale", 15)):
        p = by_name[name]
        texts = p["step_texts"]
        print(f"VST3 {name}: {p['steps']} steps, discrete {p['discrete']}, names {texts}")
        if p["steps"] != count or not p["discrete"] or len(set(texts)) != count:
            failures.append(f"VST3 {name}: {p['steps']} steps{'' if p['discrete'] else ', continuous'},"
                            f" {len(set(texts))} distinct names; want {count} steps with names")
    if by_name["Strength"]["value"] != 1.0 or not 0.5 < by_name["Speed"]["value"] <= 1.0:
        failures.append(f"VST3 strength {by_name['Strength']['text']}, speed {by_name['Speed']['text']}")
    failures += check_vst3_info(host)

    # The LV2's description: every name at the value the plug-in reads.
    env = dict(host.env, LV2_PATH=os.path.dirname(os.path.abspath(host.lv2)))
    info = subprocess.run(["lv2info", host.uri], capture_output=True, text=True, env=env)
    if info.returncode != 0 or "Tesmar Lumora" not in info.stdout:
        failures.append("lv2info does not find the plug-in")
    points, ranges = ttl_parameters(host.lv2)
    for name, sym in (("Key", "key"), ("Scale", "scale")):
        got = points.get(sym, [])
        want = [(t, float(i)) for i, t in enumerate(by_name[name]["step_texts"])]
        print(f"LV2 {sym}: range {ranges.get(sym)}, scale points "
              + ", ".join(f"{label}={value:g}" for label, value in got))
        if got != want:
            failures.append(f"LV2 {sym}: scale points {got}, want {want}")
    # Whole numbers for the named steps, so that hosts step through them; the rest as they were.
    for sym in symbols:
        want = "Int" if sym in ("key", "scale") else "Float"
        if ranges.get(sym) != want:
            failures.append(f"LV2 {sym}: range {ranges.get(sym)}, want atom:{want}")
    for sym in symbols[5:]:
        if points.get(sym) != [("Off", 0.0), ("On", 1.0)]:
            failures.append(f"LV2 {sym}: scale points {points.get(sym)}")

    # What a host that reads the values from the plug-in's messages is told.
    told = host.json([host.binary, "lv2-values", host.lv2, host.uri])
    reported = told["reported"]
    print(f"LV2 values told to the host ({told['messages']} messages): "
          + ", ".join(f"{s} {reported[s]:g}" if s in reported else f"{s} never" for s in symbols))
    for sym in symbols:
        if sym not in reported:
            failures.append(f"LV2 {sym}: never reported to the host")
        elif abs(reported[sym] - expected[sym]) > 1e-3:
            failures.append(f"LV2 {sym}: reported {reported[sym]:g}, the plug-in's value is {expected[sym]:g}")

    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


def check_vst3_info(host):
    """The parameters as the VST3 describes them to a host (its own ParameterInfo and value texts):
    Key and Scale are lists of their names whose plain values are the step numbers, nothing else is
    a list, the 0..1 and dB parameters are continuous and the switches (ours and the framework's
    Bypass) two-step toggles."""
    failures = []
    info = host.json(host.command("vst3-info", "vst3"))
    by_title = {p["title"]: p for p in info}
    want = {"Key": (11, True, KEY_NAMES), "Scale": (14, True, SCALE_NAMES)}
    want.update({name: (0, False, []) for name in ("Strength", "Speed", "Output")})
    want.update({name: (1, False, ["Off", "On"]) for name in
                 ("FX Bypass", "Comp Bypass", "EQ Bypass", "Echo Bypass", "Reverb Bypass", "Bypass")})
    for title, (steps, is_list, texts) in want.items():
        p = by_title.get(title)
        if p is None:
            failures.append(f"VST3 info: no parameter {title}")
            continue
        print(f"VST3 info {title}: stepCount {p['stepCount']}{', list' if p['list'] else ''}"
              f"{', bypass' if p['bypass'] else ''}" + (f", texts {p['step_texts']}" if p["step_texts"] else ""))
        for what, got, wanted in (("stepCount", p["stepCount"], steps), ("list", p["list"], is_list),
                                  ("texts", p["step_texts"], texts)):
            if got != wanted:
                failures.append(f"VST3 info {title}: {what} {got}, want {wanted}")
    for title, names in (("Key", KEY_NAMES), ("Scale", SCALE_NAMES)):
        p = by_title.get(title, {})
        print(f"VST3 info {title}: plain range {p.get('plain_min')}..{p.get('plain_max')},"
              f" texts at whole plain values {p.get('plain_texts')}")
        if (p.get("plain_min"), p.get("plain_max")) != (0.0, float(len(names) - 1)) or p.get("plain_texts") != names:
            failures.append(f"VST3 info {title}: plain range {p.get('plain_min')}..{p.get('plain_max')} with texts"
                            f" {p.get('plain_texts')}, want 0..{len(names) - 1} with the names in order")
    lists = sorted(p["title"] for p in info if p["list"] and p["title"] not in want)
    if lists:
        failures.append(f"VST3 info: lists besides Key and Scale: {lists}")
    if not by_title.get("Bypass", {}).get("bypass"):
        failures.append("VST3 info: the host's Bypass is not marked as the bypass")
    return failures


X_CONNECT = re.compile(r'connect\(\d+, \{sa_family=AF_UNIX, sun_path=(?:@)?"[^"]*\.X11-unix[^"]*"'
                       r'|connect\(\d+, \{sa_family=AF_INET6?, sin6?_port=htons\(60\d\d\)')


def check_headless(host, fmt, work):
    if shutil.which("strace") is None:
        print("strace is not installed: skipped")
        return SKIP
    failures = 0
    for display in (None, ":97"):
        env = dict(host.env)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        if display:
            env["DISPLAY"] = display
        log = os.path.join(work, f"strace-{fmt}-{display or 'unset'}.txt")
        host.run(["strace", "-f", "-qq", "-e", "trace=connect", "-o", log] + host.command("load", fmt), env)
        with open(log) as f:
            attempts = [line.strip() for line in f if X_CONNECT.search(line)]
        where = f"DISPLAY {display}" if display else "DISPLAY unset"
        if attempts:
            failures += 1
            print(f"FAIL {fmt}, {where}: {len(attempts)} connection attempts to an X server, e.g. {attempts[0]}")
        else:
            print(f"ok   {fmt}, {where}: loaded, prepared and ran without touching a display")
    return 1 if failures else 0


def check_editor(host, fmt, work):
    if not os.environ.get("DISPLAY") or shutil.which("import") is None:
        print("needs a display and ImageMagick's import: skipped")
        return SKIP
    from PIL import Image

    shot = os.path.join(work, f"editor-{fmt}.png")
    proc = subprocess.Popen(host.command("editor", fmt, "--seconds", "20"), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=host.env)
    window = None
    for line in proc.stdout:
        if line.startswith("window-id:"):
            window = line.split()[1]
            break
    bright = dark = 0.0
    # Pictures until the plug-in's screen shows (a window embedded by the host draws a moment later).
    deadline = time.monotonic() + 15.0
    while window is not None and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.5)
        # Taken through the root window: the plug-in's own window inside is of another depth.
        subprocess.run(["import", "-screen", "-window", window, shot], check=True, capture_output=True)
        pixels = np.asarray(Image.open(shot).convert("L"), dtype=np.float64)
        bright, dark = float(np.mean(pixels > 200)), float(np.mean(pixels < 60))
        if 0.01 < bright < 0.3 and dark > 0.5:
            break
    shown = proc.poll() is None and 0.01 < bright < 0.3 and dark > 0.5
    proc.terminate()
    _, err = proc.communicate(timeout=60)
    if window is None:
        print(f"FAIL {fmt}: the host ended with {proc.returncode} before showing the window: {err.strip()[-300:]}")
        return 1
    print(f"{'ok  ' if shown else 'FAIL'} {fmt}: window {window}, {100 * bright:.1f}% bright and "
          f"{100 * dark:.1f}% dark pixels{'' if shown else ': not the plug-in screen (' + shot + ')'}")
    return 0 if shown else 1


def main():
    host_bin, vst3, lv2, uri, mode, *rest = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="lumora-host-check-") as work:
        host = Host(host_bin, vst3, lv2, uri, work)
        if mode == "render":
            return check_render(host, rest[0], rest[1], work)
        if mode == "bypass":
            return check_bypass(host, rest[0], work)
        if mode == "params":
            return check_params(host, work)
        if mode == "bounces":
            return check_bounces(host, rest[0], work)
        if mode == "bypass-switch":
            return check_bypass_switch(host, rest[0], work)
        if mode == "loop":
            return check_loop(host, rest[0], work)
        if mode == "state-lock":
            return check_state_lock(host, work)
        if mode == "headless":
            return check_headless(host, rest[0], work)
        if mode == "editor":
            return check_editor(host, rest[0], work)
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
