#!/usr/bin/python3
"""Trains the voicedness network (11 → 64 → 32 → 1, ReLU hidden units, logistic output) and writes
its weights as a generated C++ table.

The standardisation constants, the output layer and the first values of the hidden layers' tables
are fixed: they are written as given and never change during training. Everything else is learned
with numpy (Adam on the cross-entropy of the voiced/unvoiced label).

Training data: the labelled voicing set (scripts/corpus/voicing.py: KlattGrid vowels and voiced
consonants, unvoiced fricatives and breath, noise, silence, espeak-ng speech labelled by Praat),
rendered at the engine's five rates. The features come from the analyzer's own hop loop
(`lumora-analyze --features`), because several of them carry state from hop to hop (the level
history, the detector's pitch history and best score) and that state depends on the voicing
decisions the analyzer made. Training therefore runs in rounds: round 0 extracts with the heuristic
score deciding voicing, every later round with the network trained in the round before (the table
is rewritten and the tool rebuilt in between).

    scripts/train_voicedness.py --build build [--data build/voicing-set] [--rounds 3]
    scripts/train_voicedness.py --init        # only the fixed values and a random start (bootstrap)
    scripts/train_voicedness.py --check       # the table is this script's writing of its values

Hops whose long frame is partly voiced are left out of training and evaluation.
"""
import argparse
import csv
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TABLE = os.path.join(ROOT, "vocoder", "src", "vocoder", "voicedness_weights.cpp")
sys.path.insert(0, os.path.join(HERE, "corpus"))

N_IN, N_H1, N_H2 = 11, 64, 32

# Fixed values of the model.
FEATURE_MEAN = np.array([-63.046383, 2646.235, 0.6497127, 5.944607, 0.022120234, 5.7996206, 0.5541126,
                         0.31922534, 0.53352475, 0.0029992042, 2134.5315], dtype=np.float32)
FEATURE_STD = np.array([22.459074, 1257.8722, 0.24663027, 6.144748, 0.0904388, 6.5388556, 0.2203878,
                        0.24616204, 0.27145943, 3.5972297, 1063.2544], dtype=np.float32)
B1_GIVEN = [-0.3193, -0.5768, -0.5381, -1.6071, -1.4420, -1.5143]
W1_ROW0_GIVEN = [-0.4649, 0.7198, 0.7302, -1.4299, 0.6945, 1.7961]
B2_GIVEN = [-0.5686, -1.7388, -2.6035, 0.9318, 0.3008, 0.1129]
W2_ROW0_GIVEN = [-0.2839, 0.5923, -0.5866, -0.5727, -0.6999, -0.8162]
W_OUT = np.array([0.9153047, -0.934115, -2.185468, -0.2855857, -1.9998866, -0.3947132, -0.5115883, 0.5869523,
                  -0.3056752, 0.9308133, 0, 0.5145233, 0.4222064, -1.2961317, 0, 0.4564208, 0.7453303,
                  -0.3254576, -0.9337175, 1.8204722, -0.6378271, -0.3175472, 0.4688548, -0.2585016,
                  -0.5420119, 0.9876977, 0.6010626, 0.5455871, 0, -0.8294747, 0.6637793, 0], dtype=np.float32)
B_OUT = np.float32(-0.0987923)

FEATURE_NAMES = ["level", "centroid", "correlation", "template", "subharmonic", "ac_peaks", "flatness",
                 "low_share", "mid_share", "level_change", "cpp"]


# ---- Model --------------------------------------------------------------------------------------

def fixed_masks():
    """Masks of the entries that training may change (1) and those that are fixed (0)."""
    m = {"b1": np.ones(N_H1), "w1": np.ones((N_IN, N_H1)), "b2": np.ones(N_H2), "w2": np.ones((N_H1, N_H2))}
    m["b1"][:len(B1_GIVEN)] = 0
    m["w1"][0, :len(W1_ROW0_GIVEN)] = 0
    m["b2"][:len(B2_GIVEN)] = 0
    m["w2"][0, :len(W2_ROW0_GIVEN)] = 0
    return m


def apply_fixed(p):
    p["b1"][:len(B1_GIVEN)] = B1_GIVEN
    p["w1"][0, :len(W1_ROW0_GIVEN)] = W1_ROW0_GIVEN
    p["b2"][:len(B2_GIVEN)] = B2_GIVEN
    p["w2"][0, :len(W2_ROW0_GIVEN)] = W2_ROW0_GIVEN
    return p


