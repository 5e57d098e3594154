#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the player and the benchmark in Release and prints the performance
# table (selfplay against libavcodec's ZMBV, raw libjpeg-turbo, zlib and
# memcpy, all measured in the same run). The synthetic recording is written
# once into build-bench/bench/bench-data and reused by later runs.
#
#   scripts/bench.sh [selfplay-bench options: --runs N, --no-player, --play-seconds S]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${SELFPLAY_BENCH_BUILD:-build-bench}
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSELFPLAY_BENCH=ON >/dev/null
targets=(selfplay-bench)
if grep -q '^build selfplay:' "$build/build.ninja" 2>/dev/null; then
  targets+=(selfplay)
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
exec "$build/bench/selfplay-bench" "$@"
