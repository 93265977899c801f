#!/usr/bin/python3
"""What lumora-render (both modes) and lumora-analyze do with the files a user hands them, one
check per concern, each a table of cases:

  same-file    an output that is an input (or another output), however named, is refused before
               anything is read or written, and the input is left as it was
  interrupted  a render cut off while writing (by the file size limit, or by Ctrl-C) leaves no
               file that looks whole, and a file that was there stays as it was; a missing folder
               is refused before rendering
  formats      the output's name chooses its format; the names no format answers are refused;
               the samples a 16-bit output clips are counted, as many as a float render shows
  rates        one rule: the rates the plug-in processes are processed (lumora-analyze analyses
               them), any other is passed through by lumora-render, saying so, and refused by
               lumora-analyze; both usages state the rule
  stereo       a stereo input's summary says that only the first channel is processed, and a
               warning comes when the second carries what the first does not
  help         --help prints the usage on standard output and exits 0

    tool_files_check.py BUILD_TOOLS_DIR CHECK [--processor]

--processor: lumora-render was built with the plug-in's processor (its default mode).
"""
import hashlib
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
import soundfile as sf

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
PRESET = os.path.join(ROOT, "tests", "engine", "data", "lead_correction.json")
RATE = 44100
# The rates the plug-in processes; any other passes through.
PROCESSED = {22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000}
RULE = re.escape("22050, 24000, 32000, 44100 and 48000 Hz at the file's rate, 88200 and 96000 Hz at half and "
                 "176400 and 192000 Hz at a quarter of it")


class Tools:
    def __init__(self, tools_dir, processor):
        self.render = os.path.join(tools_dir, "lumora-render", "lumora-render")
        self.analyze = os.path.join(tools_dir, "lumora-analyze", "lumora-analyze")
        self.processor = processor


def run(cmd, cwd, **kw):
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=300, **kw)


def tone(path, seconds=1.0, rate=RATE, amplitude=0.3, subtype="PCM_16"):
    t = np.arange(int(seconds * rate)) / rate
    x = amplitude * np.sin(2 * np.pi * 220.0 * t) + 0.3 * amplitude * np.sin(2 * np.pi * 660.0 * t)
    sf.write(path, x.astype(np.float32), rate, format="WAV", subtype=subtype)
    return x