def initial_params(seed=7):
    rng = np.random.default_rng(seed)
    p = {"b1": np.zeros(N_H1), "w1": rng.standard_normal((N_IN, N_H1)) * np.sqrt(2.0 / N_IN),
         "b2": np.zeros(N_H2), "w2": rng.standard_normal((N_H1, N_H2)) * np.sqrt(2.0 / N_H1)}
    return apply_fixed(p)


def standardise(x):
    return ((x.astype(np.float32) - FEATURE_MEAN) / FEATURE_STD).astype(np.float64)


def forward(p, xs):
    a1 = xs @ p["w1"] + p["b1"]
    u = np.maximum(a1, 0.0)
    a2 = u @ p["w2"] + p["b2"]
    v = np.maximum(a2, 0.0)
    z = v @ W_OUT.astype(np.float64) + float(B_OUT)
    return a1, u, a2, v, z


def predict(p, x):
    z = forward(p, standardise(x))[4]
    return 1.0 / (1.0 + np.exp(-z))


def loss_and_grads(p, xs, y, w, l2):
    a1, u, a2, v, z = forward(p, xs)
    prob = 1.0 / (1.0 + np.exp(-z))
    eps = 1e-7
    loss = -np.sum(w * (y * np.log(prob + eps) + (1 - y) * np.log(1 - prob + eps))) / np.sum(w)
    dz = w * (prob - y) / np.sum(w)
    dv = np.outer(dz, W_OUT.astype(np.float64))
    da2 = dv * (a2 > 0)
    g = {"w2": u.T @ da2, "b2": da2.sum(0)}
    du = da2 @ p["w2"].T
    da1 = du * (a1 > 0)
    g["w1"] = xs.T @ da1
    g["b1"] = da1.sum(0)
    for k in ("w1", "w2"):
        loss += 0.5 * l2 * np.sum(p[k] ** 2)
        g[k] = g[k] + l2 * p[k]
    return loss, g


def train(p, x, y, w, xv, yv, epochs=60, batch=512, lr=2e-3, l2=1e-4, seed=1, log=print):
    """Adam with the fixed entries masked out; keeps the parameters of the best validation accuracy."""
    masks = fixed_masks()
    xs, xvs = standardise(x), standardise(xv)
    rng = np.random.default_rng(seed)
    m = {k: np.zeros_like(v) for k, v in p.items()}
    s = {k: np.zeros_like(v) for k, v in p.items()}
    t = 0
    best = ((np.inf, np.inf), {k: v.copy() for k, v in p.items()})
    wv = np.ones(len(yv))
    for epoch in range(epochs):
        order = rng.permutation(len(y))
        for i in range(0, len(order), batch):
            idx = order[i:i + batch]
            _, g = loss_and_grads(p, xs[idx], y[idx], w[idx], l2)
            t += 1
            for k in p:
                g[k] = g[k] * masks[k]
                m[k] = 0.9 * m[k] + 0.1 * g[k]
                s[k] = 0.999 * s[k] + 0.001 * g[k] ** 2
                p[k] -= lr * (m[k] / (1 - 0.9 ** t)) / (np.sqrt(s[k] / (1 - 0.999 ** t)) + 1e-8)
        vloss, _ = loss_and_grads(p, xvs, yv, wv, 0.0)
        vacc = np.mean((predict(p, xv) >= 0.7) == (yv > 0.5))
        if (-vacc, vloss) < best[0]:
            best = ((-vacc, vloss), {k: v.copy() for k, v in p.items()})
        if epoch % 10 == 0 or epoch == epochs - 1:
            log("  epoch %3d  validation loss %.4f  accuracy %.4f" % (epoch, vloss, vacc))
    return apply_fixed(best[1])


# ---- Table --------------------------------------------------------------------------------------

def _fmt(v):
    s = "%.9g" % float(np.float32(v))
    if "." not in s and "e" not in s:
        s += ".0"
    return s + "f"


def _rows(values, per_line=8, indent="    "):
    vals = [_fmt(v) for v in values]
    return "\n".join(indent + ", ".join(vals[i:i + per_line]) + "," for i in range(0, len(vals), per_line))


