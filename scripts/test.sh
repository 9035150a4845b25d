#!/usr/bin/env bash
# Installs what is needed, builds and runs every test, phase by phase:
#  - the layer check: no #include crosses an edge the libraries do not declare,
#  - all tests under AddressSanitizer + UndefinedBehaviorSanitizer (gcc),
#  - the multi-threaded tests (*_mt_test.cpp) under ThreadSanitizer,
#  - all tests in a plain optimised build (no sanitizer), one file at a time,
#  - the libraries and libFuzzer targets built with clang, whose lock check
#    (-Wthread-safety) is an error like any warning,
#  - each fuzz target for a few seconds on its seed corpus, the targets side
#    by side,
#  - the real-time tests (a live encode paced by its clock, players of the
#    running unit) of the plain and the sanitizer builds side by side, with
#    the clang build, the fuzz runs and the other plain and sanitizer tests
#    beside them in the idle scheduling class, which takes only the
#    processors they leave,
#  - the benchmarks are built (not run) so they keep compiling.
# Warnings are errors in every build. The sanitizer builds compile the test
# programs in large unity batches (cmake/Unity.cmake), the clang build each library
# as one unit (so two of its files cannot share an internal name), and every
# build keeps only line tables for debug information (the plain build's test
# code none: cmake/TestCode.cmake); every test unit starts with the test
# framework's header precompiled once per build (tests/CMakeLists.txt). The
# libraries the tests run on are compiled one file at a time: in a shared unit a private
# helper of one file can silently win the overload resolution of another's
# call (a qualified definition looks in its namespace first). The sanitizer
# builds compile the test code itself at -O0 and the plain build at -Og
# (cmake/TestCode.cmake); the libraries are at the build type's -O2 in the
# plain build and at -Og in the sanitizer builds (VRX_LIBRARY_OPTIMIZE,
# cmake/Layers.cmake: optimising the instrumented code was most of their
# compile time; the plain build still sees every library at -O2). The
# ThreadSanitizer build goes beside the other two on the processors they
# leave, and its tests follow it. Each phase prints its wall time (those side
# by side overlap) and each build where its compile and link time went; the
# exit status is 0 only when every phase passed.
#
# VRX_JOBS: parallel jobs (default: the number of processors).
# VRX_FUZZ_SECONDS: seconds per fuzz target (default 5; 0 skips fuzzing).
# VRX_BUILD_DIR: where the build trees go (default build/).
# VRX_REALTIME_JOBS: real-time tests at a time in each of the two builds
# (default 4; the 720p ones always alone).
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh || exit 1

jobs=${VRX_JOBS:-$(nproc)}
out=${VRX_BUILD_DIR:-$top/build}
fuzz_seconds=${VRX_FUZZ_SECONDS:-5}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then echo "VRX_JOBS must be a positive number" >&2; exit 2; fi
if ! [[ "$fuzz_seconds" =~ ^[0-9]+$ ]]; then echo "VRX_FUZZ_SECONDS must be a number of seconds" >&2; exit 2; fi
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vrx-ccache}
# About two full sets of the four builds' objects: enough to stay warm, small
# enough for the machine's disk.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G}
# Paths relative to the tree, so that another clone of it (CI's, a second
# work tree) finds what this one compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# A miss goes straight to the compiler, whose dependency list (-MD) keys the
# result, instead of running the preprocessor first to look once more: a
# cold build takes about 7 % less processor time, and another clone still
# finds what this one compiled (CCACHE_NODEPEND turns it off).
[ -n "${CCACHE_NODEPEND:-}" ] || export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

started=$(date +%s)
failed_phases=()

# True while the machine's loopback is up (IFF_UP in its sysfs flags). Tests
# work in namespaces of their own; one that took the machine's loopback down
# would make every later loopback test hang, so each phase checks it.
loopback_up() {
  local flags
  flags=$(cat /sys/class/net/lo/flags 2>/dev/null) || return 0
  (( flags & 1 ))
}

# phase <name> <command...>: runs one phase, prints its wall time, remembers
# a failure and returns the command's status.
phase() {
  local name=$1; shift
  local t0 rc
  t0=$(date +%s)
  echo "== $name"
  "$@"; rc=$?
  if ! loopback_up; then
    echo "-- $name: the machine's loopback interface is down after this phase (a test changed it outside its namespace)"
    rc=1
  fi
  if [ $rc -eq 0 ]; then
    echo "-- $name: ok ($(( $(date +%s) - t0 ))s)"
  else
    failed_phases+=("$name")
    echo "-- $name: FAILED ($(( $(date +%s) - t0 ))s)"
  fi
  return $rc
}

