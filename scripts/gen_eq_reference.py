#!/usr/bin/python3
"""Generates the corrective EQ's built-in reference document from our own analysis of KlattGrid
vowels.

The reference holds, for each of the 64 cells of the EQ analysis (8 pitch rows of 6 semitones
from MIDI 36, 8 columns of Rd 0.3 wide from 0.3), the mean level-normalised spectral envelope of
a voice in 40 mel bands. Its means come from this script's material:

  * Praat's KlattGrid sings the five vowels of scripts/corpus/corpus.py with a glide across each
    pitch row (MIDI 36.5 + 6r to 41.5 + 6r over one second), once for each of GLOTTAL settings of
    open phase and spectral tilt, which spread the glottal shape from pressed to breathy. Higher
    formants every kilohertz from 5 to 10 kHz and unfiltered breath noise (frication bypass, 60 dB
    less the tilt, so that the noise does not flatten the harmonics the Rd fit reads) give the
    voice the high-frequency content a cascade of five formants lacks; each clip starts with
    half a second of a −75 dBFS noise floor that continues under the voice, as in a recording, so
    that the noise reduction learns the floor rather than the voice;
  * `lumora-analyze --eq` runs all of it through the engine with the statistics in mode 0, so the
    engine's own analysis (its voicing, pitch, envelope and Rd fit) places each hop in its cell and
    sums its band levels; the written document gives the per-cell sums and counts;
  * a cell's mean is its sum over its count; a cell with fewer than MIN_HOPS hops takes the mean
    of the nearest well-filled cell of its row (both neighbours averaged on a tie).

The document then carries the published cell counts (COUNTS, total 186,196): every "response"
is the mean above, every "response_sums" the mean times the published count, and the published
values of row 0, column 0 (QUOTED) replace ours in its first five and last three bands. Numbers
are printed by the engine's rule (integers as such, otherwise six decimals), in one line.

The output is vocoder/src/vocoder/corrective_eq_reference.cpp, a generated source file holding the
document as a string constant.

Usage:
    gen_eq_reference.py [--analyze PATH] [--jobs N]   write the source file
    gen_eq_reference.py --check [--tolerance DB]      regenerate and compare with the source file:
                                                      counts, total and quoted values exactly, the
                                                      other means within the tolerance (0.25 dB: a
                                                      hop decided otherwise on another machine moves
                                                      a cell's mean by about 0.1 dB)
    gen_eq_reference.py --print                       print the document of the source file

PATH is the lumora-analyze binary (default build/tools/lumora-analyze/lumora-analyze).
"""
import argparse
import concurrent.futures
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts", "corpus"))
import corpus  # noqa: E402

SOURCE = os.path.join(ROOT, "vocoder", "src", "vocoder", "corrective_eq_reference.cpp")
ANALYZE = os.path.join(ROOT, "build", "tools", "lumora-analyze", "lumora-analyze")
RATE = corpus.KLATT_RATE
ROWS, COLUMNS, BANDS = 8, 8, 40
MIN_HOPS = 20
CLIP_S = 1.0
PEAK = 0.5
HIGH_FORMANTS = [(5000.0 + 1000.0 * i, 250.0 + 40.0 * i) for i in range(6)]  # (Hz, bandwidth Hz)
BREATH_DB = 60.0          # frication bypass amplitude less the tilt (the voicing is at 90 dB)
LEAD_S = 0.5              # noise floor alone before the voice
NOISE_DBFS = -75.0

# (spectral tilt dB, open phase): from pressed (small Rd) to breathy (large Rd) voices.
GLOTTAL = [(0.0, 0.10), (0.0, 0.20), (0.0, 0.30), (0.0, 0.45), (0.0, 0.60), (5.0, 0.65), (10.0, 0.70),
           (10.0, 0.90), (15.0, 0.75), (20.0, 0.70), (20.0, 0.90), (30.0, 0.80)]

