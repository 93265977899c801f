#!/usr/bin/python3
"""Every generator of committed files in the repository, and a check that what is committed is what
they make.

    scripts/generated_files.py check BUILD [NAME ...]
                                             fail when a committed generated file is not what its
                                             generator makes (BUILD holds the tools they run; NAME
                                             limits the runs to those generators)
    scripts/generated_files.py write BUILD   build those tools, then run every generator whose
                                             output is stale, in order, until all is current
    scripts/generated_files.py list          each generator, what it writes and how it is checked

How a generator is checked:
  exact   it runs on a scratch copy of the repository's files and everything must come out byte for
          byte as committed: its own files, and nothing else changed or added
  check   its own check, where a run costs minutes or depends on the machine: the factory presets'
          levels (one calibration step on every preset must leave each where it is, which with the
          exact run from the script's table means a calibration run changes nothing), the
          voicedness table (the script's writing of the values it holds)
  ctest   a test of its own in CI, named; the check job leaves it to that test

Every script under scripts/ and bench/ is either a generator below or listed as writing nothing
committed, and every committed file that says it was made by a script or tool belongs to a
generator below, so a new generator cannot go unchecked. Exits 77 (skipped) when a generator needs
a program that is not installed (Praat) and nothing failed.
"""
import dataclasses
import fnmatch
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIP = 77
TOOLS = {"preset": "tools/lumora-preset/lumora-preset", "render": "tools/lumora-render/lumora-render",
         "analyze": "tools/lumora-analyze/lumora-analyze", "wisdom": "tools/fft-wisdom/lumora-fft-wisdom"}
STARTERS = ["resources/presets/%s.json" % u for u in ("hard_tune", "natural_tune", "big_chorus", "super_vocoder", "clean")]


@dataclasses.dataclass
class Generator:
    name: str                       # the script or tool
    writes: list                    # committed files it makes (patterns; "!" leaves some out)
    exact: list = ()                # commands whose output must match the committed files
    check: list = ()                # commands that fail when its committed output is stale
    ctest: str = ""                 # the CI test that runs `check` instead of this script
    write: list = None              # commands that regenerate (default: the exact ones)
    needs: tuple = ()               # programs it runs
    stdout: str = ""                # the file an exact command's output goes to
    mask: str = ""                  # what differs by machine (left out of the comparison)
    sources: bool = False           # writes engine sources: the tools are rebuilt after it
    after: tuple = ()               # generators whose new output makes this one stale
    by_hand: str = ""               # why `write` leaves it alone


def script(name, *args):
    return ["scripts/" + name] + list(args)


