#!/usr/bin/python3
"""The three tools that read sound files (lumora-render in both modes, lumora-analyze, pitch-eval)
over a table of damaged, odd and unusual input files, and lumora-render over damaged preset files.

Every row names what each tool must do with the file: refuse it (exit 1, a message naming the
problem), read it with a warning (exit 0, "warning:" and the problem), or read it (exit 0). No run
may end in a crash or a sanitizer report ("runtime error", "AddressSanitizer"), which the
sanitizer builds run this script for. What lumora-render writes must be a WAV file that libsndfile
and sox read without complaint.

    hostile_files_check.py BUILD_TOOLS_DIR [--processor]

--processor: lumora-render was built with the plug-in's processor (its default mode).
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
PRESET = os.path.join(ROOT, "tests", "engine", "data", "lead_correction.json")
RATE = 44100
FRAMES = RATE // 2


# ---- WAV files byte by byte -----------------------------------------------------------------------

def chunk(cid, body, size=None):
    return cid + struct.pack("<I", len(body) if size is None else size) + body + (b"\0" if len(body) % 2 else b"")


def fmt(tag=1, channels=1, rate=RATE, bits=16, extra=b"", size=None, block=None):
    block = block if block is not None else max(1, channels * bits // 8)
    body = struct.pack("<HHIIHH", tag, channels & 0xFFFF, rate & 0xFFFFFFFF, (rate * block) & 0xFFFFFFFF,
                       block & 0xFFFF, bits) + extra
    return chunk(b"fmt ", body, size)


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def tone(channels=1, n=FRAMES):
    t = np.arange(n) / RATE
    x = 0.3 * np.sin(2 * np.pi * 220.0 * t) + 0.1 * np.sin(2 * np.pi * 440.0 * t)
    return np.repeat(x[:, None], channels, axis=1)


def pcm16(x):
    return (np.clip(x, -1, 1) * 32767).astype("<i2").tobytes()


def wav16(channels=1, rate=RATE, **kw):
    return riff(fmt(channels=channels, rate=rate, **kw), chunk(b"data", pcm16(tone(channels))))


def with_soundfile(fmt_name, subtype, data=None):
    def make(path):
        sf.write(path, tone() if data is None else data, RATE, format=fmt_name, subtype=subtype)
    return make


def float_with_nan():
    x = tone().astype("<f4")
    x[1000:1010] = np.nan
    x[2000] = np.inf
    return riff(fmt(tag=3, bits=32), chunk(b"data", x.tobytes()))


def adpcm_without_a_frame():
    coefficients = struct.pack("<HHH", 32, 500, 7) + b"\0" * 28
    return riff(fmt(tag=2, bits=4, block=256, extra=coefficients), chunk(b"fact", struct.pack("<I", 0)),
                chunk(b"data", b"\0" * 10))


# ---- The table ------------------------------------------------------------------------------------

OK = ("ok", None)
def refused(pattern):
    return ("refused", pattern)
def warned(pattern):
    return ("warned", pattern)


TOOLS = ["render", "engine", "analyze", "pitch-eval"]

# name, file (bytes or a function writing the path), then per tool (render = the processor mode,
# engine = lumora-render --engine) what it must do, and optionally more arguments for lumora-render.
CASES = [
    ("empty", b"", {t: refused(r"is empty") for t in TOOLS}),
    ("text", b"this is a text file, not audio\n" * 20, {t: refused(r"not a sound file") for t in TOOLS}),
    ("truncated header", wav16()[:30], {t: refused(r"not a sound file") for t in TOOLS}),
    ("0 channels", wav16(channels=0), {t: refused(r"not a sound file.*[Cc]hannel") for t in TOOLS}),
    ("rate 0", wav16(rate=0), {t: refused(r"sample rate \(0\) is not usable") for t in TOOLS}),
    ("rate 1", wav16(rate=1), {"render": refused(r"1 Hz; the plug-in renders at"),
                               "engine": refused(r"1 Hz; the plug-in renders at"),
                               "analyze": refused(r"the plug-in does not process 1 Hz"),
                               "pitch-eval": refused(r"not at its folder's rate")}),
    ("rate 1e9", wav16(rate=1000000000), {"render": refused(r"1000000000 Hz; the plug-in renders at"),
                                          "engine": refused(r"1000000000 Hz; the plug-in renders at"),
                                          "analyze": refused(r"the plug-in does not process 1000000000 Hz"),
                                          "pitch-eval": refused(r"not at its folder's rate")}),
    ("rate 1e9, --rate 44100", wav16(rate=1000000000),
     {"render": refused(r"resampling from 1000000000 to 44100 Hz is too far"),
      "engine": refused(r"resampling from 1000000000 to 44100 Hz is too far"),
      "analyze": refused(r"the plug-in does not process 1000000000 Hz"),
      "pitch-eval": refused(r"not at its folder's rate")}, ["--rate", "44100"]),
    ("rate 0xFFFFFFFF", wav16(rate=0xFFFFFFFF), {t: refused(r"sample rate \(-1\) is not usable") for t in TOOLS}),
    ("8 channels", wav16(channels=8), {"render": refused(r"8 channels; the plug-in takes mono or stereo"),
                                       "engine": OK, "analyze": OK, "pitch-eval": OK}),
    ("65535 channels", riff(fmt(channels=65535), chunk(b"data", pcm16(tone()))),
     {t: refused(r"not a sound file.*[Cc]hannels") for t in TOOLS}),
    ("8-bit", with_soundfile("WAV", "PCM_U8"), {t: OK for t in TOOLS}),
    ("24-bit", with_soundfile("WAV", "PCM_24"), {t: OK for t in TOOLS}),
    ("32-bit integer", with_soundfile("WAV", "PCM_32"), {t: OK for t in TOOLS}),
    ("32-bit float", with_soundfile("WAV", "FLOAT"), {t: OK for t in TOOLS}),
    ("64-bit float", with_soundfile("WAV", "DOUBLE"), {t: OK for t in TOOLS}),
    ("extensible 24-bit stereo", with_soundfile("WAVEX", "PCM_24", tone(2)), {t: OK for t in TOOLS}),
    ("AIFF", with_soundfile("AIFF", "PCM_16"), {t: OK for t in TOOLS}),
    ("FLAC", with_soundfile("FLAC", "PCM_16"), {t: OK for t in TOOLS}),
    ("compressed, less than a frame", adpcm_without_a_frame(), {t: refused(r"holds no audio") for t in TOOLS}),
    ("short data chunk", riff(fmt(), chunk(b"data", pcm16(tone()), size=10 * 2 * FRAMES)),
     {t: warned(r"data chunk claims 441000 bytes but the file holds 44100") for t in TOOLS}),
    ("4 GB fmt chunk", riff(fmt(size=0xFFFFFFFF), chunk(b"data", pcm16(tone()))),
     {t: refused(r"not a sound file.*fmt") for t in TOOLS}),
    ("NaN samples", float_with_nan(), {t: warned(r"11 samples are not finite") for t in TOOLS}),
]


# Preset files lumora-render must refuse, in both modes, saying why.
def lead_preset(**changes):
    text = open(PRESET).read()
    for key, value in changes.items():
        text, n = re.subn(r'"%s":\s*[^,\n]+' % key, '"%s": %s' % (key, value), text, count=1)
        assert n == 1, key
    return text


PRESET_CASES = [
    ("nested too deep", '{"a": ' + "[" * 1200 + "]" * 1200 + "}",
     r"nests arrays and objects deeper than the JSON reader takes \(line 1, column 1006\)"),
    ("holding NaN", lead_preset(tempo="NaN"), r"NaN and infinity are not JSON numbers \(line \d+, column \d+\)"),
    ("cut in half", open(PRESET).read()[:400], r"the text ends before the JSON does"),
    ("an array", "[1, 2]", r"the top level is an array, not an object"),
    ("tempo 0", lead_preset(tempo="0"), r"(?i)the engine refuse.*preset \"tempo\" is 0, outside 0\.001 to 100000"),
    # An object without voices: the validator's reason, not that the text is empty.
    ("an empty object", "{}", r"(?i)preset is missing \"numVoices\""),
    ("an object of other keys", '{"foo": 1}', r"(?i)preset is missing \"numVoices\""),
]


# ---- Running the tools ----------------------------------------------------------------------------

def command(tool, tools_dir, path, work, render_args=()):
    render = os.path.join(tools_dir, "lumora-render", "lumora-render")
    out = os.path.join(work, "out.wav")
    if tool == "render":
        return [render, path, out, "--block", "256"] + list(render_args), out
    if tool == "engine":
        return [render, path, out, "--engine", "--preset", PRESET] + list(render_args), out
    if tool == "analyze":
        return [os.path.join(tools_dir, "lumora-analyze", "lumora-analyze"), path], None
    # pitch-eval reads a corpus: the file becomes its one clip at 44.1 kHz, with a plain truth.
    corpus = os.path.join(work, "corpus")
    os.makedirs(os.path.join(corpus, str(RATE)), exist_ok=True)
    with open(os.path.join(corpus, "index.csv"), "w") as f:
        f.write("name,kind\nclip,tone\n")
    with open(os.path.join(corpus, str(RATE), "clip.csv"), "w") as f:
        f.write("hop,end_sample,f0_hz,voiced_fraction\n")
        for hop in range(1, 40):
            f.write("%d,%d,220.0,1.0\n" % (hop, 512 * hop))
    clip = os.path.join(corpus, str(RATE), "clip.wav")
    if os.path.exists(clip):
        os.remove(clip)
    os.symlink(path, clip)
    return [os.path.join(tools_dir, "pitch-eval", "pitch-eval"), "--corpus", corpus, "--rates", str(RATE)], None


def wav_chunks(path):
    data = open(path, "rb").read()
    chunks, pos = {}, 12
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        chunks[cid] = data[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    return chunks


def check_output(out, problems, label):
    """The written file: the extended fmt chunk and a fact chunk for float, read cleanly by
    libsndfile and by sox."""
    chunks = wav_chunks(out)
    fmt_body = chunks.get(b"fmt ", b"")
    tag = struct.unpack("<H", fmt_body[:2])[0] if len(fmt_body) >= 2 else 0
    if tag == 3 and (len(fmt_body) != 18 or b"fact" not in chunks):
        problems.append("%s: float output without the extended fmt chunk or a fact chunk" % label)
    try:
        y, rate = sf.read(out)
        if rate <= 0 or len(y) == 0 or not np.all(np.isfinite(y)):
            problems.append("%s: output unreadable or not finite" % label)
    except RuntimeError as e:
        problems.append("%s: libsndfile cannot read the output: %s" % (label, e))
    sox = subprocess.run(["sox", "-V2", out, "-n", "stat"], capture_output=True, text=True)
    if sox.returncode != 0 or re.search(r"WARN|FAIL", sox.stderr):
        problems.append("%s: sox: %s" % (label, sox.stderr.strip()))


def main():
    tools_dir = sys.argv[1]
    tools = TOOLS if "--processor" in sys.argv[2:] else [t for t in TOOLS if t != "render"]
    problems = []
    rows = []
    with tempfile.TemporaryDirectory() as work:
        for name, content, expected, *render_args in CASES:
            path = os.path.join(work, "input")
            if os.path.exists(path):
                os.remove(path)
            if callable(content):
                content(path + ".tmp")
                os.rename(path + ".tmp", path)
            else:
                with open(path, "wb") as f:
                    f.write(content)
            cells = []
            for tool in tools:
                kind, pattern = expected[tool]
                cmd, out = command(tool, tools_dir, path, work, *render_args)
                if out and os.path.exists(out):
                    os.remove(out)
                run = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
                label = "%s / %s" % (name, tool)
                err = run.stderr
                first = next((l for l in err.splitlines() if l.strip()), "")
                cells.append("%s %d" % (kind, run.returncode))
                if re.search(r"runtime error|AddressSanitizer|LeakSanitizer", err) or run.returncode < 0:
                    problems.append("%s: crashed or a sanitizer report (exit %d):\n%s" % (label, run.returncode, err))
                    continue
                want_code = 1 if kind == "refused" else 0
                if run.returncode != want_code:
                    problems.append("%s: exit %d, expected %d\n%s%s" % (label, run.returncode, want_code, run.stdout[-400:], err))
                    continue
                if kind == "refused" and not re.search(pattern, err):
                    problems.append("%s: message %r does not say %r" % (label, first, pattern))
                if kind == "warned" and not (re.search("warning:", err) and re.search(pattern, err)):
                    problems.append("%s: no warning saying %r in %r" % (label, pattern, err))
                if kind == "ok" and re.search("warning:", err):
                    problems.append("%s: unexpected warning %r" % (label, first))
                if out and run.returncode == 0:
                    check_output(out, problems, label)
                if kind != "ok":
                    message = first.replace(cmd[0].split("/")[-1] + ": ", "", 1)
                    cells[-1] += ": " + re.sub(r"^\S*/(input|clip\.wav|clip): ", "", message)
            rows.append((name, cells))
        # Damaged presets over a good input file.
        good = os.path.join(work, "good.wav")
        sf.write(good, tone(), RATE, subtype="PCM_16")
        preset = os.path.join(work, "preset.json")
        for name, text, pattern in PRESET_CASES:
            with open(preset, "w") as f:
                f.write(text)
            cells = []
            for tool in [t for t in tools if t in ("render", "engine")]:
                cmd, _ = command(tool, tools_dir, good, work)
                cmd = [c if c != PRESET else preset for c in cmd] + ([] if tool == "engine" else ["--preset", preset])
                run = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
                label = "preset %s / %s" % (name, tool)
                first = next((l for l in run.stderr.splitlines() if l.strip()), "")
                cells.append("refused %d: %s" % (run.returncode, first.split(": ", 2)[-1]))
                if run.returncode != 1 or not re.search(pattern, run.stderr):
                    problems.append("%s: exit %d, %r does not say %r" % (label, run.returncode, first, pattern))
            rows.append(("preset " + name, cells))
    print("%-32s %s" % ("file", " | ".join(tools)))
    for name, cells in rows:
        print("%-32s %s" % (name, " | ".join(cells)))
    for p in problems:
        print("FAIL", p)
    print("%d files x %d tools: %s" % (len(CASES), len(tools), "PASS" if not problems else "%d problems" % len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
