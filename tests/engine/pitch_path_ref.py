#!/usr/bin/python3
"""Independent references for the pitch-path decoder.

  pitch_path_ref.py brute [CASES] [SEED]
      Random tiny decoder problems (at most 4 voiced states, at most 6 frames), each solved by
      trying every state sequence: voiced states at min_f0 · 2^((i − 1)·c/1200) with bands of half
      a state either way, an unvoiced state without pitch memory, and one unvoiced state per voiced
      state it was left from. Every path is costed from the model's rules (emission costs with the
      weak-candidate and subharmonic penalties, squared-semitone moves with the octave cap, voicing
      switches, the capped cost of resuming higher). Prints the problem and every output that a
      cheapest path gives (several when paths tie).

  pitch_path_ref.py klatt OUT_DIR
      A KlattGrid vowel take with a gliding, vibrato pitch (44.1 kHz) and Praat's pitch track of
      it: OUT_DIR/take.wav (and the same samples as raw float32, take.f32) and OUT_DIR/praat.csv
      (time s, f0 Hz or 0).
"""
import math
import os
import sys

import numpy as np

FIELDS = ["min_f0_hz", "max_f0_hz", "cents_per_state", "no_candidate_cost", "unvoiced_cost", "jump_cost",
          "voicing_switch_cost", "voicing_weight", "voicing_prior", "reentry_cost_cap", "reentry_relief_start",
          "reentry_relief_end", "reentry_relief_max_semitones", "harmonic_penalty_weight",
          "harmonic_penalty_min_score", "weak_candidate_weight", "octave_jump_cost_cap", "onset_window_frames",
          "onset_jump_cents"]


def f32(x):
    return float(np.float32(x))


def round_half_up(x):
    return int(math.floor(x + 0.5))


