#!/usr/bin/env bash
# Installs what is needed, builds and runs every test:
#  1. all tests under AddressSanitizer + UndefinedBehaviorSanitizer (gcc),
#  2. the multi-threaded tests (*_mt_test.cpp) under ThreadSanitizer,
#  3. each libFuzzer target for a few seconds on its seed corpus (clang),
#  4. the benchmarks are built (not run) so they keep compiling.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh

jobs=$(nproc)
out=${VRX_BUILD_DIR:-$top/build}
fuzz_seconds=${VRX_FUZZ_SECONDS:-5}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vrx-ccache}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

configure() {  # dir, cmake args...
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

echo "== build: tests with AddressSanitizer + UndefinedBehaviorSanitizer"
configure "$out/asan" -DVRX_SANITIZE=address -DVRX_BENCH=ON
cmake --build "$out/asan" -j "$jobs"

echo "== build: multi-threaded tests with ThreadSanitizer"
configure "$out/tsan" -DVRX_SANITIZE=thread -DVRX_MT_TESTS_ONLY=ON
cmake --build "$out/tsan" -j "$jobs"

echo "== build: fuzz targets (clang, libFuzzer)"
CC=clang CXX=clang++ configure "$out/fuzz" -DVRX_FUZZ=ON -DVRX_TESTS=OFF
cmake --build "$out/fuzz" -j "$jobs"

echo "== fuzz: ${fuzz_seconds}s per target"
fuzz_failed=0
for target in "$out"/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$top/fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  if ! "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 -artifact_prefix="$work.crash-" \
       "$work" >"$work.log" 2>&1; then
    echo "fuzz target $name failed:"; tail -n 60 "$work.log"; fuzz_failed=1
    for a in "$work".crash-*; do [ -e "$a" ] && echo "input (base64): $(base64 -w0 "$a")"; done
  else
    echo "fuzz target $name: ok"
  fi
  rm -rf "$work" "$work.log" "$work".crash-*
done

echo "== tests under ThreadSanitizer"
(cd "$out/tsan" && ctest -j "$jobs" --output-on-failure) || tsan_failed=1

echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer"
status=0
(cd "$out/asan" && ctest -j "$jobs" --output-on-failure) || status=1

if [ "${tsan_failed:-0}" -ne 0 ]; then echo "ThreadSanitizer tests failed"; status=1; fi
if [ "$fuzz_failed" -ne 0 ]; then echo "fuzz targets failed"; status=1; fi
exit $status
