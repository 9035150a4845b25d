#!/usr/bin/python3
"""The ECG tests' references with scipy.signal.

The input file (sys.argv[1]) holds one command line:
  peaks PATH COUNT SEED   writes COUNT random plateau-free 3000-sample
                          windows (float64) to PATH and prints, per window,
                          the 1-based peak positions of find_peaks with
                          peak_prominences (>= 20000 kept) and the distance
                          rule at 167
  chain IN OUT            reads int32 raw samples from IN and writes the
                          float64 output of the sample chain's stages as
                          lfilter computes them to OUT
  diffpeaks IN            reads int32 smoothed samples from IN; prints per
                          complete 3000-sample window of their first
                          difference the 1-based peak positions as above
"""
import sys

import numpy as np
from scipy.signal import find_peaks, lfilter, peak_prominences
from scipy.signal._peak_finding import _select_by_peak_distance


def reference_peaks(x):
    p, _ = find_peaks(x)
    if len(p):
        p = p[peak_prominences(x, p)[0] >= 20000]
    if len(p):
        p = p[_select_by_peak_distance(p, x[p].astype(np.float64), 167)]
    return p + 1


def random_windows(count, seed):
    rng = np.random.default_rng(seed)
    out = np.empty((count, 3000))
    for w in range(count):
        x = np.cumsum(rng.normal(0, rng.uniform(500, 6000), 3000))
        spikes = rng.integers(0, 3000, rng.integers(0, 40))
        x[spikes] += rng.uniform(-80000, 120000, len(spikes))
        out[w] = x + rng.uniform(-0.5, 0.5, 3000)
    return out


def chain(raw):
    f = np.float32
    x = raw.astype(np.float64)
    y = lfilter([1, -1], [1, -float(f(0.992))], x)
    c = y / 4
    comb = lfilter(np.concatenate(([-33.0], np.full(16, 19.0))), [1], c)
    s1 = lfilter([f(0.9956), f(-1.9912), f(0.9956)], [1, f(-1.9912), f(0.9912)], comb)
    s2 = lfilter([f(0.9944), f(-1.9882), f(0.9944)], [1, f(-1.9882), f(0.9888)], s1)
    taps = [0.0182, 0.0203, 0.0297, 0.0403, 0.0512, 0.0618, 0.0712, 0.0786, 0.0833, 0.0849]
    taps = np.array(taps + taps[-2::-1], dtype=np.float32).astype(np.float64)
    return lfilter(taps, [1], s2)


def main():
    with open(sys.argv[1]) as f:
        words = f.read().split()
    if words[0] == "peaks":
        windows = random_windows(int(words[2]), int(words[3]))
        windows.tofile(words[1])
        for x in windows:
            print(" ".join(str(int(p)) for p in reference_peaks(x)))
    elif words[0] == "chain":
        chain(np.fromfile(words[1], dtype=np.int32)).tofile(words[2])
    elif words[0] == "diffpeaks":
        v = np.fromfile(words[1], dtype=np.int32).astype(np.int64)
        d = np.diff(np.concatenate(([0], v))).astype(np.float64)
        d[np.abs(d) >= 100000] = 0
        for w in range(len(d) // 3000):
            print(" ".join(str(int(p)) for p in reference_peaks(d[w * 3000:(w + 1) * 3000])))


main()