GENERATORS = [
    Generator("make_demo_vocal.py", ["resources/demo/demo_vocal.wav", "resources/demo/demo_vocal.txt"],
              exact=[script("make_demo_vocal.py")], needs=("praat",)),
    Generator("gen_hann_response.py", ["vocoder/src/vocoder/hann_response.h"],
              exact=[script("gen_hann_response.py")], sources=True),
    Generator("gen_lf_model_tables.py", ["vocoder/src/vocoder/lf_model_tables.cpp"],
              exact=[script("gen_lf_model_tables.py")], sources=True),
    Generator("gen_pitch_kernel.py", ["vocoder/src/vocoder/spectral_kernel.h"],
              exact=[script("gen_pitch_kernel.py")], sources=True),
    # FFTW's planner times the machine it runs on: the plans are left out of the comparison.
    Generator("lumora-fft-wisdom", ["vocoder/src/kit/fft_wisdom.h"], exact=[["{wisdom}"]],
              stdout="vocoder/src/kit/fft_wisdom.h", mask=r"(?s)R\"wisdom\(.*?\)wisdom\"", sources=True),
    # A hop decided otherwise on another machine moves a cell's mean: compared within a tolerance.
    Generator("gen_eq_reference.py", ["vocoder/src/vocoder/corrective_eq_reference.cpp"],
              check=[script("gen_eq_reference.py", "--check", "--analyze", "{analyze}")], ctest="eq_reference_check",
              write=[script("gen_eq_reference.py", "--analyze", "{analyze}")], needs=("praat",), sources=True),
    Generator("train_voicedness.py", ["vocoder/src/vocoder/voicedness_weights.cpp"],
              check=[script("train_voicedness.py", "--check")],
              by_hand="a fit to the voicing set (scripts/train_voicedness.py --build BUILD), judged by analysis_eval"),
    Generator("make_wordmark.py", ["resources/images/tesmar_wordmark.svg"], exact=[script("make_wordmark.py")]),
    Generator("make_brevant_icon.py", ["resources/images/brevant_icon.png"], exact=[script("make_brevant_icon.py")]),
    Generator("ui-contrast.py", ["docs/ui/contrast.md"], exact=[script("ui-contrast.py")]),
    Generator("make_preset_roundtrip_corpus.py", ["tests/presets/roundtrip/*.json"],
              exact=[script("make_preset_roundtrip_corpus.py")]),
    Generator("make_cover_corpus.py", ["tests/services/fuzz/corpus/cover/made_*"],
              exact=[script("make_cover_corpus.py")]),
    Generator("make_starter_presets.py", STARTERS, exact=[script("make_starter_presets.py", "{preset}")]),
    Generator("make_factory_presets.py", ["resources/presets/*.json"] + ["!" + s for s in STARTERS]
              + ["resources/factory_catalog.json", "scripts/make_factory_presets.py"],
              exact=[script("make_factory_presets.py", "{preset}")],
              check=[script("make_factory_presets.py", "{preset}", "{render}", "--check")],
              write=[script("make_factory_presets.py", "{preset}", "{render}")], after=("make_demo_vocal.py",)),
    # Its figures include CPU time, which no two runs share: a run rewrites it, the test checks its
    # presets, names and descriptions and the measured promises.
    Generator("measure_factory_presets.py", ["resources/presets/FACTORY.md"],
              check=[script("measure_factory_presets.py", "{render}", "--check")], ctest="factory_presets_check",
              write=[script("measure_factory_presets.py", "{render}")], needs=("praat",),
              after=("make_demo_vocal.py", "make_starter_presets.py", "make_factory_presets.py")),
    Generator("ui-references.sh", ["tests/ui/reference/*.png"], ctest="the ui tests (ctest -L ui)",
              by_hand="reviewed pictures: remade by scripts/ui-references.sh and looked at one by one"),
]

# Scripts that write nothing committed, and why.
NOT_GENERATORS = {
    "scripts/compare_analysis.py": "compares two builds",
    "scripts/compare_renders.py": "compares two builds",
    "scripts/corpus/corpus.py": "writes the pitch corpus into the build tree",
    "scripts/corpus/voicing.py": "writes the voicing set into the build tree",
    "scripts/fuzz-pitch.sh": "fuzzing; finds are merged into the corpora by hand",
    "scripts/fuzz-preset-check.sh": "fuzzing; finds are merged into the corpora by hand",
    "scripts/fuzz-presets.sh": "fuzzing; finds are merged into the corpora by hand",
    "scripts/fuzz-services.sh": "fuzzing; finds are merged into the corpora by hand",
    "scripts/fuzz-state.sh": "fuzzing; finds are merged into the corpora by hand",
    "scripts/generated_files.py": "this check",
    "scripts/generator-checks-blas.sh": "runs the tables' checks under other BLAS libraries",
    "scripts/lf_level_trim.py": "prints the LF trim, which is written by hand; lf_level_trim_check checks it",
    "scripts/make_level_voices.py": "test voices for the build tree",
    "scripts/make_loud_voice.py": "a test voice for the build tree",
    "scripts/measure_clicks.py": "measures",
    "scripts/measure_clicks_seeds.py": "measures over many seeds",
    "scripts/random_voices.py": "test voices drawn by a seed, for the build tree",
    "scripts/measure_declip.py": "measures",
    "scripts/measure_rd_vowel.py": "measures",
    "scripts/measure_starters.py": "measures",
    "scripts/measure_td_voice.py": "measures",
    "scripts/setup.sh": "installs, builds and tests",
    "scripts/two_pass_check.py": "measures",
    "scripts/ui-standalone-shot.sh": "pictures into the build tree",
    "bench/compare_bench.py": "benchmarks",
    "bench/starters_cpu.py": "benchmarks",
    "bench/loud_high_voices.py": "measures",
    "bench/tools_memory.py": "measures the tools' memory against length",
}
MADE_BY = re.compile(r"(?i)\b(?:generated|written|made) by \W?((?:scripts|tools)/[A-Za-z0-9_./-]+)")