class Model:
    def __init__(self, cfg):
        self.c = cfg
        self.m = int(math.trunc(1200.0 * math.log2(cfg["max_f0_hz"] / cfg["min_f0_hz"]) / cfg["cents_per_state"])) + 1
        self.per_octave = round_half_up(1200.0 / cfg["cents_per_state"])
        self.twelfth = round_half_up(1902.0 / cfg["cents_per_state"])
        self.semis = cfg["cents_per_state"] / 100.0

    def centre(self, i):
        c = self.c
        return c["min_f0_hz"] * 2.0 ** ((i - 1) * c["cents_per_state"] / 1200.0)

    def in_band(self, i, f):
        half = self.c["cents_per_state"] / 2400.0
        return self.centre(i) * 2.0 ** (-half) <= f <= self.centre(i) * 2.0 ** half

    def voicing(self, p):
        c = self.c
        if not (0.0 < p < 1.0):
            return 0.0, 0.0
        p = min(max(p, 1e-6), 0.999999)
        q = c["voicing_prior"]
        if q != 0.5 and 0.0 < q < 1.0:
            p = (1.0 - q) * p / ((1.0 - p) * q + (1.0 - q) * p)
        return -math.log(p) * c["voicing_weight"], -math.log(1.0 - p) * c["voicing_weight"]

    def emission(self, rec):
        c, m = self.c, self.m
        voicedness, cands = rec
        score = [0.0] * (m + 1)
        for f, s in cands:
            for i in range(1, m + 1):
                if self.in_band(i, f) and s > score[i]:
                    score[i] = s
        vl, ul = self.voicing(voicedness)
        cost = [0.0] * (m + 1)
        h = max(score[1:])
        for i in range(1, m + 1):
            v = -math.log(score[i]) if score[i] > 0 else c["no_candidate_cost"]
            v += vl
            if c["weak_candidate_weight"] > 0 and 0 < score[i] < h:
                v += math.log(h / score[i]) * c["weak_candidate_weight"]
            cost[i] = v
        if c["harmonic_penalty_weight"] > 0:
            for d in (self.per_octave, self.twelfth):
                for i in range(1, m + 1):
                    first = i + d - 1
                    if score[i] <= 0 or first > m or first < 1:
                        continue
                    hh = max(score[first:min(i + d + 1, m) + 1])
                    if hh >= 2 * score[i] and hh >= c["harmonic_penalty_min_score"]:
                        cost[i] += math.log(hh / score[i]) * c["harmonic_penalty_weight"]
        return cost, c["unvoiced_cost"] + ul

    def move(self, i, j):
        c = self.c
        d = abs(i - j)
        v = c["jump_cost"] * (d * self.semis) ** 2
        if d in (self.per_octave - 1, self.per_octave, self.per_octave + 1):
            v = min(v, c["octave_jump_cost_cap"])
        return v

    def resume(self, i, k, duration):
        c = self.c
        if k >= i:
            return 0.0
        v = min(c["reentry_cost_cap"], c["jump_cost"] * ((i - k) * self.semis) ** 2)
        start, end = c["reentry_relief_start"], c["reentry_relief_end"]
        if (i - k) * self.semis <= c["reentry_relief_max_semitones"] and start < end:
            v *= min(max(1.0 - (duration - start) / (end - start), 0.0), 1.0)
        return v

    def output(self, recs, path):
        c = self.c
        out = []
        for rec, st in zip(recs, path):
            if st <= 0:
                out.append((-1.0, 0.0))
                continue
            best = None
            for f, s in rec[1]:
                if self.in_band(st, f) and (best is None or s > best[1]):
                    best = (f, s)
            out.append(best if best else (f32(self.centre(st)), 0.0))
        w = c["onset_window_frames"]
        if c["onset_jump_cents"] > 0 and w >= 2:
            t = 0
            while t < len(out):
                if out[t][0] <= 0:
                    t += 1
                    continue
                a = g = t
                while g < len(out) and out[g][0] > 0:
                    g += 1
                h = min(a + w, g)
                glitch = -1
                for k in range(a + 1, h):
                    if abs(math.log2(out[k][0] / out[k - 1][0])) * 1200.0 > c["onset_jump_cents"]:
                        glitch = k
                for k in range(a, glitch):
                    out[k] = (-1.0, 0.0)
                t = g
        return out

    def solve(self, recs):
        """Every path: states i > 0 voiced, 0 unvoiced without memory, −k unvoiced since leaving k."""
        m = self.m
        c = self.c
        em = [self.emission(r) for r in recs]
        results = []

        def walk(t, state, cost, duration, path):
            if t == len(recs):
                results.append((cost, path))
                return
            ev, eu = em[t]
            for nxt in list(range(1, m + 1)) + [0 if state == 0 else (-state if state > 0 else state)]:
                if nxt > 0:
                    if state > 0:
                        step = self.move(nxt, state)
                    elif state == 0:
                        step = c["voicing_switch_cost"]
                    else:
                        step = c["voicing_switch_cost"] + self.resume(nxt, -state, duration)
                    walk(t + 1, nxt, cost + step + ev[nxt], 0, path + [nxt])
                else:
                    step = c["voicing_switch_cost"] if state > 0 else 0.0
                    walk(t + 1, nxt, cost + step + eu, duration + 1 if state <= 0 else 1, path + [nxt])

        ev0, eu0 = em[0]
        for i in range(1, m + 1):
            walk(1, i, ev0[i], 0, [i])
        walk(1, 0, eu0, 1, [0])
        return results