# skip <name> <reason>: a phase that cannot run counts as failed.
skip() {
  echo "== $1: not run, $2"
  failed_phases+=("$1")
}

# Optimised, with debug information cut to line tables: enough for the
# sanitizers' and crash reports' stack lines, much cheaper to compile and link.
line_tables="-O2 -g1 -DNDEBUG"
# Programs are linked with lld, one thread each: the builds link many at a
# time, and the fuzz build's 126 programs took 203 processor-s with the
# default linker, 94 with lld on all threads and 53 with one.
linker="-fuse-ld=lld -Wl,--threads=1"

configure() {  # dir, cmake args...
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRX_WERROR=ON \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$line_tables" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$line_tables" \
    "-DCMAKE_EXE_LINKER_FLAGS=$linker" "$@" >/dev/null
}

# build <dir> <cmake args...>: configures and builds, then says where the
# build's compile and link time went (per library and program).
build() {
  local dir=$1 cpu
  configure "$@" || return 1
  cpu=$(mktemp)
  /usr/bin/time -o "$cpu" -f "processor time: %Us user, %Ss system" \
    cmake --build "$dir" -j "$jobs"
  local rc=$?
  cat "$cpu"; rm -f "$cpu"
  [ $rc -eq 0 ] || return 1
  /usr/bin/python3 "$top/scripts/build_times.py" "$dir" --most 8 || true
}

# Without ccache's depend mode: the whole-library units include each file by
# its absolute path, which differs in every clone, so another clone finds
# them only by their preprocessed text (a warm clang build took 134 s in
# depend mode, 33 s without).
build_clang() {  # dir, cmake args...
  ( unset CCACHE_DEPEND; CC=clang CXX=clang++ build "$@" )
}

# Each test's time in an earlier full run, so that ctest starts the longest
# first instead of in the order of the programs (a two-minute test that
# starts last makes the whole run wait for it); scripts/test_costs.py saves
# a build's times here. A build tree's own times, once it has run, stay.
seed_costs() {  # dir, name
  local own="$1/Testing/Temporary/CTestCostData.txt" saved="$top/scripts/test-costs/$2.txt"
  [ -s "$own" ] || [ ! -s "$saved" ] || { mkdir -p "$1/Testing/Temporary" && cp "$saved" "$own"; }
}

# run_tests <dir> <tag> [ctest args...]: one run; the failed tests' names and
# output tails are kept in $out/failed-<tag>.txt for the closing lines (the
# next run in the same tree replaces ctest's own list).
run_tests() {
  local dir=$1 tag=$2 rc
  shift 2
  (cd "$dir" && ctest -j "$jobs" --output-on-failure "$@"); rc=$?
  rm -f "$out/failed-$tag.txt"
  [ $rc -eq 0 ] || failed_tests "$dir" >"$out/failed-$tag.txt"
  return $rc
}

# failed_tests <dir>: the tests of a build's last run that failed, each with
# the tail of its output, so that the closing lines say what went wrong.
failed_tests() {
  # Its own names: the caller's phase keeps "name" for its closing line.
  local list="$1/Testing/Temporary/LastTestsFailed.log"
  local log="$1/Testing/Temporary/LastTest.log"
  local _ name
  [ -s "$list" ] || return 0
  echo "failed in $1:"
  while IFS=: read -r _ name; do
    echo "  $name"
    [ -f "$log" ] && awk -v n="$name" '
      { k = index($0, " Test: ") }
      k && substr($0, k + 7) == n { on = 1; kept = 0; next }
      on && /^<end of output>$/ { exit }
      on { line[kept++ % 30] = $0 }
      END { for (i = (kept > 30 ? kept - 30 : 0); i < kept; i++) print "    | " line[i % 30] }
    ' "$log"
  done <"$list"
}

# fuzz_one <program> <result file>: one target on a copy of its seed corpus;
# the result file holds "ok", or the failure's log tail and crashing input.
fuzz_one() {
  local target=$1 result=$2
  local name corpus work
  name=$(basename "$target")
  corpus="$top/fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null
  if "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 -artifact_prefix="$work.crash-" \
       "$work" >"$work.log" 2>&1; then
    echo ok >"$result"
  else
    {
      echo "fuzz target $name failed:"; tail -n 60 "$work.log"
      for a in "$work".crash-*; do [ -e "$a" ] && echo "input (base64): $(base64 -w0 "$a")"; done
    } >"$result"
  fi
  rm -rf "$work" "$work.log" "$work".crash-*
}