def tracked():
    out = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], capture_output=True, check=True).stdout
    return [p for p in out.decode().split("\0") if p]


def claims(g, path):
    def hit(patterns):
        return any(fnmatch.fnmatchcase(path, w) for w in patterns)
    return hit(w for w in g.writes if not w.startswith("!")) and not hit(w[1:] for w in g.writes if w.startswith("!"))


def owner(path):
    return next((g for g in GENERATORS if claims(g, path)), None)


def completeness(files):
    """What escapes the table: unlisted scripts, files that name an unlisted maker, claims of
    nothing."""
    problems = []
    listed = {"scripts/" + g.name for g in GENERATORS} | set(NOT_GENERATORS)
    for f in files:
        if re.fullmatch(r"(scripts|bench)/.*\.(py|sh)", f) and f not in listed:
            problems.append("%s is neither a generator here nor listed as writing nothing committed" % f)
    for f in files:
        if f.endswith((".png", ".wav", ".gif", ".jpg")):
            continue
        with open(os.path.join(ROOT, f), "rb") as fh:
            head = fh.read(800).decode("utf-8", "replace")
        m = MADE_BY.search(head)
        if m and owner(f) is None:
            problems.append("%s says it was made by %s, which is no generator here" % (f, m.group(1)))
    for g in GENERATORS:
        if not any(claims(g, f) for f in files):
            problems.append("%s claims files that are not committed: %s" % (g.name, ", ".join(g.writes)))
    return problems


def read(path):
    with open(path, "rb") as f:
        return f.read()


def digest(path):
    return hashlib.sha1(read(path)).hexdigest()


def masked(path, mask):
    return re.sub(mask, "…", read(path).decode("utf-8", "replace"))


def run(root, build, g, commands):
    """Runs commands in root; the failed command's output, or None."""
    tools = {k: os.path.join(build, v) for k, v in TOOLS.items()}
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    for cmd in commands:
        argv = [c.format(**tools) for c in cmd]
        if argv[0].startswith("scripts/"):
            argv[0] = os.path.join(root, argv[0])
        out = open(os.path.join(root, g.stdout), "w") if g.stdout else subprocess.PIPE
        try:
            p = subprocess.run(argv, cwd=root, env=env, stdout=out, stderr=subprocess.STDOUT, text=True)
        except OSError as e:
            return "%s: %s" % (" ".join(argv), e)
        finally:
            if g.stdout:
                out.close()
        if p.returncode != 0:
            return "%s exited %d\n%s" % (" ".join(argv), p.returncode, (p.stdout or "")[-3000:])
    return None


def stamp(path):
    """A file's time and content: the content is compared only once the time differs."""
    return os.stat(path).st_mtime_ns, digest(path)


def changes(root, files, before):
    """Tracked files whose content differs from `before` (their stamps), and files added under root."""
    def differs(f):
        path = os.path.join(root, f)
        return not os.path.exists(path) or os.stat(path).st_mtime_ns != before[f][0] and digest(path) != before[f][1]
    changed = [f for f in files if differs(f)]
    known, added = set(files), []
    for folder, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if d not in (".git", "__pycache__")]
        for n in names:
            rel = os.path.relpath(os.path.join(folder, n), root)
            if rel not in known:
                added.append(rel)
    return changed, added


def missing_programs(g):
    return [p for p in g.needs if shutil.which(p) is None]