def table_text(p, note=""):
    out = ["// Generated by scripts/train_voicedness.py; do not edit. Re-run the script to regenerate.",
           "// The voicedness network: standardisation constants, hidden layers and output layer."]
    if note:
        out.append("// " + note)
    out += ['#include "vocoder/voicedness.h"', ""]

    def arr(name, values):
        out.append("const float %s[%d] = {" % (name, len(values)))
        out.append(_rows(values))
        out.append("};")
        out.append("")

    def mat(name, m):
        out.append("const float %s[%d][%d] = {" % (name, m.shape[0], m.shape[1]))
        for row in m:
            out.append("    {")
            out.append(_rows(row, indent="        "))
            out.append("    },")
        out.append("};")
        out.append("")

    arr("VOICEDNESS_FEATURE_MEAN", FEATURE_MEAN)
    arr("VOICEDNESS_FEATURE_STD", FEATURE_STD)
    arr("VOICEDNESS_MLP_B_L1", p["b1"])
    mat("VOICEDNESS_MLP_W_L1", p["w1"])
    arr("VOICEDNESS_MLP_B_L2", p["b2"])
    mat("VOICEDNESS_MLP_W_L2", p["w2"])
    arr("VOICEDNESS_MLP_W_OUT", W_OUT)
    out.append("const float VOICEDNESS_MLP_B_OUT = %s;" % _fmt(B_OUT))
    return "\n".join(out) + "\n"


def write_table(p, path=TABLE, note=""):
    with open(path, "w") as f:
        f.write(table_text(p, note))


def check_table(path=TABLE):
    """The committed table is what this script writes for the hidden layers it holds: the fixed
    values as given, the layout as written. (The learned values come from training; the analysis
    evaluation checks what they do.)"""
    with open(path) as f:
        text = f.read()
    third = text.splitlines()[2]
    note = third[3:] if third.startswith("// ") else ""
    fresh = table_text(apply_fixed(read_table(path)), note)
    if fresh != text:
        line = next(i for i, (a, b) in enumerate(zip(fresh.splitlines() + [""], text.splitlines() + [""])) if a != b)
        print("%s differs from what the script writes for its values, from line %d" % (path, line + 1))
        return 1
    print("%s is the script's table of its values" % path)
    return 0


def read_table(path=TABLE):
    """The hidden layers of the current table (to continue training from them)."""
    import re
    text = open(path).read()

    def grab(name, shape):
        body = text.split("const float %s" % name, 1)[1].split("=", 1)[1].split(";", 1)[0]
        v = np.array([float(s) for s in re.findall(r"-?\d+(?:\.\d*)?(?:e[-+]?\d+)?", body)])
        return v.reshape(shape)

    return {"b1": grab("VOICEDNESS_MLP_B_L1", (N_H1,)), "w1": grab("VOICEDNESS_MLP_W_L1", (N_IN, N_H1)),
            "b2": grab("VOICEDNESS_MLP_B_L2", (N_H2,)), "w2": grab("VOICEDNESS_MLP_W_L2", (N_H1, N_H2))}


# ---- Data ---------------------------------------------------------------------------------------

VOICED_WEIGHT = 7.0 / 3.0   # a voiced hop counts this much: even odds land on the analyzer's threshold 0.7
THRESHOLD = 0.7
RATES = (22050, 24000, 32000, 44100, 48000)


def read_index(data):
    with open(os.path.join(data, "index.csv")) as f:
        return [(r["name"], r["kind"], r["split"]) for r in csv.DictReader(f)]


def read_truth(path):
    rows = {}
    with open(path) as f:
        for r in csv.DictReader(f):
            rows[int(r["hop"])] = (float(r["f0_hz"]), float(r["voiced_fraction"]))
    return rows


def extract_one(tool, data, name, rate, heuristic):
    """Features and labels of one clip at one rate (hops whose long frame is wholly voiced or unvoiced)."""
    base = os.path.join(data, str(rate), name)
    cmd = [tool, "--features", base + ".wav"] + (["--heuristic"] if heuristic else [])
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=True).stdout
    truth = read_truth(base + ".csv")
    feats, labels = [], []
    lines = out.strip().split("\n")[1:]
    for line in lines:
        cells = line.split(",")
        hop = int(cells[0])
        if hop not in truth:
            continue
        frac = truth[hop][1]
        if 0.0 < frac < 1.0:
            continue
        feats.append([float(c) for c in cells[7:18]])
        labels.append(1.0 if frac >= 1.0 else 0.0)
    return np.array(feats, dtype=np.float32).reshape(-1, N_IN), np.array(labels)


def extract(tool, data, clips, heuristic, jobs, log=print):
    import concurrent.futures
    tasks = [(name, kind, split, rate) for name, kind, split in clips for rate in RATES]
    results = {}
    t0 = time.time()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futs = {pool.submit(extract_one, tool, data, n, r, heuristic): (n, k, s, r) for n, k, s, r in tasks}
        for fut in concurrent.futures.as_completed(futs):
            results[futs[fut]] = fut.result()
    log("  extracted %d clip renderings in %.0f s" % (len(tasks), time.time() - t0))
    sets = {}
    for split in ("train", "val", "test"):
        xs, ys, ks = [], [], []
        for (n, k, s, r), (x, y) in sorted(results.items()):
            if s == split and len(y):
                xs.append(x)
                ys.append(y)
                ks += [k] * len(y)
        sets[split] = (np.concatenate(xs), np.concatenate(ys), np.array(ks))
    return sets