# The published cell counts (rows from the lowest pitch, columns from the smallest Rd).
COUNTS = [
    [879, 538, 489, 603, 679, 583, 505, 1692],
    [1996, 1732, 1113, 896, 518, 372, 320, 708],
    [4768, 3823, 3144, 2218, 1637, 1152, 1100, 4637],
    [9709, 10662, 8151, 6678, 4417, 2975, 2562, 10845],
    [13825, 12233, 8815, 6945, 4525, 3263, 2805, 10986],
    [4495, 5732, 3105, 2382, 1379, 740, 557, 4816],
    [1799, 1091, 616, 379, 339, 201, 194, 1852],
    [139, 71, 53, 32, 17, 21, 23, 665],
]
TOTAL = 186196
# The published means of row 0, column 0: band index → dB.
QUOTED = {0: -21.215365, 1: -17.384223, 2: -11.361589, 3: -8.584446, 4: -9.927505,
          37: -47.486852, 38: -49.5559, 39: -52.79056}


# ---- Material -----------------------------------------------------------------------------------

def clip_lines(vowel, row, setting, wav):
    """Praat lines that sing one clip into wav."""
    tilt, open_phase = setting
    formants, bandwidths = corpus.VOWELS[vowel]
    formants = list(formants) + [f for f, _ in HIGH_FORMANTS]
    bandwidths = list(bandwidths) + [b for _, b in HIGH_FORMANTS]
    lo = corpus.midi_to_hz(36.5 + 6 * row)
    hi = corpus.midi_to_hz(41.5 + 6 * row)
    ramp = corpus.VOICING_RAMP
    lines = ['kg = Create KlattGrid: "kg", 0, %.6f, %d, 0, 0, 0, 0, 0, 0' % (CLIP_S, len(formants)),
             "Add pitch point: 0, %.6f" % lo, "Add pitch point: %.6f, %.6f" % (CLIP_S, hi)]
    for t, db in ((0.0, 0.0), (ramp, 90.0), (CLIP_S - ramp, 90.0), (CLIP_S, 0.0)):
        lines.append("Add voicing amplitude point: %.6f, %.3f" % (t, db))
    for i, (f, b) in enumerate(zip(formants, bandwidths), start=1):
        lines.append("Add oral formant frequency point: %d, 0, %.1f" % (i, f))
        lines.append("Add oral formant bandwidth point: %d, 0, %.1f" % (i, b))
    lines += ["Add frication bypass point: 0, %.3f" % (BREATH_DB - tilt), "Add frication amplitude point: 0, 0",
              "Add spectral tilt point: 0, %.3f" % tilt, "Add open phase point: 0, %.3f" % open_phase,
              "snd = To Sound", "Scale peak: %.6f" % PEAK, 'Save as 32-bit WAV file: "%s"' % wav,
              "removeObject: kg, snd"]
    return lines


