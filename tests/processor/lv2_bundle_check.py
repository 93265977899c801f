#!/usr/bin/env python3
"""Checks the built LV2 bundle the way a host sees it: lv2info must find "Tesmar Lumora" with two
audio inputs, two audio outputs and an event input that takes MIDI, and sord_validate must accept
the bundle's Turtle against the LV2 schemas installed on this machine (lv2-dev's specification and
vocabulary bundles). Every preset the bundle declares has a name (hosts list a blank one as an
empty entry), and every mail address is a mailto: URI (hosts resolve a bare one as a file in the
bundle). Other plug-ins' bundles in the same folders are not ours to validate: their
errors must not fail the check.

usage: lv2_bundle_check.py BUNDLE.lv2 URI [--lv2-dir DIR ...] [--with-broken-peer]
--lv2-dir: the folders to take the schemas from (default /usr/lib/lv2 and /usr/share/lv2).
--with-broken-peer: check against a folder holding those schemas and a third-party plug-in bundle
whose Turtle breaks the schemas, as a machine with other plug-ins installed has.
Exits 77 (skipped) when lv2info, sordi or sord_validate or the schemas are missing.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
LV2 = "http://lv2plug.in/ns/lv2core#"
ATOM = "http://lv2plug.in/ns/ext/atom#"
MIDI_EVENT = "http://lv2plug.in/ns/ext/midi#MidiEvent"
RDF_TYPE = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type"
RDFS_LABEL = "http://www.w3.org/2000/01/rdf-schema#label"
PRESET = "http://lv2plug.in/ns/ext/presets#Preset"
FOAF_MBOX = "http://xmlns.com/foaf/0.1/mbox"
SCHEMA_TYPES = {LV2 + "Specification", "http://www.w3.org/2002/07/owl#Ontology"}
SYSTEM_DIRS = ["/usr/lib/lv2", "/usr/share/lv2"]

# A peer's bundle as sord_validate finds fault with it: a port index given as text, a plug-in
# class that does not exist.
BROKEN_PEER_MANIFEST = """@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
<urn:example:broken-peer> a lv2:Plugin ; lv2:binary <broken.so> ; rdfs:seeAlso <broken.ttl> .
"""
BROKEN_PEER_TTL = """@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix doap: <http://usefulinc.com/ns/doap#> .
<urn:example:broken-peer> a lv2:Plugin, lv2:NoSuchPlugin ;
    doap:name 42 ;
    lv2:port [ a lv2:AudioPort, lv2:InputPort ; lv2:index "zero" ; lv2:symbol "in" ; lv2:name "In" ] .
"""


def triples(path, base):
    out = subprocess.run(["sordi", "-i", "turtle", "-o", "ntriples", path, base],
                         check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.rstrip(" .").split(" ", 2)
        if len(parts) == 3:
            yield tuple(p.strip("<>") for p in parts)


def schema_files(dirs):
    """The Turtle of the bundles whose manifest declares a specification or an ontology; plug-in
    bundles (ours or others') are left out."""
    files = []
    for d in dirs:
        for manifest in sorted(glob.glob(os.path.join(d, "*.lv2", "manifest.ttl"))):
            try:
                data = list(triples(manifest, "file://" + os.path.abspath(manifest)))
            except subprocess.CalledProcessError:
                continue
            if any(p == RDF_TYPE and o in SCHEMA_TYPES for s, p, o in data):
                files += sorted(glob.glob(os.path.join(os.path.dirname(manifest), "*.ttl")))
    return files


def folder_with_broken_peer(dirs, work):
    """A folder with the schema bundles of `dirs` (linked) and a broken third-party bundle."""
    for d in dirs:
        for b in glob.glob(os.path.join(d, "*.lv2")):
            target = os.path.join(work, os.path.basename(b))
            if not os.path.exists(target):
                os.symlink(os.path.realpath(b), target)
    peer = os.path.join(work, "broken-peer.lv2")
    os.makedirs(peer)
    with open(os.path.join(peer, "manifest.ttl"), "w") as f:
        f.write(BROKEN_PEER_MANIFEST)
    with open(os.path.join(peer, "broken.ttl"), "w") as f:
        f.write(BROKEN_PEER_TTL)
    # The peer must really be broken for the schemas, or this check shows nothing.
    peer_check = subprocess.run(["sord_validate"] + schema_files(dirs) + sorted(glob.glob(os.path.join(peer, "*.ttl"))),
                                capture_output=True, text=True)
    if "Found 0 errors" in peer_check.stdout + peer_check.stderr:
        raise RuntimeError("the broken peer bundle passes sord_validate")
    return work


def main():
    args = sys.argv[1:]
    bundle, uri = args[0], args[1]
    dirs = [args[i + 1] for i, a in enumerate(args) if a == "--lv2-dir" and i + 1 < len(args)] or SYSTEM_DIRS
    for tool in ("lv2info", "sordi", "sord_validate"):
        if shutil.which(tool) is None:
            print(f"{tool} is not installed: skipped")
            return SKIP
    if not schema_files(dirs):
        print("no LV2 schemas (lv2-dev) found: skipped")
        return SKIP
    if "--with-broken-peer" in args:
        with tempfile.TemporaryDirectory() as work:
            return check(bundle, uri, [folder_with_broken_peer(dirs, work)])
    return check(bundle, uri, dirs)


def check(bundle, uri, dirs):
    schemas = schema_files(dirs)
    print(f"validating against {len(schemas)} schema files from {', '.join(dirs)}")

    env = dict(os.environ, LV2_PATH=os.path.dirname(os.path.abspath(bundle)))
    info = subprocess.run(["lv2info", uri], capture_output=True, text=True, env=env)
    if info.returncode != 0 or "Name:              Tesmar Lumora" not in info.stdout:
        print(info.stdout, info.stderr)
        print("lv2info does not show the plug-in by its name")
        return 1

    # Ports from the Turtle itself: blank-node ports with their types and atom:supports.
    ports = {}
    presets, labels, mails = set(), {}, []
    for ttl in glob.glob(os.path.join(bundle, "*.ttl")):
        base = "file://" + os.path.abspath(ttl)
        data = list(triples(ttl, base))
        for s, p, o in data:
            if p == RDF_TYPE and o == PRESET:
                presets.add(s)
            elif p == RDFS_LABEL:
                labels.setdefault(s, []).append(o)
            elif p == FOAF_MBOX:
                mails.append(o)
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

    # A literal label comes as "text" (or "text"@lang); sordi writes the empty one as "".
    unnamed = sorted(p for p in presets if not any(l.split('"')[1:2] != [""] for l in labels.get(p, [])))
    print(f"presets {len(presets)}, without a name {len(unnamed)}; mail addresses {mails}")
    bare = [m for m in mails if not m.startswith("mailto:")]
    if unnamed:
        print(f"presets without a name: {unnamed}")
    if bare or not mails:
        print(f"mail addresses that are not mailto: URIs: {bare}" if bare else "no mail address")
    if unnamed or bare or not mails:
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