def check(build, names):
    files = tracked()
    failures = completeness(files)
    skipped = []
    scratch = tempfile.mkdtemp(prefix="lumora-generated-")
    try:
        for f in files:
            os.makedirs(os.path.dirname(os.path.join(scratch, f)) or scratch, exist_ok=True)
            shutil.copy2(os.path.join(ROOT, f), os.path.join(scratch, f))
        before = {f: stamp(os.path.join(scratch, f)) for f in files}
        for g in GENERATORS:
            if names and g.name not in names:
                continue
            if missing_programs(g):
                skipped.append(g.name)
                print("skip  %-33s needs %s" % (g.name, ", ".join(missing_programs(g))))
                continue
            start = time.monotonic()
            problems = []
            if g.exact:
                error = run(scratch, build, g, g.exact)
                changed, added = changes(scratch, files, before)
                if error:
                    problems.append(error)
                for f in changed:
                    if claims(g, f) and g.mask and masked(os.path.join(scratch, f), g.mask) == masked(os.path.join(ROOT, f), g.mask):
                        continue
                    problems.append("%s: the generator makes it otherwise%s" % (f, "" if claims(g, f) else " (and does not claim it)"))
                problems += ["%s: written by the generator, not committed" % f for f in added]
                for f in changed:
                    shutil.copy2(os.path.join(ROOT, f), os.path.join(scratch, f))
                for f in added:
                    os.remove(os.path.join(scratch, f))
            if g.check and not g.ctest:
                error = run(ROOT, build, dataclasses.replace(g, stdout=""), g.check)
                if error:
                    problems.append(error)
            how = "+".join(k for k, v in (("exact", g.exact), ("check", g.check and not g.ctest)) if v)
            if g.ctest:
                how += (" and " if how else "") + "ctest " + g.ctest
            print("%s  %-33s %-45s %5.1f s" % ("FAIL" if problems else "ok  ", g.name, how, time.monotonic() - start))
            for p in problems:
                print("      " + p.replace("\n", "\n      "))
            failures += ["%s: %s" % (g.name, p.splitlines()[0]) for p in problems]
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        print("\n%d problem(s); regenerate with: scripts/generated_files.py write BUILD" % len(failures))
        for f in failures:
            print("  " + f)
        return 1
    return SKIP if skipped else 0


def build_tools(build):
    targets = [os.path.basename(v) for v in TOOLS.values()]
    subprocess.run(["cmake", "--build", build, "--target"] + targets, check=True)


def write(build):
    files = tracked()
    problems = completeness(files)
    if problems:
        print("\n".join(problems))
        return 1
    build_tools(build)
    written = set()
    for g in GENERATORS:
        if g.by_hand:
            print("by hand  %-33s %s" % (g.name, g.by_hand))
            continue
        if missing_programs(g):
            print("skip     %-33s needs %s" % (g.name, ", ".join(missing_programs(g))))
            continue
        stale = any(a in written for a in g.after)
        before = {f: read(os.path.join(ROOT, f)) for f in files if claims(g, f)}
        if g.exact and not stale:
            error = run(ROOT, build, g, g.exact)
            if error:
                print(error)
                return 1
            # What differs only where machines differ stays as it was.
            for f, data in before.items():
                if g.mask and re.sub(g.mask, "…", data.decode("utf-8", "replace")) == masked(os.path.join(ROOT, f), g.mask):
                    with open(os.path.join(ROOT, f), "wb") as fh:
                        fh.write(data)
        if g.check and not stale:
            stale = run(ROOT, build, dataclasses.replace(g, stdout=""), g.check) is not None
        if stale and (g.write is not None or g.exact):
            error = run(ROOT, build, g, g.write if g.write is not None else g.exact)
            if error:
                print(error)
                return 1
        now = [f for f in before if not os.path.exists(os.path.join(ROOT, f)) or read(os.path.join(ROOT, f)) != before[f]]
        print("%s %-33s %s" % ("wrote   " if now else "current ", g.name, ", ".join(now)))
        if now:
            written.add(g.name)
            if g.sources:
                build_tools(build)
    print("now: scripts/generated_files.py check %s" % build)
    return 0


def listing():
    for g in GENERATORS:
        how = "exact" if g.exact else ""
        if g.check:
            how += ("+" if how else "") + ("ctest " + g.ctest if g.ctest else "check")
        if not how:
            how = "ctest " + g.ctest
        print("%-33s %-28s %s" % (g.name, how, ", ".join(g.writes)))
        if g.by_hand:
            print("%-33s %-28s by hand: %s" % ("", "", g.by_hand))
    return 0


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "list":
        return listing()
    if len(sys.argv) < 3 or sys.argv[1] not in ("check", "write") or sys.argv[1] == "write" and len(sys.argv) > 3:
        sys.exit(__doc__)
    build, names = os.path.abspath(sys.argv[2]), sys.argv[3:]
    unknown = set(names) - {g.name for g in GENERATORS}
    if unknown:
        sys.exit("no generator named %s" % ", ".join(sorted(unknown)))
    return check(build, names) if sys.argv[1] == "check" else write(build)


if __name__ == "__main__":
    sys.exit(main())
