#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the core and its tests with Qt out of reach (SELFPLAY_CORE_ONLY, and
# find_package(Qt6) disabled) in build-core/, checks that no compile command
# names a Qt path, and runs the core's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-core -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSELFPLAY_CORE_ONLY=ON -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON -DSELFPLAY_BENCH=OFF
cmake --build build-core -j "$jobs"
if grep -qi 'qt6\|qt5' build-core/compile_commands.json; then
  echo "a Qt path is in the core-only build:" >&2
  grep -oi '[^ "]*qt[56][^ "]*' build-core/compile_commands.json | sort -u >&2
  exit 1
fi
export SDL_AUDIODRIVER=dummy
ctest --test-dir build-core --output-on-failure -j "$jobs" --timeout 300
