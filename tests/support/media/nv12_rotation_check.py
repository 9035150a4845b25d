#!/usr/bin/python3
"""Checks an NV12 picture made from a UYVY one against numpy.

usage: nv12_rotation_check.py SOURCE.uyvy RESULT.nv12 WIDTH HEIGHT ROTATION

ROTATION is clockwise degrees (0, 90, 180, 270). The luma must be the
source's luma (its odd bytes) turned with numpy.rot90; the chroma plane holds
U and V pairs taken from every other source row (U at byte 0, V at byte 2 of
each pixel pair), turned the same way. Prints "ok" or exits with the first
difference.
"""
import sys

import numpy as np


def main():
    src_path, dst_path = sys.argv[1], sys.argv[2]
    width, height, rotation = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    src = np.fromfile(src_path, dtype=np.uint8).reshape(height, width * 2)
    dst = np.fromfile(dst_path, dtype=np.uint8)
    # numpy turns counter-clockwise for positive k.
    k = {0: 0, 90: -1, 180: 2, 270: 1}[rotation]
    luma = np.rot90(src[:, 1::2], k)
    u = np.rot90(src[0::2, 0::4], k)
    v = np.rot90(src[0::2, 2::4], k)
    out_h, out_w = luma.shape
    chroma = np.empty((out_h // 2, out_w), dtype=np.uint8)
    chroma[:, 0::2] = u
    chroma[:, 1::2] = v
    got_luma = dst[: out_w * out_h].reshape(out_h, out_w)
    got_chroma = dst[out_w * out_h : out_w * out_h * 3 // 2].reshape(out_h // 2, out_w)
    for name, want, got in (("luma", luma, got_luma), ("chroma", chroma, got_chroma)):
        diff = np.argwhere(want != got)
        if diff.size:
            row, col = diff[0]
            sys.exit("%s differs at row %d column %d: want %d got %d (%d bytes differ)"
                     % (name, row, col, want[row, col], got[row, col], len(diff)))
    print("ok")


if __name__ == "__main__":
    main()
