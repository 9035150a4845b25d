#!/usr/bin/python3
"""The tilt-compensated compass in floating point: the same frames and steps
as the unit's integer compass (roll from the accelerometer's Y and Z, pitch
from its X against the roll-corrected Z, the field turned back by both, the
heading from the corrected field), with math.atan2.

Usage: compass_reference.py FILE, FILE holding one sextuple a line
("ax ay az mx my mz"); prints "phi theta psi" a line, in hundredths of a
degree. With --numpy FILE and a count N on the first line of FILE followed
by N sextuples, the same with numpy over the whole array and prints the
samples per second of the computation alone.
"""
import math
import sys
import time


def step(ax, ay, az, mx, my, mz):
    gx, gy, gz = -ax, ay, az
    bx, by, bz = my, mx, mz
    phi = math.atan2(gy, gz)
    n = math.hypot(gy, gz) or 1.0
    s_phi, c_phi = (gy / n, gz / n) if gy or gz else (math.sqrt(0.5), math.sqrt(0.5))
    bz_r = by * s_phi + bz * c_phi
    gz_r = gy * s_phi + gz * c_phi
    theta = math.atan2(-gx, gz_r)
    if theta > math.pi / 2:
        theta = math.pi - theta
    if theta < -math.pi / 2:
        theta = -math.pi - theta
    m = math.hypot(gx, gz_r) or 1.0
    s_theta, c_theta = -gx / m, abs(gz_r / m)
    bx_p = bx * c_theta + bz_r * s_theta
    psi = math.atan2(-(by * c_phi - bz * s_phi), bx_p)
    k = 18000.0 / math.pi
    return phi * k, theta * k, psi * k


def numpy_run(path):
    import numpy as np
    data = np.loadtxt(path, skiprows=1, dtype=np.float64).reshape(-1, 6)
    start = time.perf_counter()
    ax, ay, az, mx, my, mz = data.T
    gx, gy, gz = -ax, ay, az
    bx, by, bz = my, mx, mz
    phi = np.arctan2(gy, gz)
    n = np.hypot(gy, gz)
    n[n == 0] = 1.0
    s_phi, c_phi = gy / n, gz / n
    bz_r = by * s_phi + bz * c_phi
    gz_r = gy * s_phi + gz * c_phi
    theta = np.arctan2(-gx, gz_r)
    theta = np.where(theta > np.pi / 2, np.pi - theta, theta)
    theta = np.where(theta < -np.pi / 2, -np.pi - theta, theta)
    m = np.hypot(gx, gz_r)
    m[m == 0] = 1.0
    s_theta, c_theta = -gx / m, np.abs(gz_r / m)
    bx_p = bx * c_theta + bz_r * s_theta
    psi = np.arctan2(-(by * c_phi - bz * s_phi), bx_p)
    elapsed = time.perf_counter() - start
    print("%.0f" % (len(psi) / elapsed))


def main():
    if sys.argv[1] == "--numpy":
        numpy_run(sys.argv[2])
        return
    out = []
    with open(sys.argv[1]) as f:
        for line in f:
            if line.strip():
                out.append("%.4f %.4f %.4f" % step(*[int(v) for v in line.split()]))
    print("\n".join(out))


main()
