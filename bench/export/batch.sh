#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A batch of 20 short lessons (the demo recording, two sections of 8 s, 800 x
# 500) on two pinned cores: one `selfplay-tool export FOLDER --jobs N` against
# `xargs -P N` of single exports, each of the same default quality. Prints the
# wall and CPU time of each (median of --runs).
#   bench/export/batch.sh [--build DIR] [--cores A,B] [--runs N]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build cores=0,1 runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--cores A,B] [--runs N]" >&2; exit 2 ;;
  esac
done
tool=$PWD/$build/tools/selfplay-tool makeDemo=$PWD/$build/tools/selfplay-make-demo
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export QT_QPA_PLATFORM=offscreen
"$makeDemo" demo.rec > /dev/null
mkdir lessons
for i in $(seq -w 1 20); do cp demo.rec "lessons/lesson$i.selfplay"; done
jobs=$(awk -F, '{print NF}' <<<"$cores")
[[ $cores == *-* ]] && jobs=$(( ${cores#*-} - ${cores%-*} + 1 ))
median() { sort -n | awk -v m=$(( (runs + 1) / 2 )) 'NR == m {printf "%.2f s wall, %.2f s CPU", $1, $2 + $3}'; }
for r in $(seq "$runs"); do
  rm -rf out && /usr/bin/time -f "%e %U %S" -a -o batch.time taskset -c "$cores" \
    "$tool" export lessons --output-dir out --jobs "$jobs" --progress none > /dev/null 2>&1
  rm -rf out && mkdir out && /usr/bin/time -f "%e %U %S" -a -o xargs.time taskset -c "$cores" sh -c \
    "ls lessons/*.selfplay | xargs -P $jobs -I{} sh -c 'n=\$(basename {} .selfplay); \"$tool\" export {} -o out/\$n.mp4 2>/dev/null'"
done
echo "20 lessons of 16 s, $jobs jobs on cores $cores, median of $runs:"
echo "  selfplay-tool export lessons --jobs $jobs: $(median < batch.time)"
echo "  xargs -P $jobs of single exports:         $(median < xargs.time)"