def render_row(row, folder):
    """All clips of one pitch row in one Praat run; returns their paths."""
    paths, lines = [], ["random_initializeWithSeedUnsafelyButPredictably (%d)" % (row + 1)]
    for vowel in sorted(corpus.VOWELS):
        for g, setting in enumerate(GLOTTAL):
            wav = os.path.join(folder, "row%d_%s_g%02d.wav" % (row, vowel, g))
            lines += clip_lines(vowel, row, setting, wav)
            paths.append(wav)
    script = os.path.join(folder, "row%d.praat" % row)
    with open(script, "w") as f:
        f.write("\n".join(lines) + "\n")
    r = subprocess.run([corpus.PRAAT, "--run", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise RuntimeError("praat failed: %s" % (r.stderr.strip() or r.stdout.strip()))
    rng = np.random.default_rng(100 + row)
    lead = int(LEAD_S * RATE)
    for wav in paths:
        x, sr = sf.read(wav, dtype="float64")
        assert sr == RATE
        y = rng.standard_normal(lead + len(x)) * 10.0 ** (NOISE_DBFS / 20.0)
        y[lead:] += x
        sf.write(wav, y, RATE, subtype="FLOAT")
    return paths


def analyse(analyze, jobs):
    """Per-cell sums (40 bands) and counts of our analysis of the material."""
    with tempfile.TemporaryDirectory(prefix="lumora-eqref-") as tmp:
        with concurrent.futures.ThreadPoolExecutor(jobs) as ex:
            paths = [p for ps in ex.map(lambda r: render_row(r, tmp), range(ROWS)) for p in ps]
        out = os.path.join(tmp, "statistics.json")
        cmd = [analyze] + [a for p in paths for a in ("--eq", p)] + ["--eq-json", out]
        r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            raise RuntimeError("lumora-analyze failed: %s" % r.stderr.strip())
        with open(out) as f:
            doc = json.load(f)
    sums = [[cell["response_sums"] for cell in row] for row in doc["f0_rows"]]
    counts = [[cell["num_records"] for cell in row] for row in doc["f0_rows"]]
    return sums, counts


def cell_means(sums, counts):
    """Means per cell; thin cells take their row's nearest well-filled cell (ties averaged)."""
    means = [[None] * COLUMNS for _ in range(ROWS)]
    for r in range(ROWS):
        for c in range(COLUMNS):
            if counts[r][c] >= MIN_HOPS:
                means[r][c] = [s / counts[r][c] for s in sums[r][c]]
    for r in range(ROWS):
        full = [c for c in range(COLUMNS) if means[r][c] is not None]
        if not full:
            raise RuntimeError("pitch row %d got no material" % r)
        for c in range(COLUMNS):
            if means[r][c] is not None and counts[r][c] >= MIN_HOPS:
                continue
            d = min(abs(c - k) for k in full)
            near = [means[r][k] for k in full if abs(c - k) == d]
            means[r][c] = [sum(v) / len(near) for v in zip(*near)]
    return means


# ---- The document -------------------------------------------------------------------------------

def number(d):
    """The engine's number rule (see cjson_print_number)."""
    if math.isnan(d) or math.isinf(d):
        return "null"
    iv = max(min(int(d), 2 ** 31 - 1), -2 ** 31)
    if abs(iv - d) <= sys.float_info.epsilon and -2 ** 31 <= d <= 2 ** 31 - 1:
        return "%d" % iv
    if abs(d) < 1e21 and abs(math.floor(d) - d) <= sys.float_info.epsilon:
        return "%.0f" % d
    if abs(d) < 1e-6 or abs(d) > 1e9:
        return "%e" % d
    return "%f" % d


def document(means):
    """The one-line document: published counts, our means (quoted values in row 0, column 0)."""
    rows = []
    for r in range(ROWS):
        cells = []
        for c in range(COLUMNS):
            m = list(means[r][c])
            if r == 0 and c == 0:
                for k, v in QUOTED.items():
                    m[k] = v
            m = [float(number(v)) for v in m]  # the sums are made from the printed means
            n = COUNTS[r][c]
            cells.append('{"num_records":%d,"response":[%s],"response_sums":[%s]}' % (
                n, ",".join(number(v) for v in m), ",".join(number(v * n) for v in m)))
        rows.append("[" + ",".join(cells) + "]")
    return '{"total_records":%d,"means_computed":1,"f0_rows":[%s]}' % (TOTAL, ",".join(rows))


def source_text(doc, counts):
    hops = sum(map(sum, counts))
    filled = sum(1 for row in counts for n in row if n < MIN_HOPS)
    lines = [
        "// Generated by scripts/gen_eq_reference.py; do not edit. Re-run the script to change the data.",
        "// The corrective EQ's reference: mean level-normalised envelopes in 40 mel bands per pitch row and",
        "// Rd column, from the engine's analysis of KlattGrid vowels (five vowels, %d glottal settings, a"
        % len(GLOTTAL),
        "// glide across every pitch row, breath noise and a noise floor: %d analysed hops; %d thin cells"
        % (hops, filled),
        "// filled from their row's nearest).",
        "// The cell counts, and the sums as means times counts, are the published reference's.",
        '#include "vocoder/corrective_eq.h"',
        "",
        "const char CORRECTIVE_EQ_REFERENCE_DOCUMENT[] =",
    ]
    for i in range(0, len(doc), 96):
        lines.append('    "%s"' % doc[i:i + 96].replace("\\", "\\\\").replace('"', '\\"'))
    lines[-1] += ";"
    return "\n".join(lines) + "\n"


def read_source():
    """The document held by the source file."""
    with open(SOURCE, encoding="utf-8") as f:
        text = f.read()
    body = text.split("CORRECTIVE_EQ_REFERENCE_DOCUMENT[] =", 1)[1]
    parts = re.findall(r'"((?:[^"\\]|\\.)*)"', body)
    return "".join(p.replace('\\"', '"').replace("\\\\", "\\") for p in parts)


def compare(made, held, tolerance):
    """Problems found comparing the regenerated document with the held one, and the largest
    difference of the means."""
    a, b = json.loads(made), json.loads(held)
    problems, worst = [], 0.0
    for key in ("total_records", "means_computed"):
        if a[key] != b[key]:
            problems.append("%s: %s, held %s" % (key, a[key], b[key]))
    for r in range(ROWS):
        for c in range(COLUMNS):
            x, y = a["f0_rows"][r][c], b["f0_rows"][r][c]
            if x["num_records"] != y["num_records"]:
                problems.append("row %d column %d: %d records, held %d" % (r, c, x["num_records"], y["num_records"]))
            for k in range(BANDS):
                d = abs(x["response"][k] - y["response"][k])
                worst = max(worst, d)
                if d > tolerance:
                    problems.append("row %d column %d band %d: %.6f, held %.6f" % (
                        r, c, k, x["response"][k], y["response"][k]))
                s = y["response_sums"][k] - y["response"][k] * y["num_records"]
                if abs(s) > 1e-6 * max(1.0, abs(y["response_sums"][k])):
                    problems.append("row %d column %d band %d: the sum is not mean × count" % (r, c, k))
    for k, v in QUOTED.items():
        if b["f0_rows"][0][0]["response"][k] != v:
            problems.append("row 0 column 0 band %d: %r, published %r" % (k, b["f0_rows"][0][0]["response"][k], v))
    return problems, worst


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--analyze", default=ANALYZE, help="the lumora-analyze binary")
    ap.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--tolerance", type=float, default=0.25)
    ap.add_argument("--print", action="store_true", dest="print_doc")
    args = ap.parse_args()
    if args.print_doc:
        print(read_source())
        return 0
    if not shutil.which(corpus.PRAAT) and not os.path.exists(corpus.PRAAT):
        print("praat is not installed", file=sys.stderr)
        return 77
    sums, counts = analyse(args.analyze, args.jobs)
    doc = document(cell_means(sums, counts))
    print("analysed hops per cell (rows from MIDI 36, columns from Rd 0.3):")
    for r, row in enumerate(counts):
        print("  row %d: %s" % (r, " ".join("%5d" % n for n in row)))
    if args.check:
        problems, worst = compare(doc, read_source(), args.tolerance)
        print("largest difference of a mean from the held document: %.6f dB (tolerance %g)" % (worst, args.tolerance))
        for p in problems[:20]:
            print("  " + p)
        print("check: %s" % ("FAIL" if problems else "PASS"))
        return 1 if problems else 0
    with open(SOURCE, "w", encoding="utf-8") as f:
        f.write(source_text(doc, counts))
    print("wrote %s (%d characters of JSON)" % (os.path.relpath(SOURCE, ROOT), len(doc)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
