#!/bin/bash
# Installs what the build needs, builds mediaunit (Release, no sanitizer)
# into build/run and runs it in the foreground with its log on the console.
# The unit keeps its files under $VRX_ROOT, by default ./run (never the
# machine's own /etc, /proc or devices). Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export VRX_ROOT="${VRX_ROOT:-$PWD/run}"
# The tools go under the root, where the unit's pages start them.
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRX_SANITIZE= -DVRX_TESTS=OFF -DVRX_RUN_ROOT="$VRX_ROOT"
cmake --build build/run -j"$(nproc)" --target mediaunit volformat
mkdir -p "$VRX_ROOT"
echo "mediaunit: unit root $VRX_ROOT"
exec build/run/app/main/mediaunit "$@"
