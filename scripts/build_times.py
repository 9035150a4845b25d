#!/usr/bin/python3
"""Where a build's time went, from Ninja's log: the compile and link seconds
of each library and program (summed over its steps, so on N parallel jobs
they add up to about N times the wall time), largest first.

Usage: build_times.py BUILD_DIR [--most N] [--against OTHER_BUILD_DIR]
With --against, each line also gives the other build's seconds for the same
target (an earlier build of the same settings, to see what a change saved).
Only the newest run of each step counts (Ninja keeps older lines); steps
that ccache answered take a fraction of a second and still count.
"""

import argparse
import collections
import os
import re
import sys

OBJECT = re.compile(r"(?:^|/)CMakeFiles/([^/]+)\.dir/")


def steps(log_path):
    """{output: seconds} of the newest run of each step."""
    newest = {}
    with open(log_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 4:
                continue
            start, end, _mtime, output = fields[:4]
            try:
                newest[output] = (int(end) - int(start)) / 1000.0
            except ValueError:
                continue
    return newest


def owner(output):
    m = OBJECT.search(output)
    if m:
        return m.group(1), "compile"
    base = os.path.basename(output)
    if base.endswith(".a"):
        name = base[3:-2] if base.startswith("lib") else base[:-2]
        return name, "link"
    if "." not in base:
        return base, "link"
    return None, None


def times(build_dir):
    """(compile seconds, link seconds, compile units), each by target."""
    compile_s = collections.Counter()
    link_s = collections.Counter()
    units = collections.Counter()
    for output, seconds in steps(os.path.join(build_dir, ".ninja_log")).items():
        target, kind = owner(output)
        if target is None:
            continue
        if kind == "compile":
            compile_s[target] += seconds
            units[target] += 1
        else:
            link_s[target] += seconds
    return compile_s, link_s, units


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--most", type=int, default=12)
    parser.add_argument("--against", metavar="OTHER_BUILD_DIR")
    args = parser.parse_args()
    for build_dir in filter(None, (args.build_dir, args.against)):
        if not os.path.isfile(os.path.join(build_dir, ".ninja_log")):
            print(f"build times: no Ninja log in {build_dir}")
            return 1
    compile_s, link_s, units = times(args.build_dir)
    total = collections.Counter()
    for target in set(compile_s) | set(link_s):
        total[target] = compile_s[target] + link_s[target]
    name = os.path.basename(os.path.normpath(args.build_dir))
    print(f"build times in {name}: "
          f"{sum(compile_s.values()):.0f}s compiling, {sum(link_s.values()):.0f}s linking (job-seconds)")
    other = None
    if args.against:
        other_compile, other_link, _ = times(args.against)
        other = other_compile + other_link
        print(f"  against {os.path.basename(os.path.normpath(args.against))}: "
              f"{sum(other_compile.values()):.0f}s compiling, {sum(other_link.values()):.0f}s linking")
    for target, seconds in total.most_common(args.most):
        line = (f"  {seconds:7.1f}s  {target}: {compile_s[target]:.1f}s in {units[target]} units, "
                f"link {link_s[target]:.1f}s")
        if other is not None:
            line += f" (against {other[target]:.1f}s)"
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
