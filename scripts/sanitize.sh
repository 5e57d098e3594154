#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds everything (core, player, tool, export) and every test with
# AddressSanitizer and UndefinedBehaviorSanitizer in their own build dir and
# runs the tests, the player's widgets offscreen and the player processes the
# lifecycle tests start included. Any sanitizer report (a bad read, a leak,
# undefined behaviour) fails a test.
#   scripts/sanitize.sh            (clang-14 when installed, else the default compiler)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${SANITIZE_BUILD_DIR:-build-asan}
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 2 ] || jobs=2
compilers=()
if command -v clang++-14 >/dev/null && command -v clang-14 >/dev/null; then
  compilers=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${compilers[@]}" \
  -DSELFPLAY_SANITIZE=ON -DSELFPLAY_GUI=ON -DSELFPLAY_BENCH=OFF -DSELFPLAY_FUZZ=OFF
cmake --build "$build" -j "$jobs"

export QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=dummy
export ASAN_OPTIONS=detect_leaks=1
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan-suppressions.txt:print_suppressions=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
