#!/usr/bin/python3
"""Writes an ECG sample file for the ECG front-end's stand-in.

The file holds signed 24-bit samples, three bytes each, most significant
first, at 500 samples a second; the stand-in plays it in a loop.

  ecg_signal.py OUT [--bpm 72] [--seconds 60] [--rate 500] [--seed 1]
                    [--amplitude 12000] [--noise 40] [--beats FILE]
      a synthetic ECG: P, QRS and T waves as Gaussians, each beat's
      spacing within +-2 % of 60/bpm, white noise and a slow wander;
      --beats writes the R-wave sample positions, one a line
  ecg_signal.py OUT --recorded [--amplitude 12000]
      scipy.misc.electrocardiogram() (360 Hz, in mV), resampled to 500 Hz
"""
import argparse
import sys

import numpy as np


def synthetic(bpm, seconds, rate, seed, amplitude, noise):
    rng = np.random.default_rng(seed)
    n = int(seconds * rate)
    t = np.arange(n) / rate
    x = np.zeros(n)
    period = 60.0 / bpm
    beats = []
    r = 0.3
    # (offset from the R wave in s, width in s, height relative to R)
    waves = ((-0.17, 0.025, 0.12), (-0.025, 0.008, -0.12), (0.0, 0.011, 1.0),
             (0.03, 0.009, -0.25), (0.28, 0.05, 0.3))
    while r < seconds + 1:
        beats.append(r)
        for offset, width, height in waves:
            lo = max(0, int((r + offset - 5 * width) * rate))
            hi = min(n, int((r + offset + 5 * width) * rate) + 1)
            if lo < hi:
                x[lo:hi] += height * np.exp(-0.5 * ((t[lo:hi] - r - offset) / width) ** 2)
        r += period * rng.uniform(0.98, 1.02)
    x *= amplitude
    x += 0.1 * amplitude * np.sin(2 * np.pi * 0.3 * t)
    x += rng.normal(0, noise, n)
    positions = [int(round(b * rate)) for b in beats if b * rate < n]
    return x, positions


def recorded(amplitude):
    import warnings
    warnings.simplefilter("ignore", DeprecationWarning)
    from scipy.misc import electrocardiogram
    from scipy.signal import resample_poly
    return resample_poly(electrocardiogram(), 25, 18) * amplitude


def write_int24(path, x):
    v = np.clip(np.round(x), -(1 << 23), (1 << 23) - 1).astype(np.int64) & 0xFFFFFF
    out = np.empty((len(v), 3), dtype=np.uint8)
    out[:, 0] = (v >> 16) & 0xFF
    out[:, 1] = (v >> 8) & 0xFF
    out[:, 2] = v & 0xFF
    out.tofile(path)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--bpm", type=float, default=72)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--rate", type=int, default=500)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--amplitude", type=float, default=12000)
    p.add_argument("--noise", type=float, default=40)
    p.add_argument("--beats")
    p.add_argument("--recorded", action="store_true")
    a = p.parse_args()
    if a.recorded:
        write_int24(a.out, recorded(a.amplitude))
        return 0
    x, beats = synthetic(a.bpm, a.seconds, a.rate, a.seed, a.amplitude, a.noise)
    write_int24(a.out, x)
    if a.beats:
        with open(a.beats, "w") as f:
            f.write("".join(f"{b}\n" for b in beats))
    return 0


sys.exit(main())