# All targets side by side, at most $jobs at a time; results in name order.
fuzz_all() {
  local results target name corpus running=0 status=0 missing=0
  local targets=()
  for target in "$out"/fuzz/fuzz/fuzz_*; do [ -x "$target" ] && targets+=("$target"); done
  if [ ${#targets[@]} -eq 0 ]; then echo "no fuzz targets were built"; return 1; fi
  for target in "${targets[@]}"; do
    name=$(basename "$target")
    corpus="fuzz/corpus/${name#fuzz_}"
    if [ -z "$(ls -A "$top/$corpus" 2>/dev/null)" ]; then
      echo "fuzz target $name: no seed corpus in $corpus/, starting from nothing"; missing=1
    fi
  done
  echo "${#targets[@]} targets, ${fuzz_seconds}s each, up to $jobs at a time"
  results=$(mktemp -d)
  for target in "${targets[@]}"; do
    if [ $running -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
    fuzz_one "$target" "$results/$(basename "$target")" &
    running=$((running + 1))
  done
  wait
  for target in "${targets[@]}"; do
    name=$(basename "$target")
    if [ "$(cat "$results/$name" 2>/dev/null)" = ok ]; then
      echo "fuzz target $name: ok"
    else
      cat "$results/$name" 2>/dev/null || echo "fuzz target $name: no result"
      status=1
    fi
  done
  rm -rf "$results"
  [ $missing -eq 0 ] || echo "(seed corpora missing: see above)"
  return $status
}

# The four builds' settings (tests/scripts/build_checks_test.py builds
# planted faults with the plain, the sanitizer and the lock-check ones).
# The sanitizer builds' unity batches are larger than a build by hand has
# them (cmake/Unity.cmake): every unit compiles its headers' inline code
# again, instrumented, and at 8 files or 40 kB a batch held two or three test
# files; at 32 files or 200 kB the test programs took two fifths less.
asan_args=(-DVRX_SANITIZE=address -DVRX_LOCK_ASSERTIONS=ON -DVRX_BENCH=ON -DVRX_UNITY=ON -DVRX_UNITY_BATCH=32
           -DVRX_UNITY_BATCH_BYTES=200000 -DVRX_TEST_CODE_OPTIMIZE=-O0 -DVRX_LIBRARY_OPTIMIZE=-Og -DVRX_REALTIME_PHASE=ON)
tsan_args=(-DVRX_SANITIZE=thread -DVRX_MT_TESTS_ONLY=ON -DVRX_UNITY=ON -DVRX_UNITY_BATCH=32 -DVRX_UNITY_BATCH_BYTES=200000
           -DVRX_TEST_CODE_OPTIMIZE=-O0 -DVRX_LIBRARY_OPTIMIZE=-Og)
plain_args=(-DVRX_SANITIZE= -DVRX_TEST_CODE_OPTIMIZE=-Og -DVRX_TEST_CODE_DEBUG=-g0 -DVRX_REALTIME_PHASE=ON)
# The clang build's libraries at -O1, as fuzzing builds usually have them: a
# fifth less to compile than at -O2, with as many runs in the fuzz targets'
# seconds and as much of the code reached.
fuzz_args=(-DVRX_FUZZ=ON -DVRX_TESTS=OFF -DVRX_THREAD_SAFETY=ON -DVRX_UNITY_WHOLE_LIBRARIES=ON -DVRX_LIBRARY_OPTIMIZE=-O1)

# The four builds and the tests' files take about 10 GiB; a full disk fails
# tests in ways that look like faults of their own, so say it first.
mkdir -p "$out"
free_kib=$(df -Pk "$out" | awk 'NR == 2 { print $4 }')
if [ -n "$free_kib" ] && [ "$free_kib" -lt $((10 * 1024 * 1024)) ]; then
  echo "warning: only $((free_kib / 1024 / 1024)) GiB free under $out; the builds and tests need about 10 GiB" >&2
fi

rm -f "$out"/failed-*.txt
phase "layer check" /usr/bin/python3 "$top/scripts/check_layers.py"

# start_branch <tag> <function>: runs the function in the background with a
# list of failed phases of its own; its output waits in $out/<tag>-branch.log
# until join_branch shows it.
declare -A branch_pids
start_branch() {
  local tag=$1 fn=$2
  rm -f "$out/$tag-branch.log" "$out/$tag-branch.failed"
  ( failed_phases=(); "$fn"; printf '%s\n' "${failed_phases[@]}" >"$out/$tag-branch.failed" ) \
    >"$out/$tag-branch.log" 2>&1 &
  branch_pids[$tag]=$!
}
# join_branch <tag> <what it ran>: a branch's output once it is done, and
# its failed phases.
join_branch() {
  local failed="$out/$1-branch.failed" p
  wait "${branch_pids[$1]}"
  cat "$out/$1-branch.log"
  if [ -s "$failed" ]; then
    while IFS= read -r p; do [ -n "$p" ] && failed_phases+=("$p"); done <"$failed"
  elif [ ! -e "$failed" ]; then
    failed_phases+=("$2 (ended without a result)")
  fi
}

asan_built=0 plain_built=0
# The sanitizer builds compile the test and benchmark programs in unity
# batches (cmake/Unity.cmake); the plain build compiles one file at a time, so
# that a file that leans on a batch neighbour's includes still fails there.
# The ThreadSanitizer build goes beside the other two with a quarter of the
# jobs, at the normal priority, so that it and its tests are done about when
# the plain build is (the real-time tests wait for them). A load limit
# (ninja -l) to fill only what the others leave would count the idle-class
# clang build's waiting compiles too: with one, it ended 160 s after the
# plain build.
tsan_build_branch() {
  jobs=$(( jobs >= 4 ? jobs / 4 : 1 )) phase "build: multi-threaded tests with ThreadSanitizer" \
    build "$out/tsan" "${tsan_args[@]}" && : >"$out/tsan-build.ok"
  : >"$out/tsan-build.done"
}
rm -f "$out/tsan-build.ok" "$out/tsan-build.done"
start_branch tsan-build tsan_build_branch

phase "build: tests with AddressSanitizer + UndefinedBehaviorSanitizer, benchmarks" \
  build "$out/asan" "${asan_args[@]}" && asan_built=1

# Everything that does not wait on a clock goes in the idle scheduling class
# (SCHED_IDLE, inherited by every process it starts), which gets only the
# processor time nothing else asks for: the clang build from the end of the
# sanitizer build (it takes what the plain build leaves), and from the end
# of the plain build the fuzz runs, the plain tests and the tests under
# AddressSanitizer, which share what the real-time tests (below, at the
# normal priority) leave, as if those ran on an idle machine (run after the
# others, they kept a third of the machine idle for their two minutes). No
# test in the idle class meets a full load at the normal priority: they wait
# for the plain build, and beside them at the normal priority run only the
# ThreadSanitizer build, with a quarter of the jobs, and its tests, which are
# few.
idle_class() {
  chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 ||
    echo "warning: the idle scheduling class could not be set; the real-time tests share the processors"
}

# wait_for <marker file> <branch tag>: until the marker is there, the test
# command has ended or the branch that would leave it has ended without it.
wait_for() {
  while [ ! -e "$1" ]; do
    kill -0 $$ 2>/dev/null || return 1
    [ -z "$2" ] || kill -0 "${branch_pids[$2]}" 2>/dev/null || break
    sleep 1
  done
}

# The clang build also checks the lock annotations (-Wthread-safety as an
# error) over every library the fuzz targets link; the fuzz runs follow it
# once the plain build is done. Their output is shown once all tests are
# done.
fuzz_branch() {
  local fuzz_built=0
  idle_class
  phase "build: fuzz targets and the lock check (clang, libFuzzer, -Wthread-safety)" \
    build_clang "$out/fuzz" "${fuzz_args[@]}" && fuzz_built=1
  if [ "$fuzz_seconds" -eq 0 ]; then
    echo "== fuzz: skipped (VRX_FUZZ_SECONDS=0)"
  elif [ "$fuzz_built" -eq 1 ]; then
    wait_for "$out/plain-build.done" "" || return 1
    phase "fuzz: ${fuzz_seconds}s per target" fuzz_all
  else
    skip "fuzz" "the fuzz targets did not build"
  fi
}
rm -f "$out/plain-build.done"
start_branch fuzz fuzz_branch

phase "build: tests without sanitizer, one file at a time" build "$out/plain" "${plain_args[@]}" && plain_built=1
: >"$out/plain-build.done"

# The ThreadSanitizer tests are few and long (threads driven for seconds on
# end); they start when their build ends, at the normal priority, usually
# while the plain build still compiles, and the real-time tests wait for
# them.
tsan_branch() {
  wait_for "$out/tsan-build.done" tsan-build || return 1
  if [ -e "$out/tsan-build.ok" ]; then
    seed_costs "$out/tsan" tsan
    phase "tests under ThreadSanitizer" run_tests "$out/tsan" tsan
  else
    skip "tests under ThreadSanitizer" "the build failed"
  fi
}
start_branch tsan tsan_branch

plain_branch() {
  if [ "$plain_built" -eq 1 ]; then
    idle_class
    seed_costs "$out/plain" plain
    phase "tests without sanitizer" run_tests "$out/plain" plain -LE realtime
  else
    skip "tests without sanitizer" "the build failed"
  fi
}
start_branch plain plain_branch

# Their own run tree keeps the sanitizer build's two runs (these and its
# real-time tests) from writing each other's logs.
asan_branch() {
  if [ "$asan_built" -eq 1 ]; then
    idle_class
    seed_costs "$out/asan" asan
    # Half as many again as there are processors: at one per processor they
    # kept only eight or nine busy (most of them wait on their sockets and
    # timers).
    jobs=$(( jobs * 3 / 2 )) phase "tests under AddressSanitizer + UndefinedBehaviorSanitizer" \
      run_tests "$out/asan" asan -LE realtime
  else
    skip "tests under AddressSanitizer + UndefinedBehaviorSanitizer" "the build failed"
  fi
}
start_branch asan asan_branch

join_branch tsan-build "build: multi-threaded tests with ThreadSanitizer"
join_branch tsan "tests under ThreadSanitizer"

# The real-time tests (label "realtime", tests/CMakeLists.txt): those of the
# plain build beside those of the sanitizer build, each VRX_REALTIME_JOBS at
# a time (default 4); the ones that encode 720p run alone in their build's
# run (RUN_SERIAL: beside another, the sanitizer build's 720p encode fell to
# half its frame rate). Nothing else runs at the normal priority meanwhile.
realtime_jobs=${VRX_REALTIME_JOBS:-4}
if ! [[ "$realtime_jobs" =~ ^[1-9][0-9]*$ ]]; then realtime_jobs=1; fi
# A run tree of its own over a build's tests: ctest keeps its logs and
# times under the folder it runs in, so that the real-time run leaves the
# build's own run (its failures' output, its times) as it was.
run_tree() {  # build dir, run dir
  mkdir -p "$2" && printf 'subdirs("%s")\n' "$1" >"$2/CTestTestfile.cmake"
}
realtime_run() {  # build dir, tag
  local tree="$out/$2"
  run_tree "$1" "$tree" && seed_costs "$tree" "${2%-realtime}" &&
    jobs=$realtime_jobs run_tests "$tree" "$2" -L realtime
}
realtime_phase() {
  local pids=() logs=() rc=0 i
  [ "$plain_built" -eq 1 ] && { realtime_run "$out/plain" plain-realtime >"$out/realtime-plain.log" 2>&1 &
                                pids+=($!); logs+=("$out/realtime-plain.log"); }
  [ "$asan_built" -eq 1 ] && {
    realtime_run "$out/asan" asan-realtime >"$out/realtime-asan.log" 2>&1 &
    pids+=($!); logs+=("$out/realtime-asan.log"); }
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || rc=1
    cat "${logs[$i]}"
  done
  return $rc
}
if [ "$plain_built" -eq 1 ] || [ "$asan_built" -eq 1 ]; then
  phase "real-time tests, without sanitizer and under AddressSanitizer side by side" realtime_phase
fi

join_branch plain "tests without sanitizer"
join_branch asan "tests under AddressSanitizer + UndefinedBehaviorSanitizer"
join_branch fuzz "fuzz targets and the lock check"

echo "total: $(( $(date +%s) - started ))s"
if [ ${#failed_phases[@]} -ne 0 ]; then
  for t in plain tsan asan plain-realtime asan-realtime; do cat "$out/failed-$t.txt" 2>/dev/null; done
  for p in "${failed_phases[@]}"; do echo "failed: $p"; done
  exit 1
fi
exit 0
