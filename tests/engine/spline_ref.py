#!/usr/bin/python3
"""Natural cubic splines by scipy, the independent reference of the declipper's spline.

Reads cases from standard input, one a line: x0 x1 x2 x3 y0 y1 y2 y3 t0 t1 ... (four knots with
increasing x, then the positions to evaluate). Writes one line per case: the spline's values at
the positions (scipy.interpolate.CubicSpline with bc_type="natural").
"""
import sys

import numpy as np
from scipy.interpolate import CubicSpline


def main():
    for line in sys.stdin:
        v = [float(s) for s in line.split()]
        if len(v) < 8:
            continue
        spline = CubicSpline(np.array(v[0:4]), np.array(v[4:8]), bc_type="natural")
        print(" ".join(repr(float(y)) for y in spline(np.array(v[8:]))))


if __name__ == "__main__":
    main()