def digest(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def listing(folder):
    return sorted(os.listdir(folder))


# ---- same-file ------------------------------------------------------------------------------------

def check_same_file(tools, work, problems):
    take = os.path.join(work, "take.wav")
    tone(take)
    os.symlink("take.wav", os.path.join(work, "link.wav"))
    os.link(take, os.path.join(work, "hard.wav"))
    os.makedirs(os.path.join(work, "sub"))
    preset = os.path.join(work, "preset.json")
    with open(preset, "w") as f:
        f.write(open(PRESET).read())
    pitch_take = os.path.join(work, "take.pitch")
    tone(pitch_take)
    r, a = tools.render, tools.analyze
    engine = [r, "take.wav", "out.wav", "--engine", "--preset", "preset.json"]
    # name, command (run in the work folder), the file it must leave as it was
    cases = [
        ("render: the output is the input", [r, "take.wav", "take.wav"], take),
        ("render: through ./", [r, "take.wav", "./take.wav"], take),
        ("render: through another folder", [r, "take.wav", "sub/../take.wav"], take),
        ("render: by its absolute path", [r, "take.wav", take], take),
        ("render: through a link", [r, "take.wav", "link.wav"], take),
        ("render: a hard link", [r, "hard.wav", "take.wav"], take),
        ("render: the output is the preset", [r, "take.wav", "preset.json", "--preset", "preset.json"], preset),
        ("engine: the output is the input", [r, "take.wav", "./take.wav", "--engine", "--preset", "preset.json"], take),
        ("engine: the output is the preset", [r, "take.wav", "preset.json", "--engine", "--preset", "preset.json"],
         preset),
        ("engine: --pitch-log is the input", engine + ["--pitch-log", "link.wav"], take),
        ("engine: --pitch-log is the output", engine + ["--pitch-log", "sub/../out.wav"], None),
        ("engine: the output is --pitch-trajectory", [r, "take.wav", "take.pitch", "--engine", "--preset",
                                                      "preset.json", "--pitch-trajectory", "take.pitch"], pitch_take),
        ("analyze: --capture --out is the input", [a, "--capture", "take.wav", "--out", "take.wav"], take),
        ("analyze: --capture's sidecar is the input", [a, "--capture", "take.pitch"], pitch_take),
        ("analyze: --glottal is the input", [a, "take.wav", "--glottal", "link.wav"], take),
        ("analyze: --eq-json is an input", [a, "--eq", "hard.wav", "--eq", "take.wav", "--eq-json", "./take.wav"],
         take),
    ]
    if not tools.processor:
        cases = [c for c in cases if not c[0].startswith("render")]
    before = {p: digest(p) for p in (take, preset, pitch_take)}
    files = listing(work)
    for name, cmd, kept in cases:
        done = run(cmd, work)
        ok = done.returncode == 1 and re.search(r"is the same file as", done.stderr)
        print("%-44s exit %d: %s" % (name, done.returncode, done.stderr.strip().splitlines()[-1:]))
        if not ok:
            problems.append("%s: exit %d, %r" % (name, done.returncode, done.stderr.strip()[-300:]))
        if kept and digest(kept) != before[kept]:
            problems.append("%s: %s was changed" % (name, os.path.basename(kept)))
            with open(kept, "wb") as f:  # for the cases after it
                f.write(open(PRESET, "rb").read() if kept == preset else b"")
            tone(take)
            tone(pitch_take)
            before = {p: digest(p) for p in (take, preset, pitch_take)}
        if listing(work) != files:
            problems.append("%s: files were written: %s" % (name, sorted(set(listing(work)) - set(files))))


# ---- interrupted ----------------------------------------------------------------------------------

def check_interrupted(tools, work, problems):
    src = os.path.join(work, "in.wav")
    sf.write(src, np.zeros(180 * RATE, np.int16), RATE, subtype="PCM_16")
    folder = os.path.join(work, "out")
    os.makedirs(folder)
    out = os.path.join(folder, "out.wav")
    previous = b"RIFF a take rendered before, which must stay"

    def fresh():
        for name in listing(folder):
            os.remove(os.path.join(folder, name))
        with open(out, "wb") as f:
            f.write(previous)

    def left_as_before(name):
        names = listing(folder)
        if names != ["out.wav"] or open(out, "rb").read() != previous:
            problems.append("%s: the folder holds %s, out.wav %d bytes (%s)" % (
                name, names, os.path.getsize(out) if os.path.exists(out) else -1,
                "as before" if os.path.exists(out) and open(out, "rb").read() == previous else "changed"))

    modes = ([["--block", "64"]] if tools.processor else []) + [["--engine", "--preset", PRESET, "--block", "64"]]
    for mode in modes:
        label = "engine" if "--engine" in mode else "render"
        # The file size limit stops the writer a megabyte in, as a full disk would.
        fresh()
        limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
        done = subprocess.run([tools.render, src, out] + mode, capture_output=True, text=True, timeout=300,
                              preexec_fn=limit)
        print("%s, cut off by the file size limit: exit %d" % (label, done.returncode))
        if done.returncode == 0:
            problems.append("%s, cut off by the file size limit: exit 0" % label)
        left_as_before("%s, cut off by the file size limit" % label)

        # Ctrl-C once the output has begun: the temporary file beside it goes with the run.
        fresh()
        proc = subprocess.Popen([tools.render, src, out] + mode, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        began = None
        deadline = time.monotonic() + 120
        while proc.poll() is None and time.monotonic() < deadline:
            began = [n for n in listing(folder) if n != "out.wav"]
            if began:
                proc.send_signal(signal.SIGINT)
                break
            time.sleep(0.005)
        proc.communicate(timeout=300)
        print("%s, Ctrl-C after %s appeared: exit %d" % (label, began, proc.returncode))
        if not began:
            problems.append("%s: no file beside out.wav while rendering; Ctrl-C would cut out.wav itself" % label)
        elif proc.returncode != -signal.SIGINT:
            problems.append("%s: exit %d after Ctrl-C" % (label, proc.returncode))
        left_as_before("%s, Ctrl-C" % label)

        # A folder that is not there: refused before the render.
        done = run([tools.render, src, os.path.join(work, "missing", "out.wav")] + mode, work)
        print("%s, a missing folder: exit %d: %s" % (label, done.returncode, done.stderr.strip()))
        if done.returncode != 1 or not re.search(r"folder .*missing does not exist", done.stderr) \
                or "rendered:" in done.stdout:
            problems.append("%s, a missing folder: exit %d, %r, %r" % (label, done.returncode, done.stdout,
                                                                       done.stderr))


# ---- formats --------------------------------------------------------------------------------------

def check_formats(tools, work, problems):
    src = os.path.join(work, "in.wav")
    x = tone(src)
    render = [tools.render, src]
    mode = [] if tools.processor else ["--engine", "--preset", PRESET]
    # ending, libsndfile's name of the format, its subtype, its subtype with --pcm16 (None: refused)
    table = [
        ("wav", "WAV", "FLOAT", "PCM_16"),
        ("WAV", "WAV", "FLOAT", "PCM_16"),
        ("aiff", "AIFF", "FLOAT", "PCM_16"),
        ("aif", "AIFF", "FLOAT", "PCM_16"),
        ("flac", "FLAC", "PCM_24", "PCM_16"),
        ("ogg", "OGG", "VORBIS", None),
        ("mp3", "MP3", "MPEG_LAYER_III", None),
        ("w64", "W64", "FLOAT", "PCM_16"),
        ("rf64", "RF64", "FLOAT", "PCM_16"),
        ("caf", "CAF", "FLOAT", "PCM_16"),
    ]
    for ext, fmt, subtype, pcm16 in table:
        for extra, want in (([], subtype), (["--pcm16"], pcm16)):
            out = os.path.join(work, "out." + ext)
            done = run(render + [out] + mode + extra, work)
            label = "out.%s %s" % (ext, " ".join(extra))
            if want is None:
                print("%-16s exit %d: %s" % (label, done.returncode, done.stderr.strip()))
                if done.returncode != 1 or not re.search(r"lossy: --pcm16 applies", done.stderr) \
                        or os.path.exists(out):
                    problems.append("%s: exit %d, %r" % (label, done.returncode, done.stderr.strip()))
                continue
            if done.returncode != 0:
                problems.append("%s: exit %d, %r" % (label, done.returncode, done.stderr.strip()))
                continue
            info = sf.info(out)
            lossy = subtype in ("VORBIS", "MPEG_LAYER_III")
            print("%-16s %s %s, %d channels, %d frames" % (label, info.format, info.subtype, info.channels,
                                                            info.frames))
            # An MP3 frame holds 1152 samples; the encoder pads the end to whole frames.
            if info.format != fmt or info.subtype != want or info.channels != 2 \
                    or not 0 <= info.frames - len(x) < (2304 if lossy else 1):
                problems.append("%s: %s %s, %d channels, %d frames (want %s %s, 2, %d)" % (
                    label, info.format, info.subtype, info.channels, info.frames, fmt, want, len(x)))
            os.remove(out)
    src96 = os.path.join(work, "in96.wav")
    tone(src96, 0.2, 96000)
    for name, args, pattern in [
        ("out.xyz", [src, os.path.join(work, "out.xyz")], r"asks for no format written here \(\.wav, \.aiff, \.flac"),
        ("no ending", [src, os.path.join(work, "out")], r"asks for no format written here"),
        ("MP3 at 96 kHz", [src96, os.path.join(work, "out.mp3")], r"MP3 cannot hold 96000 Hz \(it holds 8000, .* 48000 Hz\)"),
    ]:
        done = run([tools.render] + args + mode, work)
        print("%-16s exit %d: %s" % (name, done.returncode, done.stderr.strip()))
        if done.returncode != 1 or not re.search(pattern, done.stderr):
            problems.append("%s: exit %d, %r" % (name, done.returncode, done.stderr.strip()))
    if listing(work) != ["in.wav", "in96.wav"]:
        problems.append("files left behind: %s" % listing(work))

    # Clipping: the tone pushed 12 dB above full scale. The 16-bit render says how many samples it
    # clipped: as many as the float render holds beyond full scale.
    loud = os.path.join(work, "loud.wav")
    tone(loud, amplitude=2.0, subtype="FLOAT")
    for args in ([loud, "float.wav"] + mode, [loud, "pcm16.wav", "--pcm16"] + mode):
        if tools.processor:
            args += ["--preset", "clean", "--output", "12"]
        done = run([tools.render] + args, work)
        if done.returncode != 0:
            problems.append("loud render %s: exit %d, %r" % (args[1], done.returncode, done.stderr))
            return
        summary = done.stdout
    y, _ = sf.read(os.path.join(work, "float.wav"), dtype="float32")
    beyond = int(np.sum(np.abs(y) > 1.0))
    said = re.search(r"wrote: .*pcm16\.wav \(stereo, WAV, 16-bit; (\d+) samples? clipped at full scale\)", summary)
    z, _ = sf.read(os.path.join(work, "pcm16.wav"), dtype="int16")
    print("16-bit render: %s; the float render holds %d samples beyond full scale, the 16-bit one %d at it"
          % (said.group(0) if said else summary.strip().splitlines()[-1], beyond, int(np.sum(np.abs(z) >= 32767))))
    if beyond == 0 or not said or int(said.group(1)) != beyond:
        problems.append("16-bit render: says %r, the float render holds %d samples beyond full scale"
                        % (said.group(0) if said else summary, beyond))


# ---- rates ----------------------------------------------------------------------------------------

def check_rates(tools, work, problems):
    modes = (["render"] if tools.processor else []) + ["engine", "analyze"]
    for rate in [8000, 16000, 22050, 37000, 44100, 96000, 192000]:
        src = os.path.join(work, "in_%d.wav" % rate)
        x = tone(src, 0.5, rate)
        cells = []
        for mode in modes:
            out = os.path.join(work, "out.wav")
            cmd = {"render": [tools.render, src, out, "--preset", "clean"],
                   "engine": [tools.render, src, out, "--engine", "--preset", PRESET],
                   "analyze": [tools.analyze, src]}[mode]
            done = run(cmd, work)
            label = "%d Hz / %s" % (rate, mode)
            if mode == "analyze":
                cells.append("exit %d" % done.returncode)
                if rate in PROCESSED and done.returncode != 0:
                    problems.append("%s: not analysed: %r" % (label, done.stderr.strip()))
                if rate not in PROCESSED and (done.returncode != 1 or not re.search(
                        r"does not process %d Hz; the analysis takes what it processes: %s" % (rate, RULE),
                        done.stderr)):
                    problems.append("%s: exit %d, %r" % (label, done.returncode, done.stderr.strip()))
                continue
            if done.returncode != 0:
                problems.append("%s: exit %d, %r" % (label, done.returncode, done.stderr.strip()))
                continue
            y, out_rate = sf.read(out, dtype="float32")
            passed = out_rate == rate and len(y) == len(x) and np.allclose(y[:, 0], x, atol=1e-4)
            said = bool(re.search(r"warning: .*does not process %d Hz, so the input passes through unprocessed "
                                  r"\(it processes %s" % (rate, RULE), done.stderr)) and \
                "passed through unprocessed" in done.stdout
            cells.append("%s%s" % ("passed through" if passed else "processed", ", said so" if said else ""))
            if rate in PROCESSED and (passed or said):
                problems.append("%s: a rate the plug-in processes, %s" % (label, cells[-1]))
            if rate not in PROCESSED and not (passed and said):
                problems.append("%s: want passed through and said so; %s\n%s%s" % (label, cells[-1], done.stdout,
                                                                                   done.stderr))
        print("%6d Hz: %s" % (rate, " | ".join("%s %s" % c for c in zip(modes, cells))))
    for name, cmd in [("lumora-render --help", [tools.render, "--help"]),
                      ("lumora-render --engine --help", [tools.render, "--engine", "--help"]),
                      ("lumora-analyze --help", [tools.analyze, "--help"])]:
        usage = re.sub(r"\s+", " ", run(cmd, work).stdout)
        if not re.search(RULE, usage):
            problems.append("%s does not state the rates" % name)


# ---- stereo ---------------------------------------------------------------------------------------

def check_stereo(tools, work, problems):
    if not tools.processor:
        print("lumora-render was built without the processor: nothing to check")
        return
    n = RATE
    voice = 0.3 * np.sin(2 * np.pi * 220.0 * np.arange(n) / RATE)
    noise = 0.05 * np.random.default_rng(1).standard_normal(n)
    # name, channels, whether the second carries what the first does not
    cases = [
        ("the voice on the right only", [0 * voice, voice], True),
        ("the voice on the left only", [voice, 0 * voice], False),
        ("the same on both sides", [voice, voice], False),
        ("louder on the right", [0.3 * voice, voice], False),
        ("the voice left, noise right", [voice, noise], True),
        ("the voice left, 70 dB lower noise right", [voice, 1e-3 * noise / 3], False),
    ]
    for name, channels, warned in cases:
        src = os.path.join(work, "in.wav")
        sf.write(src, np.stack(channels, axis=1).astype(np.float32), RATE, subtype="FLOAT")
        done = run([tools.render, src, os.path.join(work, "out.wav"), "--preset", "clean"], work)
        said = re.search(r"mode: processor \(stereo input: only its first channel is processed\)", done.stdout)
        warning = re.search(r"warning: only the first channel is processed, and the second carries sound the "
                            r"first does not", done.stderr)
        print("%-40s exit %d, %s, %s" % (name, done.returncode, "summary says so" if said else "summary silent",
                                         "warned" if warning else "no warning"))
        if done.returncode != 0 or not said or bool(warning) != warned:
            problems.append("%s: exit %d, warning %s (want %s)\n%s%s" % (name, done.returncode, bool(warning), warned,
                                                                       done.stdout, done.stderr))
    mono = os.path.join(work, "mono.wav")
    tone(mono)
    done = run([tools.render, mono, os.path.join(work, "out.wav"), "--preset", "clean"], work)
    if "mode: processor (mono input)" not in done.stdout or "warning" in done.stderr:
        problems.append("mono input: %r %r" % (done.stdout, done.stderr))


# ---- help -----------------------------------------------------------------------------------------

def check_help(tools, work, problems):
    cases = [("lumora-render --help", [tools.render, "--help"], r"^usage: lumora-render IN\.wav OUT\.wav"),
             ("lumora-render -h", [tools.render, "-h"], r"^usage: lumora-render"),
             ("lumora-render --engine --help", [tools.render, "in.wav", "--engine", "--help"],
              r"^usage: lumora-render IN\.wav OUT\.wav --preset FILE\.json"),
             ("lumora-analyze --help", [tools.analyze, "--help"], r"^usage: lumora-analyze IN\.wav")]
    for name, cmd, pattern in cases:
        done = run(cmd, work)
        print("%-32s exit %d, %s" % (name, done.returncode, done.stdout.splitlines()[0] if done.stdout else
                                     done.stderr.strip().splitlines()[:1]))
        if done.returncode != 0 or not re.search(pattern, done.stdout):
            problems.append("%s: exit %d, stdout %r, stderr %r" % (name, done.returncode, done.stdout[:200],
                                                                   done.stderr[:200]))


CHECKS = {"same-file": check_same_file, "interrupted": check_interrupted, "formats": check_formats,
          "rates": check_rates, "stereo": check_stereo, "help": check_help}


def main():
    tools = Tools(os.path.abspath(sys.argv[1]), "--processor" in sys.argv[3:])
    check = sys.argv[2]
    problems = []
    with tempfile.TemporaryDirectory() as work:
        CHECKS[check](tools, work, problems)
    for p in problems:
        print("FAIL", p)
    print("%s: %s" % (check, "PASS" if not problems else "%d problems" % len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