def random_case(rng):
    while True:
        cps = f32(rng.uniform(250.0, 650.0))
        lo = f32(rng.uniform(80.0, 160.0))
        states = int(rng.integers(1, 5))
        hi = f32(lo * 2.0 ** (((states - 1) + rng.uniform(0.1, 0.9)) * cps / 1200.0))
        cfg = {"min_f0_hz": lo, "max_f0_hz": hi, "cents_per_state": cps}
        if Model(cfg).m == states:
            break
    prior = 0.5 if rng.random() < 0.2 else rng.uniform(0.2, 0.9)
    start = rng.uniform(0.0, 3.0)
    cfg.update({
        "no_candidate_cost": rng.uniform(1.0, 12.0), "unvoiced_cost": rng.uniform(0.0, 4.0),
        "jump_cost": rng.uniform(0.05, 2.0), "voicing_switch_cost": rng.uniform(0.0, 10.0),
        "voicing_weight": rng.uniform(0.0, 4.0), "voicing_prior": prior,
        # The relief counts the unvoiced frames of the best path into an unvoiced state; a path
        # that entered earlier, dearer then but relieved more later, is gone by the time it would
        # win. So the decoder is exact only with the relief off (its own test covers the relief).
        "reentry_cost_cap": rng.uniform(0.0, 30.0), "reentry_relief_start": start,
        "reentry_relief_end": start - rng.uniform(0.0, 2.0),
        "reentry_relief_max_semitones": rng.uniform(0.0, 12.0),
        "harmonic_penalty_weight": rng.uniform(0.0, 3.0) if rng.random() < 0.8 else 0.0,
        "harmonic_penalty_min_score": rng.uniform(0.0, 3.0),
        "weak_candidate_weight": rng.uniform(0.0, 3.0) if rng.random() < 0.8 else 0.0,
        "octave_jump_cost_cap": rng.uniform(0.5, 20.0),
        "onset_jump_cents": rng.uniform(0.0, 800.0) if rng.random() < 0.7 else 0.0,
    })
    cfg = {k: f32(v) for k, v in cfg.items()}
    cfg["onset_window_frames"] = int(rng.integers(0, 5))
    model = Model(cfg)
    recs = []
    for _ in range(int(rng.integers(1, 7))):
        r = rng.random()
        voicedness = 0.0 if r < 0.1 else (1.0 if r < 0.15 else rng.uniform(0.0, 1.0))
        cands = []
        for _ in range(int(rng.integers(0, 5))):
            if rng.random() < 0.6:
                f = model.centre(int(rng.integers(1, model.m + 1))) * 2.0 ** (rng.uniform(-0.45, 0.45) * cps / 1200.0)
            else:
                f = lo * 2.0 ** (rng.uniform(-1.0, model.m + 1.0) * cps / 1200.0)
            s = math.exp(rng.uniform(-3.0, 3.0)) if rng.random() < 0.9 else rng.uniform(-1.0, 0.0)
            cands.append((f32(f), f32(s)))
        recs.append((f32(voicedness), cands))
    return cfg, model, recs


def brute(cases, seed):
    rng = np.random.default_rng(seed)
    for n in range(cases):
        cfg, model, recs = random_case(rng)
        results = model.solve(recs)
        best = min(r[0] for r in results)
        tol = 2e-3 + 1e-5 * abs(best)
        outputs = []
        for cost, path in results:
            if cost <= best + tol:
                o = model.output(recs, path)
                if o not in outputs:
                    outputs.append(o)
        print("case %d %d %d" % (n, model.m, len(recs)))
        print("config " + " ".join(repr(cfg[k]) if k != "onset_window_frames" else str(cfg[k]) for k in FIELDS))
        for voicedness, cands in recs:
            print("rec %r %d %s" % (voicedness, len(cands), " ".join("%r %r" % c for c in cands)))
        print("best %.9g" % best)
        for o in outputs:
            print("accept " + " ".join("%r %r" % (f32(f), f32(s)) for f, s in o))
    print("end")


# ---- KlattGrid take ----------------------------------------------------------------------------

PITCH_SCRIPT = """form Pitch
    sentence wav
endform
snd = Read from file: wav$
p = To Pitch: 0.005, 60, 800
n = Get number of frames
for i to n
    t = Get time from frame number: i
    f = Get value in frame: i, "Hertz"
    appendInfoLine: fixed$(t, 4), " ", fixed$(f, 4)
endfor
"""


def klatt(out_dir):
    import subprocess
    import soundfile as sf
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "corpus"))
    import corpus
    # Three notes with glides (G3, C4, E4), vibrato, a breath in between.
    clip = corpus.sung_phrase([55, 60, 64, 62], name="take", note_s=0.4, gap_s=0.15)
    x = clip.render(44100)
    os.makedirs(out_dir, exist_ok=True)
    wav = os.path.join(out_dir, "take.wav")
    sf.write(wav, x.astype(np.float32), 44100, subtype="FLOAT")
    x.astype("<f4").tofile(os.path.join(out_dir, "take.f32"))
    script = os.path.join(out_dir, "pitch.praat")
    with open(script, "w") as f:
        f.write(PITCH_SCRIPT)
    text = subprocess.run(["praat", "--run", script, wav], check=True, stdout=subprocess.PIPE, text=True).stdout
    with open(os.path.join(out_dir, "praat.csv"), "w") as f:
        for line in text.splitlines():
            t, f0 = line.split()
            f.write("%s,%s\n" % (t, "0" if f0.startswith("--") else f0))


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "brute":
        brute(int(sys.argv[2]) if len(sys.argv) > 2 else 200, int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    elif len(sys.argv) == 3 and sys.argv[1] == "klatt":
        klatt(sys.argv[2])
    else:
        sys.exit(__doc__)