def heuristic(x):
    corr = x[:, 2].astype(np.float32)
    return (np.float32(0.8447) + np.float32(0.0115) * x[:, 0] - np.float32(0.000096) * x[:, 1] + np.float32(0.5) * corr +
            np.float32(2.0) * np.maximum(np.float32(0.0), corr - np.float32(0.92)))


def report(p, sets, log=print):
    for split in ("val", "test"):
        x, y, kinds = sets[split]
        net = predict(p, x) >= THRESHOLD
        heu = heuristic(x) >= THRESHOLD
        truth = y > 0.5
        log("  %-5s %6d hops: network %.4f, heuristic %.4f (on these features)" % (
            split, len(y), np.mean(net == truth), np.mean(heu == truth)))
        if split == "test":
            for k in sorted(set(kinds)):
                m = kinds == k
                log("        %-17s %6d hops: network %.4f, heuristic %.4f" % (
                    k, m.sum(), np.mean(net[m] == truth[m]), np.mean(heu[m] == truth[m])))


def feature_summary(sets, log=print):
    x, y, _ = sets["train"]
    log("  feature means of the training hops (voiced / unvoiced; the template score also its deviation)"
        " against the fixed standardisation:")
    for k, name in enumerate(FEATURE_NAMES):
        log("    %-13s voiced %10.4g  unvoiced %10.4g  all %10.4g (deviation %9.4g)   fixed mean %10.4g  "
            "deviation %10.4g" % (name, np.mean(x[y > 0.5, k]), np.mean(x[y < 0.5, k]), np.mean(x[:, k]),
                                  np.std(x[:, k]), FEATURE_MEAN[k], FEATURE_STD[k]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--init", action="store_true", help="write the fixed values and a random start, then stop")
    ap.add_argument("--check", action="store_true",
                    help="fail when the table is not what the script writes for the values it holds")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="CMake build folder of lumora-analyze")
    ap.add_argument("--data", default="", help="voicing set folder (default BUILD/voicing-set)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--epochs", type=int, default=40)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--from-table", action="store_true",
                    help="start from the current table and extract round 0 with it instead of the heuristic")
    args = ap.parse_args()
    if args.check:
        return check_table()
    if args.init:
        write_table(initial_params(), note="Untrained start: fixed values and a random initialisation.")
        return 0
    data = args.data or os.path.join(args.build, "voicing-set")
    tool = os.path.join(args.build, "tools", "lumora-analyze", "lumora-analyze")
    subprocess.run([sys.executable, os.path.join(HERE, "corpus", "voicing.py"), "--out", data, "--if-stale"],
                   check=True)
    clips = read_index(data)
    p = read_table() if args.from_table else initial_params()
    for r in range(args.rounds):
        use_heuristic = r == 0 and not args.from_table
        print("round %d: features through the analyzer, voicing decided by the %s" % (
            r, "heuristic" if use_heuristic else "network of the previous round"))
        subprocess.run(["cmake", "--build", args.build, "--target", "lumora-analyze"], check=True,
                       stdout=subprocess.DEVNULL)
        sets = extract(tool, data, clips, use_heuristic, args.jobs)
        if r == 0 or r == args.rounds - 1:
            feature_summary(sets)
        x, y, _ = sets["train"]
        w = np.where(y > 0.5, VOICED_WEIGHT, 1.0)
        xv, yv, _ = sets["val"]
        print("  training on %d hops (%.1f %% voiced), validating on %d" % (len(y), 100 * np.mean(y), len(yv)))
        p = train(p, x, y, w, xv, yv, epochs=args.epochs if r == 0 else max(10, args.epochs // 2), seed=r + 1)
        report(p, sets)
        write_table(p, note="Trained on the voicing set of scripts/corpus/voicing.py (%d rounds)." % args.rounds)
    subprocess.run(["cmake", "--build", args.build, "--target", "lumora-analyze"], check=True,
                   stdout=subprocess.DEVNULL)
    print("weights written to %s; held-out figures: lumora-analyze --eval --corpus %s" % (TABLE, data))
    return 0


if __name__ == "__main__":
    sys.exit(main())
