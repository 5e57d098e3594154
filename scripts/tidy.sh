#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs clang-tidy with the tree's .clang-tidy over every C++ source file of a
# configured build (default build/, which must have compile_commands.json).
# Fails when clang-tidy reports anything. Arguments after the build folder
# are passed to run-clang-tidy (for example -fix, or a file regex).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
[ -f "$build/compile_commands.json" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# Generated sources (moc, autogen) are not ours.
run-clang-tidy-14 -p "$build" -quiet -j "$(nproc 2>/dev/null || echo 2)" \
  '^'"$PWD"'/(src|tools|tests|bench|fuzz)/.*\.(cpp|c)$' "$@" 2>&1 | tee "$build/tidy.log"
! grep -qE '(warning|error): ' "$build/tidy.log"
