#!/usr/bin/python3
"""Pitch track of a rendered signal by an independent tracker (aubio's YIN).

Reads mono float32 samples on standard input, writes them to a WAV file with soundfile, runs
`aubiopitch` on it and prints its track: one line per hop, <seconds> <Hz>.
Usage: vibrato_pitch_ref.py <sample rate>
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

rate = int(sys.argv[1])
x = np.frombuffer(sys.stdin.buffer.read(), dtype="<f4")
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "render.wav")
    sf.write(path, x, rate, subtype="FLOAT")
    # 1024-sample windows (21 ms) follow a 5 Hz vibrato closely; 128-sample hops.
    out = subprocess.run(["aubiopitch", "-i", path, "-p", "yin", "-B", "1024", "-H", "128", "-u", "Hz"],
                         check=True, capture_output=True, text=True).stdout
sys.stdout.write(out)
