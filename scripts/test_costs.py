#!/usr/bin/python3
"""Saves each test's time from full runs of the test command, so that the
next run in a fresh clone starts the longest tests first (scripts/test.sh
copies them into a build tree that has not run yet).

  test_costs.py [BUILD_ROOT]   (default build/): reads plain, tsan and asan
                               trees' CTestCostData.txt, and those of
                               their real-time run trees
  test_costs.py --log FILE     reads the output of one run of scripts/test.sh

Writes scripts/test-costs/<build>.txt in ctest's cost format, one test a
line ("name 1 seconds"), so that the next run's own times weigh in at once.
"""
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(TOP, "scripts", "test-costs")
# Phase titles of scripts/test.sh and the build each one ran.
PHASES = [("== tests without sanitizer", "plain"), ("== tests under ThreadSanitizer", "tsan"),
          ("== tests under AddressSanitizer", "asan"), ("== real-time tests", None)]
RESULT = re.compile(r"^\s*\d+/\d+ Test +#\d+: (\S+) .*?(?:Passed|Failed|\*\*\*\w+)\s+([0-9.]+) sec")


def from_trees(root):
    runs = {}
    # A build's own tree, and the run tree its real-time tests ran in. Each
    # tree starts from the saved times of every test and counts a test's
    # runs: the entry counted more often is the one that ran there.
    for build, tree in (("plain", "plain"), ("plain", "plain-realtime"), ("tsan", "tsan"),
                        ("asan", "asan"), ("asan", "asan-realtime")):
        path = os.path.join(root, tree, "Testing", "Temporary", "CTestCostData.txt")
        if not os.path.exists(path):
            continue
        entries = runs.setdefault(build, {})
        with open(path) as f:
            for line in f:
                if line.startswith("---"):
                    break
                parts = line.split()
                if len(parts) == 3:
                    count, seconds = int(parts[1]), float(parts[2])
                    if count > entries.get(parts[0], (0, 0.0))[0]:
                        entries[parts[0]] = (count, seconds)
    return {build: {name: seconds for name, (_, seconds) in entries.items()} for build, entries in runs.items()}


def from_log(path):
    costs, build = {}, None
    with open(path, errors="replace") as f:
        for line in f:
            for title, name in PHASES:
                if line.startswith(title):
                    build = name
            if line.startswith("Test project "):
                # Each run is opened by the tree it ran in: a build's own, or
                # a run tree over it ("asan-realtime" runs the asan build's).
                tree = os.path.basename(line.strip().rstrip("/")).split("-")[0]
                if tree in ("plain", "tsan", "asan"):
                    build = tree
            m = RESULT.match(line)
            if m and build:
                costs.setdefault(build, {})[m.group(1)] = float(m.group(2))
    return costs


def main(argv):
    if len(argv) == 3 and argv[1] == "--log":
        costs = from_log(argv[2])
    elif len(argv) <= 2:
        costs = from_trees(argv[1] if len(argv) == 2 else os.path.join(TOP, "build"))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    if not costs:
        print("no test times found", file=sys.stderr)
        return 1
    os.makedirs(OUT, exist_ok=True)
    for build, times in sorted(costs.items()):
        with open(os.path.join(OUT, build + ".txt"), "w") as f:
            for name, seconds in sorted(times.items(), key=lambda kv: (-kv[1], kv[0])):
                f.write("%s 1 %.2f\n" % (name, seconds))
        print("%s: %d tests, %.0f s in all" % (build, len(times), sum(times.values())))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
