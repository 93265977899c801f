#!/usr/bin/env python3
"""Checks the built LV2 bundle the way a host sees it: lv2info must find "Tesmar Lumora" with two
audio inputs, two audio outputs and an event input that takes MIDI, and sord_validate must accept
the bundle's Turtle against the LV2 schemas installed on this machine.

usage: lv2_bundle_check.py BUNDLE.lv2 URI
Exits 77 (skipped) when lv2info, sordi or sord_validate or the schemas are missing.
"""
import glob
import os
import shutil
import subprocess
import sys

SKIP = 77
LV2 = "http://lv2plug.in/ns/lv2core#"
ATOM = "http://lv2plug.in/ns/ext/atom#"
MIDI_EVENT = "http://lv2plug.in/ns/ext/midi#MidiEvent"
RDF_TYPE = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type"


def triples(path, base):
    out = subprocess.run(["sordi", "-i", "turtle", "-o", "ntriples", path, base],
                         check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.rstrip(" .").split(" ", 2)
        if len(parts) == 3:
            yield tuple(p.strip("<>") for p in parts)


def main():
    bundle, uri = sys.argv[1], sys.argv[2]
    for tool in ("lv2info", "sordi", "sord_validate"):
        if shutil.which(tool) is None:
            print(f"{tool} is not installed: skipped")
            return SKIP
    schemas = sorted(glob.glob("/usr/lib/lv2/*.lv2/*.ttl") + glob.glob("/usr/share/lv2/*.lv2/*.ttl"))
    if not schemas:
        print("no LV2 schemas (lv2-dev) found: skipped")
        return SKIP

    env = dict(os.environ, LV2_PATH=os.path.dirname(os.path.abspath(bundle)))
    info = subprocess.run(["lv2info", uri], capture_output=True, text=True, env=env)
    if info.returncode != 0 or "Name:              Tesmar Lumora" not in info.stdout:
        print(info.stdout, info.stderr)
        print("lv2info does not show the plug-in by its name")
        return 1

    # Ports from the Turtle itself: blank-node ports with their types and atom:supports.
    ports = {}
    for ttl in glob.glob(os.path.join(bundle, "*.ttl")):
        base = "file://" + os.path.abspath(ttl)
        data = list(triples(ttl, base))
        port_nodes = {o for s, p, o in data if s == uri and p == LV2 + "port"}
        for s, p, o in data:
            if s in port_nodes:
                entry = ports.setdefault(s, {"types": set(), "supports": set()})
                if p == RDF_TYPE:
                    entry["types"].add(o)
                elif p == ATOM + "supports":
                    entry["supports"].add(o)

    def count(*types):
        return sum(1 for e in ports.values() if all(t in e["types"] for t in types))

    audio_in = count(LV2 + "AudioPort", LV2 + "InputPort")
    audio_out = count(LV2 + "AudioPort", LV2 + "OutputPort")
    midi_in = sum(1 for e in ports.values()
                  if ATOM + "AtomPort" in e["types"] and LV2 + "InputPort" in e["types"]
                  and MIDI_EVENT in e["supports"])
    print(f"audio inputs {audio_in}, audio outputs {audio_out}, MIDI inputs {midi_in}")
    if (audio_in, audio_out, midi_in) != (2, 2, 1):
        return 1

    ttls = sorted(glob.glob(os.path.join(bundle, "*.ttl")))
    check = subprocess.run(["sord_validate"] + schemas + ttls, capture_output=True, text=True)
    report = (check.stdout + check.stderr).strip()
    print(report.splitlines()[-1] if report else "sord_validate printed nothing")
    if check.returncode != 0 or "Found 0 errors" not in report:
        print(report)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
