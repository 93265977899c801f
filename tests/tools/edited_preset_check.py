#!/usr/bin/env python3
"""Reads a preset file written by the window's "Save As…" on its own (json only) and checks it
against what the user had set. Expectations arrive as one JSON object on standard input:
  {"file": path, "original": path, "custom": ["compressor", ...], "fx_off": bool,
   "de_esser_enabled": bool or null, "strength": float or null, "speed": float or null}
Prints "ok", or the failures one per line and exits 1."""
import json
import sys

STAGES = {
    "compressor": ("compressor_preset", "custom_compressor_preset"),
    "de_esser": ("de_esser_preset", "custom_de_esser_preset"),
    "eq": ("eq_preset", "custom_eq_preset"),
    "delay": ("delay_preset", "custom_delay_preset"),
    "reverb": ("reverb_preset", "custom_reverb_preset"),
}
CUSTOM = 42000


def speed_to_attack(speed):
    # Three straight pieces through (1, 0), (0.67, 0.05), (0.34, 0.2), (0, 1).
    points = [(0.0, 1.0), (0.34, 0.2), (0.67, 0.05), (1.0, 0.0)]
    for (s0, a0), (s1, a1) in zip(points, points[1:]):
        if s0 <= speed <= s1:
            return a0 + (a1 - a0) * (speed - s0) / (s1 - s0)
    raise ValueError(speed)


def midpoint(values):
    return (min(values) + max(values)) / 2.0


def main():
    want = json.load(sys.stdin)
    errors = []
    with open(want["file"], "rb") as f:
        raw = f.read()
    text = raw.decode("utf-8")
    saved = json.loads(text)
    with open(want["original"], "rb") as f:
        original = json.loads(f.read().decode("utf-8"))

    if "pitch_correction_strength" in text:
        errors.append("the file names pitch_correction_strength")
    if want["fx_off"]:
        if saved.get("lumora") != {"fx_bypassed": True}:
            errors.append("lumora is %r, not {fx_bypassed: true}" % (saved.get("lumora"),))
    elif "lumora" in saved:
        errors.append("lumora written with the effects on")

    polish = saved.get("polish", {})
    before = original.get("polish", {})
    for stage, (index_key, custom_key) in STAGES.items():
        custom = polish.get(index_key) == CUSTOM
        was_custom = before.get(index_key) == CUSTOM
        if stage in want["custom"]:
            if not custom or not isinstance(polish.get(custom_key), dict):
                errors.append("%s is not a custom stage" % stage)
        elif custom != was_custom:
            errors.append("%s custom: %s, the original: %s" % (stage, custom, was_custom))
    if want.get("de_esser_enabled") is not None:
        enabled = polish.get("custom_de_esser_preset", {}).get("enabled")
        if bool(enabled) != want["de_esser_enabled"]:
            errors.append("de-esser enabled %r" % (enabled,))

    voices = saved.get("voices", [])
    if want.get("strength") is not None:
        clamp = midpoint([v["clampFactor"] for v in voices])
        if abs(clamp - want["strength"]) > 1e-4:
            errors.append("clamp midpoint %.6f, strength %.6f" % (clamp, want["strength"]))
    if want.get("speed") is not None:
        attack = midpoint([v["attackTime"] for v in voices])
        expected = speed_to_attack(want["speed"])
        if abs(attack - expected) > 1e-4:
            errors.append("attack midpoint %.6f, expected %.6f" % (attack, expected))

    if errors:
        print("\n".join(errors))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
